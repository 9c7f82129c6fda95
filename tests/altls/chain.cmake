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
