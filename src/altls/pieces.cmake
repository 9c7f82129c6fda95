# Fetching in pieces and the automatic piece mode.
tavro_library(tavro_pieces PCH
  SOURCES ${A}/pieces.cpp ${A}/autopieces.cpp
  DEPS tavro_http tavro_altls_core tavro_base)
