# Writes a C++ source that holds the bytes of a data file as an array, so that built-in data
# stays in the tree as the file it is.
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=kArray [-DCOMMENT=text] -P embed.cmake
# The source defines `const uint8_t NAME[]` and `const size_t NAMESize`.
foreach(var INPUT OUTPUT NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed.cmake needs -D${var}=...")
  endif()
endforeach()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Twenty bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 20 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
get_filename_component(source "${INPUT}" NAME)
set(text "// Generated from ${source} at build time by imageio/data/embed.cmake; do not edit.\n")
if(DEFINED COMMENT)
  string(APPEND text "// ${COMMENT}\n")
endif()
string(APPEND text "#include <cstddef>\n#include <cstdint>\n\n"
  "extern const uint8_t ${NAME}[];\nextern const size_t ${NAME}Size;\n\n"
  "const size_t ${NAME}Size = ${size};\n"
  "const uint8_t ${NAME}[] = {\n${bytes}\n};\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
