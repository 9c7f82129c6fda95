# The bring-up library: stored choices and texts on their own, and the
# bring-up against a local Ulvo network (three anvil providers).
set(CFT ${CMAKE_CURRENT_LIST_DIR})
tavro_test(clientflow_test
  SOURCES ${CFT}/stored_test.cpp ${CFT}/prose_test.cpp
  DEPS tavro_clientflow
  LABEL unit)

tavro_test(clientflow_direct_test
  SOURCES ${CFT}/direct_integration_test.cpp
  DEPS tavro_clientflow tavro_devnet_support
  LABEL integration
  TIMEOUT 300
  ONE_PROCESS)
