# The public-suffix filter with the authority's prose, the chain reader and the
# site catalogue.

# The Public Suffix List snapshot is compiled in as a byte array, so the program
# never depends on a file at run time. It is regenerated whenever the snapshot
# changes (the .dat is a configure dependency); configure_file only rewrites the
# .cpp when its bytes differ, so unrelated reconfigures recompile nothing.
set(tavro_psl_dat ${PROJECT_SOURCE_DIR}/data/public_suffix_list.dat)
set(tavro_psl_cpp ${CMAKE_BINARY_DIR}/generated/altls/psl_snapshot.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tavro_psl_dat})
file(READ ${tavro_psl_dat} tavro_psl_hex HEX)
string(LENGTH "${tavro_psl_hex}" tavro_psl_hexlen)
math(EXPR tavro_psl_size "${tavro_psl_hexlen} / 2")
# 24 bytes (48 hex digits) to a line, then each byte as 0x.., .
string(REPEAT "[0-9a-f]" 48 tavro_psl_line)
string(REGEX REPLACE "(${tavro_psl_line})" "\\1\n" tavro_psl_bytes "${tavro_psl_hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," tavro_psl_bytes "${tavro_psl_bytes}")
file(WRITE ${tavro_psl_cpp}.tmp
"// Generated from data/public_suffix_list.dat; do not edit.\n"
"#include <cstddef>\n"
"namespace tavro::altls {\n"
"extern const unsigned char kPublicSuffixSnapshot[];\n"
"extern const size_t kPublicSuffixSnapshotSize;\n"
"const unsigned char kPublicSuffixSnapshot[] = {\n${tavro_psl_bytes}0x00};\n"
"const size_t kPublicSuffixSnapshotSize = ${tavro_psl_size};\n"
"}  // namespace tavro::altls\n")
configure_file(${tavro_psl_cpp}.tmp ${tavro_psl_cpp} COPYONLY)
unset(tavro_psl_hex)
unset(tavro_psl_bytes)

tavro_library(tavro_psl PCH
  SOURCES ${A}/psl.cpp ${A}/prose.cpp ${tavro_psl_cpp}
  DEPS tavro_base)

tavro_library(tavro_chain PCH
  SOURCES ${A}/chainpins.cpp ${A}/catalog.cpp
  DEPS tavro_chaincalls tavro_psl tavro_altls_core Boost::url)
