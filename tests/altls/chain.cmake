# Tests of the public-suffix filter, the prose table, the chain reader and the
# site catalogue.
tavro_test(altls_psl_test
  SOURCES ${T}/psl_test.cpp ${T}/prose_test.cpp
  DEPS tavro_psl
  LABEL unit
  DEFINITIONS TAVRO_PSL_DAT="${PROJECT_SOURCE_DIR}/data/public_suffix_list.dat")

tavro_test(altls_chain_test
  SOURCES ${T}/chainpins_test.cpp ${T}/catalog_test.cpp
  DEPS tavro_chain
  LABEL unit)

# The suites against a local network run as one process each, so the network
# starts once per suite (a shared fixture) rather than once per test case.
tavro_test(altls_chain_integration_test
  SOURCES ${T}/chainpins_integration_test.cpp
  DEPS tavro_chain tavro_devnet_support tavro_relay
  LABEL integration
  TIMEOUT 180
  ONE_PROCESS)

tavro_test(altls_catalog_integration_test
  SOURCES ${T}/catalog_integration_test.cpp
  DEPS tavro_chain tavro_devnet_support tavro_relay
  LABEL integration
  TIMEOUT 180
  ONE_PROCESS)
