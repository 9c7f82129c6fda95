tavro_test(altls_core_test
  SOURCES ${T}/hostonly_test.cpp
  DEPS tavro_altls_core)
