# Test origins: in-memory certificates and loopback TLS servers. Links GTest
# only to share the tests' precompiled header.
add_library(tavro_tlsorigin STATIC ${CMAKE_CURRENT_LIST_DIR}/tls_origin.cpp)
target_include_directories(tavro_tlsorigin PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tavro_tlsorigin PUBLIC tavro_base OpenSSL::SSL OpenSSL::Crypto GTest::gtest)
target_precompile_headers(tavro_tlsorigin REUSE_FROM tavro_test_pch)
