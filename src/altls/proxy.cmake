tavro_library(tavro_proxyfront PCH
  SOURCES ${A}/pac.cpp ${A}/proxycreds.cpp
  DEPS tavro_altls_core tavro_base)
