# The HTTP client for remote services, and the registry contract calls (one
# eth_call, the ABI of the four calls, the record-data readers).
tavro_library(tavro_httpclient PCH
  SOURCES ${A}/../base/httpclient.cpp
  DEPS tavro_base Boost::url OpenSSL::SSL OpenSSL::Crypto)

tavro_library(tavro_chaincalls PCH
  SOURCES ${A}/chaincalls.cpp
  DEPS tavro_altls_core tavro_httpclient nlohmann_json::nlohmann_json)
