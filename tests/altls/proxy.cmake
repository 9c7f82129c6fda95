tavro_test(altls_proxy_test
  SOURCES ${T}/pac_test.cpp ${T}/proxycreds_test.cpp
  DEPS tavro_proxyfront)

tavro_test(altls_proxyfront_test
  SOURCES ${T}/proxyfront_test.cpp
  DEPS tavro_proxyfront tavro_tlsorigin
  LABEL integration)
