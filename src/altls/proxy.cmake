# The proxy front with its PAC file and credentials.
tavro_library(tavro_proxyfront PCH
  SOURCES ${A}/pac.cpp ${A}/proxycreds.cpp ${A}/proxyfront.cpp
  DEPS tavro_altls_core tavro_http tavro_base)
