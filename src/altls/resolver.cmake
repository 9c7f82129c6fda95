# The resolver pin source: queries packed with ldns, answers read by hand.
tavro_library(tavro_resolver PCH
  SOURCES ${A}/dnsanswer.cpp ${A}/resolverpins.cpp
  DEPS tavro_chain tavro_altls_core tavro_base PkgConfig::LDNS OpenSSL::Crypto)
