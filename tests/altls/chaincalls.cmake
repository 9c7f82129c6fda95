# Tests of the registry contract calls and the HTTP client underneath them.
tavro_test(altls_chaincalls_test
  SOURCES ${T}/chaincalls_abi_test.cpp ${T}/chaincalls_rpc_test.cpp ${T}/chaincalls_corpus_test.cpp
  DEPS tavro_chaincalls
  LABEL unit)
target_include_directories(altls_chaincalls_test PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
target_compile_definitions(altls_chaincalls_test PRIVATE
  TAVRO_FUZZ_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/corpus/chaincalls")

# Against anvil nodes started by tools/devnet.
tavro_test(altls_chaincalls_devnet_test
  SOURCES ${T}/chaincalls_devnet_test.cpp
  DEPS tavro_chaincalls tavro_devnet_support
  LABEL integration
  TIMEOUT 180)
