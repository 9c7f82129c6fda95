# tavro-bridge's flags over the stored choices.
tavro_test(bridgeapp_options_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp
  DEPS tavro_bridge_cli
  LABEL unit)
