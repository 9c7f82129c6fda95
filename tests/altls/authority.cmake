# The local authority, the trust-store installers and the authority modes.
tavro_test(altls_localca_test
  SOURCES ${T}/localca_test.cpp
  DEPS tavro_authority
  LABEL unit)
tavro_test(altls_truststore_test
  SOURCES ${T}/truststore_test.cpp
  DEPS tavro_authority
  LABEL integration
  # Stand-ins for the macOS and Windows tools that are not on this machine.
  DEFINITIONS TAVRO_AUTHORITY_STUBS="${T}/stubs")
tavro_test(altls_activate_test
  SOURCES ${T}/activate_test.cpp
  DEPS tavro_authority
  LABEL unit)
# Headless Chromium against the root installed into a test-local NSS database.
tavro_test(altls_localca_e2e_test
  SOURCES ${T}/localca_e2e_test.cpp
  DEPS tavro_authority tavro_tlsorigin
  LABEL e2e
  TIMEOUT 300)
