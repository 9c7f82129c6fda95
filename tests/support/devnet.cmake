# The local Ulvo network as a test fixture (tools/devnet, anvil + solc from npm).
add_library(tavro_devnet_support STATIC ${CMAKE_CURRENT_LIST_DIR}/devnet.cpp)
target_include_directories(tavro_devnet_support PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tavro_devnet_support PUBLIC tavro_base nlohmann_json::nlohmann_json)
target_compile_definitions(tavro_devnet_support PRIVATE
  TAVRO_DEVNET_SCRIPT="${PROJECT_SOURCE_DIR}/tools/devnet/devnet.js")
