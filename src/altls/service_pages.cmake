# What the local pages and the name report read beside the journal: the raw
# on-chain records, explorer links and provider hosts, and Service::NameInfo.
set(TAVRO_EXPLORER_HOST "sepolia.etherscan.io" CACHE STRING
    "Block explorer of the test network that hosts the registry (links on the check page)")
target_sources(tavro_service PRIVATE ${A}/checkrecords.cpp ${A}/nameinfo.cpp)
set_source_files_properties(${A}/checkrecords.cpp PROPERTIES
  COMPILE_DEFINITIONS "TAVRO_EXPLORER_HOST=\"${TAVRO_EXPLORER_HOST}\"")
target_link_libraries(tavro_service PUBLIC Boost::url nlohmann_json::nlohmann_json)
