# The HTTP bridge against real TLS origins on loopback port 443.
tavro_test(altls_bridge_test
  SOURCES ${T}/bridge_test.cpp
  DEPS tavro_bridge tavro_http_testkit
  LABEL integration)
