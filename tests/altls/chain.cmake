# Tests of the public-suffix filter, the prose table, the chain reader and the
# site catalogue.
tavro_test(altls_psl_test
  SOURCES ${T}/psl_test.cpp ${T}/prose_test.cpp
  DEPS tavro_psl
  LABEL unit)
target_compile_definitions(altls_psl_test PRIVATE TAVRO_PSL_DAT="${PROJECT_SOURCE_DIR}/data/public_suffix_list.dat")

tavro_test(altls_chain_test
  SOURCES ${T}/chainpins_test.cpp ${T}/catalog_test.cpp
  DEPS tavro_chain
  LABEL unit)

# The suites against a local network run as one process each, so the network
# starts once per suite (a shared fixture) rather than once per test case.
function(tavro_chain_devnet_suite name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tavro_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM tavro_test_pch)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS integration TIMEOUT ${ARG_TIMEOUT})
endfunction()

tavro_chain_devnet_suite(altls_chain_integration_test
  SOURCES ${T}/chainpins_integration_test.cpp
  DEPS tavro_chain tavro_devnet_support tavro_relay
  TIMEOUT 180)

tavro_chain_devnet_suite(altls_catalog_integration_test
  SOURCES ${T}/catalog_integration_test.cpp
  DEPS tavro_chain tavro_devnet_support tavro_relay
  TIMEOUT 180)
