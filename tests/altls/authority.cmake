# The local authority, the trust-store installers and the authority modes.
tavro_test(altls_localca_test
  SOURCES ${T}/localca_test.cpp
  DEPS tavro_authority
  LABEL unit)
