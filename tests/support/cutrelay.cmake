# A loopback TCP relay that cuts or stalls every connection after N bytes.
add_library(tavro_cutrelay STATIC ${CMAKE_CURRENT_LIST_DIR}/cutrelay.cpp)
target_link_libraries(tavro_cutrelay PUBLIC tavro_testsupport tavro_base)
target_precompile_headers(tavro_cutrelay REUSE_FROM tavro_test_pch)
