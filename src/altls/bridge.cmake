# The HTTP bridge to origins: request handler, verified dialing through the
# keep-alive pool, the pieced and automatic transports, the error page.
tavro_library(tavro_bridge PCH
  SOURCES ${A}/bridge.cpp
  DEPS tavro_pieces tavro_http tavro_altls_core tavro_base)
