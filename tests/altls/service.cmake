# The bridge service's lifecycle and wiring on loopback.
tavro_test(altls_service_test
  SOURCES ${T}/service_test.cpp
  DEPS tavro_service tavro_http_testkit tavro_tlsorigin
  LABEL unit)
