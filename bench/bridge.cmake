# Throughput benchmarks against nginx origins on loopback (needs root for
# port 443, and nginx): build with the bench preset and run
#   cmake --preset bench && cmake --build build/bench --target bridge_bench proxy_bench
#   build/bench/bench/bridge_bench [--reps N]   the HTTP bridge's own listener
#   build/bench/bench/proxy_bench [--reps N]    the proxy front with TLS termination
# Each prints medians and ratios to a direct TLS fetch from the same origin.
if(TAVRO_BUILD_TESTS)
  add_library(tavro_bench_harness STATIC ${B}/harness.cpp)
  target_include_directories(tavro_bench_harness PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tavro_bench_harness PUBLIC tavro_asio tavro_tlsorigin tavro_testsupport)
  target_precompile_headers(tavro_bench_harness REUSE_FROM tavro_test_pch)

  add_executable(bridge_bench ${B}/bridge_bench.cpp)
  target_link_libraries(bridge_bench PRIVATE tavro_fetch tavro_bench_harness tavro_tlsorigin tavro_testsupport)
  target_precompile_headers(bridge_bench REUSE_FROM tavro_test_pch)
endif()

if(TARGET tavro_devnet_support)
  # The local network and the service on it, for the benchmarks of the whole
  # request path.
  add_library(tavro_bench_localnet STATIC ${B}/localnet.cpp)
  target_link_libraries(tavro_bench_localnet PUBLIC tavro_service tavro_authority tavro_lookup tavro_devnet_support
                        tavro_bench_harness)
  target_precompile_headers(tavro_bench_localnet REUSE_FROM tavro_test_pch)

  add_executable(proxy_bench ${B}/proxy_bench.cpp)
  target_link_libraries(proxy_bench PRIVATE tavro_service tavro_authority tavro_lookup tavro_devnet_support
                        tavro_bench_harness tavro_bench_localnet tavro_tlsorigin tavro_testsupport)
  target_precompile_headers(proxy_bench REUSE_FROM tavro_test_pch)

  # A page of 61 responses in Chromium, direct and through the bridge.
  add_executable(page_bench ${B}/page_bench.cpp)
  target_link_libraries(page_bench PRIVATE tavro_service tavro_authority tavro_lookup tavro_devnet_support
                        tavro_bench_harness tavro_bench_localnet tavro_tlsorigin tavro_testsupport)
  target_precompile_headers(page_bench REUSE_FROM tavro_test_pch)
endif()

# The bridge on a network that cuts connections (the tests' relay, with a
# link delay), in the default mode and with pieces always on:
#   build/bench/bench/cuts_bench [--reps N] [--rtt-ms N]
if(TAVRO_BUILD_TESTS AND TARGET tavro_relay)
  add_executable(cuts_bench ${B}/cuts_bench.cpp)
  target_link_libraries(cuts_bench PRIVATE tavro_fetch tavro_bench_harness tavro_tlsorigin tavro_testsupport
                        tavro_relay)
  target_precompile_headers(cuts_bench REUSE_FROM tavro_test_pch)
endif()
