# The chain reader against a local network: one pin lookup that misses the
# cache, and one catalogue of 200 zones × 20 names. Needs the devnet fixture,
# so it is built only with the tests.
if(benchmark_FOUND AND TARGET tavro_devnet_support)
  add_executable(chain_bench ${B}/chain_bench.cpp)
  target_link_libraries(chain_bench PRIVATE tavro_lookup tavro_devnet_support tavro_testsupport
                        benchmark::benchmark)
endif()
