# Tests of the local pages: texts, language choice and rendering on their own
# (unit), and the pages served by a real Service against a local Ulvo
# network, through the proxy's tunnels (integration), once in Chromium (e2e).
set(PT ${CMAKE_CURRENT_LIST_DIR})

tavro_test(pages_test
  SOURCES ${PT}/texts_test.cpp ${PT}/render_test.cpp ${PT}/forms_test.cpp ${PT}/preview_test.cpp
          ${PT}/search_test.cpp
  DEPS tavro_pages tavro_http_testkit
  LABEL unit
  DEFINITIONS TAVRO_TEST_DATA="${PT}/testdata")

if(TAVRO_UNIT_TESTS_ONLY)
  return()
endif()

tavro_test(pages_service_test
  SOURCES ${PT}/pages_service_test.cpp
  DEPS tavro_pages tavro_clientflow tavro_e2e_support tavro_http_testkit
  LABEL integration
  TIMEOUT 300
  ONE_PROCESS)

tavro_test(pages_browser_test
  SOURCES ${PT}/pages_browser_test.cpp
  DEPS tavro_pages tavro_e2e_support
  LABEL e2e
  TIMEOUT 300
  ONE_PROCESS)

# The sites page against a network of its own, with pictures taken by Debian's
# Chromium, and once driven in Chromium with playwright-core.
tavro_test(sites_service_test
  SOURCES ${PT}/sites_service_test.cpp
  DEPS tavro_pages tavro_e2e_support
  LABEL e2e
  TIMEOUT 400
  ONE_PROCESS
  DEFINITIONS TAVRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
