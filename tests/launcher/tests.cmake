# The launcher: its building blocks (unit), the Linux and macOS platform
# layers with stand-in dialog tools (unit), the real zenity under Xvfb
# (integration), and tavro-browser end to end with the local network and
# Debian's Chromium (e2e).
if(NOT TARGET tavro_browser_core)
  return()
endif()
set(LAUNCHER_TESTS ${CMAKE_CURRENT_LIST_DIR})

tavro_test(launcher_test
  SOURCES ${LAUNCHER_TESTS}/launcher_test.cpp ${LAUNCHER_TESTS}/instance_test.cpp
  DEPS tavro_browser_core OpenSSL::Crypto
  DEFINITIONS TAVRO_TEST_DATA="${LAUNCHER_TESTS}/data"
              TAVRO_EXTENSION_DIR="${PROJECT_SOURCE_DIR}/apps/tavro-browser/extension")

tavro_test(platform_linux_test
  SOURCES ${LAUNCHER_TESTS}/platform_linux_test.cpp
  DEPS tavro_browser_platform)

if(TARGET tavro_browser_darwin)
  tavro_test(platform_darwin_test
    SOURCES ${LAUNCHER_TESTS}/platform_darwin_test.cpp
    DEPS tavro_browser_darwin)
endif()

tavro_test(zenity_xvfb_test
  SOURCES ${LAUNCHER_TESTS}/zenity_xvfb_test.cpp
  DEPS tavro_browser_platform tavro_clientflow
  LABEL integration)

if(TARGET tavro-browser AND TARGET tavro_e2e_support)
  tavro_test(launcher_e2e_test
    SOURCES ${LAUNCHER_TESTS}/launcher_e2e_test.cpp
    DEPS tavro_e2e_support tavro_browser_core
    LABEL e2e
    TIMEOUT 600
    ONE_PROCESS
    DEFINITIONS TAVRO_BROWSER_BIN="$<TARGET_FILE:tavro-browser>" TAVRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(launcher_e2e_test tavro-browser)
endif()
