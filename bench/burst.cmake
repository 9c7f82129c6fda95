# Resident memory of the tavro-bridge command around bursts of tunnels (needs
# root for port 443, and Node.js):
#   cmake --build build/bench --target burst_bench && build/bench/bench/burst_bench [--tunnels N]
if(TARGET tavro_e2e_support AND TARGET tavro-bridge)
  add_executable(burst_bench ${B}/burst_bench.cpp)
  target_link_libraries(burst_bench PRIVATE tavro_e2e_support)
  target_compile_definitions(burst_bench PRIVATE TAVRO_BRIDGE_BIN="$<TARGET_FILE:tavro-bridge>")
  target_precompile_headers(burst_bench REUSE_FROM tavro_test_pch)
  add_dependencies(burst_bench tavro-bridge)
endif()
