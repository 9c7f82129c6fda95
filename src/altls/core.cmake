tavro_library(tavro_altls_core PCH
  SOURCES ${A}/hostonly.cpp ${A}/diagnosis.cpp ${A}/pin.cpp ${A}/origin.cpp
  DEPS tavro_base tavro_http OpenSSL::SSL OpenSSL::Crypto)
