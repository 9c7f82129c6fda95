tavro_library(tavro_altls_core PCH
  SOURCES ${A}/hostonly.cpp
  DEPS tavro_base)
