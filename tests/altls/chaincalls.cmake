# Tests of the registry contract calls and the HTTP client underneath them.
tavro_test(altls_chaincalls_test
  SOURCES ${T}/chaincalls_abi_test.cpp ${T}/chaincalls_rpc_test.cpp ${T}/chaincalls_corpus_test.cpp
  DEPS tavro_chaincalls
  LABEL unit
  INCLUDES ${PROJECT_SOURCE_DIR}/fuzz
  DEFINITIONS TAVRO_FUZZ_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/corpus/chaincalls")

# Against anvil nodes started by tools/devnet.
tavro_test(altls_chaincalls_devnet_test
  SOURCES ${T}/chaincalls_devnet_test.cpp
  DEPS tavro_chaincalls tavro_devnet_support
  LABEL integration
  TIMEOUT 180)
