tavro_test(altls_core_test
  SOURCES ${T}/hostonly_test.cpp ${T}/diagnosis_test.cpp ${T}/pin_test.cpp
  DEPS tavro_altls_core
  LABEL unit)

# Verified dialing against real TLS servers on loopback.
tavro_test(altls_origin_test
  SOURCES ${T}/origin_test.cpp
  DEPS tavro_altls_core tavro_tlsorigin
  LABEL unit)
