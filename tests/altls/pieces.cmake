# Fetching in pieces: the pipe, the pieced transport and the automatic mode,
# against real loopback origins (pieces_testkit) and the cutting relay.
add_library(tavro_pieces_testkit STATIC ${T}/pieces_testkit.cpp)
target_link_libraries(tavro_pieces_testkit PUBLIC tavro_testsupport tavro_http)
target_precompile_headers(tavro_pieces_testkit REUSE_FROM tavro_test_pch)

tavro_test(altls_pipe_test
  SOURCES ${T}/pipe_test.cpp
  DEPS tavro_http
  LABEL unit)

tavro_test(altls_pieces_test
  SOURCES ${T}/pieces_test.cpp ${T}/pieces_relay_test.cpp
  DEPS tavro_pieces tavro_pieces_testkit tavro_relay
  LABEL integration)

tavro_test(altls_autopieces_test
  SOURCES ${T}/autopieces_test.cpp
  DEPS tavro_pieces tavro_pieces_testkit
  LABEL integration)

# The automatic mode inside the bridge over the real transports and TLS;
# a unit test so that it runs under the sanitizers too.
tavro_test(altls_autopieces_bridge_test
  SOURCES ${T}/autopieces_bridge_test.cpp
  DEPS tavro_bridge tavro_http_testkit tavro_relay
  LABEL unit)
