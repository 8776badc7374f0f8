# Writes a C++ source that carries files as byte arrays.
#   cmake -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DENTRIES="<symbol>=<path>;..." -P embed.cmake
# For every entry it defines
#   extern const unsigned char <symbol>[];  extern const std::size_t <symbol>_size;
if(NOT OUTPUT OR NOT NAMESPACE OR NOT ENTRIES)
  message(FATAL_ERROR "embed.cmake needs OUTPUT, NAMESPACE and ENTRIES")
endif()

set(body "// Generated at build time from the files under resources/. Do not edit.\n")
string(APPEND body "#include <cstddef>\n\nnamespace ${NAMESPACE} {\n")
foreach(entry IN LISTS ENTRIES)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} symbol)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${entry}" ${start} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Keep lines short enough for any compiler.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  string(APPEND body "\nextern const unsigned char ${symbol}[];\n")
  string(APPEND body "alignas(8) const unsigned char ${symbol}[] = {\n${bytes}0x00};\n")
  string(APPEND body "extern const std::size_t ${symbol}_size;\n")
  string(APPEND body "const std::size_t ${symbol}_size = ${size};\n")
endforeach()
string(APPEND body "\n}  // namespace ${NAMESPACE}\n")

# Rewrite only on change, so that unchanged resources do not trigger a rebuild.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${body}")
