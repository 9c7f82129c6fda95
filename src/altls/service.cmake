# The bridge service: listeners, wiring and lifecycle.
tavro_library(tavro_service PCH
  SOURCES ${A}/service.cpp
  DEPS tavro_tlsfront tavro_proxyfront tavro_bridge tavro_journal tavro_chain tavro_resolver tavro_authority tavro_base)
