# The local certificate authority, the trust-store installers and the choosers
# of the authority modes.
tavro_library(tavro_authority PCH
  SOURCES ${A}/localca.cpp ${A}/truststore.cpp ${A}/activate.cpp
  DEPS tavro_altls_core tavro_psl tavro_base OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)
