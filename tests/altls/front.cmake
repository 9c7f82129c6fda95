tavro_test(altls_journal_test
  SOURCES ${T}/journal_test.cpp
  DEPS tavro_journal)
tavro_test(altls_sni_test
  SOURCES ${T}/sni_test.cpp
  DEPS tavro_sni tavro_tlsorigin)
tavro_test(altls_tlsfront_test
  SOURCES ${T}/tlsfront_test.cpp
  DEPS tavro_tlsfront tavro_journal tavro_tlsorigin
  LABEL integration)
