# Checking long provider lists: the settings page's field, the environment's
# list and a stored file, each of 20 000, 40 000 and 80 000 entries. The cost
# must grow with the length, not with its square.
if(benchmark_FOUND)
  add_executable(providers_bench ${B}/providers_bench.cpp)
  target_link_libraries(providers_bench PRIVATE tavro_clientflow benchmark::benchmark benchmark::benchmark_main)
endif()
