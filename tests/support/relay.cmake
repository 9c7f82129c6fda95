# A loopback TCP relay that delays, cuts or stalls every connection.
add_library(tavro_relay STATIC ${CMAKE_CURRENT_LIST_DIR}/relay.cpp)
target_link_libraries(tavro_relay PUBLIC tavro_testsupport tavro_base)
target_precompile_headers(tavro_relay REUSE_FROM tavro_test_pch)

tavro_test(relay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp DEPS tavro_relay LABEL unit)
