tavro_test(altls_proxy_test
  SOURCES ${T}/pac_test.cpp ${T}/proxycreds_test.cpp
  DEPS tavro_proxyfront)

# With the TLS front available, the tunnels are also handed to the real one.
set(proxyfront_test_sources ${T}/proxyfront_test.cpp)
set(proxyfront_test_deps tavro_proxyfront tavro_tlsorigin)
if(TARGET tavro_tlsfront)
  list(APPEND proxyfront_test_sources ${T}/proxyfront_tlsfront_test.cpp)
  list(APPEND proxyfront_test_deps tavro_tlsfront)
endif()
tavro_test(altls_proxyfront_test
  SOURCES ${proxyfront_test_sources}
  DEPS ${proxyfront_test_deps}
  LABEL integration)
