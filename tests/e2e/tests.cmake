# End-to-end suites: the bridge service and the tavro-bridge command against a
# local Ulvo network (three anvil providers), TLS origins on port 443 of their
# own loopback addresses, and the real headless Chromium. Each suite runs as
# one process, so the network starts once per suite.
if(TAVRO_UNIT_TESTS_ONLY)
  return()
endif()
set(E2E ${CMAKE_CURRENT_LIST_DIR})

add_library(tavro_e2e_support STATIC ${E2E}/ulvonet.cpp ${E2E}/tunnel.cpp ${E2E}/browser.cpp ${E2E}/child.cpp)
target_include_directories(tavro_e2e_support PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tavro_e2e_support PUBLIC tavro_service tavro_authority tavro_devnet_support tavro_tlsorigin
                                               tavro_testsupport OpenSSL::SSL OpenSSL::Crypto)
target_precompile_headers(tavro_e2e_support REUSE_FROM tavro_test_pch)

tavro_test(e2e_browser_test
  SOURCES ${E2E}/browser_e2e_test.cpp
  DEPS tavro_e2e_support
  LABEL e2e
  TIMEOUT 420
  ONE_PROCESS)

tavro_test(e2e_bridge_test
  SOURCES ${E2E}/proxy_e2e_test.cpp ${E2E}/command_e2e_test.cpp ${E2E}/cuts_e2e_test.cpp
  DEPS tavro_e2e_support tavro_clientflow tavro_relay
  LABEL e2e
  TIMEOUT 420
  ONE_PROCESS
  DEFINITIONS TAVRO_BRIDGE_BIN="$<TARGET_FILE:tavro-bridge>")
add_dependencies(e2e_bridge_test tavro-bridge)
