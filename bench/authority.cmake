# Issuing one leaf certificate: a fresh P-256 key and one ECDSA signature.
if(benchmark_FOUND)
  add_executable(leaf_bench ${B}/leaf_bench.cpp)
  target_link_libraries(leaf_bench PRIVATE tavro_authority benchmark::benchmark benchmark::benchmark_main)
endif()
