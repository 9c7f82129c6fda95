# Tests of the resolver pin source: canned answers from a small DNS server of
# the tests, and the fuzz corpus of the answer reader.
tavro_test(altls_resolver_test
  SOURCES ${T}/resolverpins_test.cpp ${T}/dnstestkit.cpp ${T}/dnsanswer_corpus_test.cpp
  DEPS tavro_resolver
  LABEL unit
  INCLUDES ${PROJECT_SOURCE_DIR}/fuzz
  DEFINITIONS TAVRO_DNS_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/corpus/dnsanswer")

# knot serving signed zones and unbound validating in front of it, both
# started by the test on loopback ports.
tavro_test(altls_resolver_integration_test
  SOURCES ${T}/resolverpins_integration_test.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/child.cpp
  DEPS tavro_resolver tavro_service tavro_tlsorigin
  LABEL integration
  TIMEOUT 120
  ONE_PROCESS
  DEFINITIONS TAVRO_BRIDGE_BIN="$<TARGET_FILE:tavro-bridge>")
# Builds that leave the integration tests out (the sanitizer run) have no such target.
if(TARGET altls_resolver_integration_test)
  add_dependencies(altls_resolver_integration_test tavro-bridge)
endif()
