# tavro_library(NAME SOURCES ... DEPS ... [PCH])
# One static library per component, so tests link only what they need.
function(tavro_library name)
  cmake_parse_arguments(ARG "PCH" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(${name} REUSE_FROM tavro_pch)
  endif()
endfunction()

# tavro_test(NAME SOURCES ... DEPS ... LABEL unit|integration|e2e [TIMEOUT s]
#            [DEFINITIONS ...] [INCLUDES ...] [ONE_PROCESS] [RACES])
# ONE_PROCESS runs the whole executable as one test, for suites whose shared
# fixture (a local network, a browser) should start once rather than per case.
# RACES marks concurrent code that a loaded machine may break: the sanitizer
# build builds such tests whatever their label and lists their programs in
# race-tests.txt, and scripts/test runs those again and again under CPU load.
function(tavro_test name)
  cmake_parse_arguments(ARG "ONE_PROCESS;RACES" "LABEL;TIMEOUT" "SOURCES;DEPS;DEFINITIONS;INCLUDES" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The sanitizer build runs the unit tests and the races; it skips building
  # the rest.
  if(TAVRO_UNIT_TESTS_ONLY AND NOT ARG_LABEL STREQUAL "unit" AND NOT ARG_RACES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tavro_testsupport tavro_testmain GTest::gtest GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM tavro_test_pch)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(ARG_INCLUDES)
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  endif()
  if(ARG_RACES)
    set_property(GLOBAL APPEND PROPERTY TAVRO_RACE_TESTS "$<TARGET_FILE:${name}>")
  endif()
  if(ARG_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  else()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()
