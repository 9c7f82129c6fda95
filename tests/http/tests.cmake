# Tests of the HTTP building blocks (src/base/http).
add_library(tavro_http_testkit STATIC ${CMAKE_CURRENT_LIST_DIR}/http_testkit.cpp)
target_include_directories(tavro_http_testkit PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tavro_http_testkit PUBLIC tavro_http tavro_tlsorigin tavro_testsupport)
target_precompile_headers(tavro_http_testkit REUSE_FROM tavro_test_pch)

tavro_test(http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls_test.cpp ${CMAKE_CURRENT_LIST_DIR}/conn_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fieldalloc_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fields_test.cpp
  DEPS tavro_http tavro_http_testkit
  LABEL unit)

# The bounded in-memory pipe that pieced bodies stream through.
tavro_test(http_pipe_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipe_test.cpp
  DEPS tavro_http
  LABEL unit)

# The tunnel between two TCP sockets that passed-through TLS takes.
tavro_test(http_relay_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp
  DEPS tavro_http
  LABEL unit)
