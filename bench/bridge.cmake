# The HTTP bridge against a direct TLS fetch from nginx, in one run:
#   build/<dir>/bench/bridge_bench [--reps N]
# prints medians and bridge/direct ratios for a 64 MiB download and 2000
# small objects over keep-alive. Needs root (port 443) and nginx.
if(TAVRO_BUILD_TESTS)
  add_executable(bridge_bench ${B}/bridge_bench.cpp)
  target_link_libraries(bridge_bench PRIVATE tavro_bridge tavro_tlsorigin tavro_testsupport)
  target_precompile_headers(bridge_bench REUSE_FROM tavro_test_pch)
endif()
