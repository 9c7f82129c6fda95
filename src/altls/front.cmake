# The check journal (verified and refused names), the ClientHello capture and
# the TLS front.
tavro_library(tavro_journal PCH
  SOURCES ${A}/journal.cpp
  DEPS tavro_altls_core)
tavro_library(tavro_sni PCH
  SOURCES ${A}/sni.cpp
  DEPS tavro_http tavro_base OpenSSL::SSL)
tavro_library(tavro_tlsfront PCH
  SOURCES ${A}/tlsfront.cpp
  DEPS tavro_sni tavro_authority tavro_bridge tavro_http tavro_altls_core tavro_base OpenSSL::SSL)
