# Script mode: writes OUTPUT, a C++ source holding every file under INPUT_DIR (the built page) compressed
# whole with Brotli, keyed by its path under the page root with a leading "/". BROTLI is the compressor.
file(GLOB_RECURSE files RELATIVE "${INPUT_DIR}" "${INPUT_DIR}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "EmbedPage: ${INPUT_DIR} holds no page files")
endif()
set(arrays "")
set(entries "")
set(index 0)
foreach(name ${files})
  set(packed "${OUTPUT}.part")
  execute_process(COMMAND "${BROTLI}" --quality=11 --force --stdout "${INPUT_DIR}/${name}"
    OUTPUT_FILE "${packed}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "EmbedPage: brotli failed on ${name}")
  endif()
  file(READ "${packed}" hex HEX)
  file(REMOVE "${packed}")
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr unsigned char k${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"/${name}\", {reinterpret_cast<const char*>(k${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated from web/dist by cmake/EmbedPage.cmake. Do not edit.
#include \"desktop/page_assets.hpp\"

namespace quorvia::page_assets {
namespace {
${arrays}
const Stored kTable[] = {
${entries}};
}  // namespace

std::span<const Stored> table() { return kTable; }

}  // namespace quorvia::page_assets
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
