# Script mode: writes OUTPUT, a C++ source holding every file under INPUT_DIR as bytes, reachable through
# quorvia::data::find("relative/path"), plus each EXTRA_FILES entry "name=path" (a file kept elsewhere in the
# tree) under its name. Run by the build whenever a data file changes.
file(GLOB_RECURSE files RELATIVE "${INPUT_DIR}" "${INPUT_DIR}/*")
list(SORT files)
set(sources "")
foreach(name ${files})
  if(name MATCHES "(^|/)\\.")  # editor and hidden files
    continue()
  endif()
  list(APPEND sources "${name}=${INPUT_DIR}/${name}")
endforeach()
string(REPLACE "," ";" extra "${EXTRA_FILES}")
list(APPEND sources ${extra})
set(arrays "")
set(entries "")
set(index 0)
foreach(source ${sources})
  string(FIND "${source}" "=" at)
  string(SUBSTRING "${source}" 0 ${at} name)
  math(EXPR from "${at} + 1")
  string(SUBSTRING "${source}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr unsigned char k${index}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${name}\", k${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  set(entries "    {\"\", nullptr, 0},\n")
endif()
set(content "// Generated from backend/data (and EXTRA_FILES) by cmake/EmbedData.cmake. Do not edit.
#include \"backend/common/data.hpp\"

#include <algorithm>
#include <iterator>

namespace quorvia::data {
namespace {
${arrays}
struct Entry {
  std::string_view name;
  const unsigned char* bytes;
  std::size_t size;
};
constexpr Entry kEntries[] = {
${entries}};
}  // namespace

std::optional<std::string_view> find(std::string_view name) {
  for (const auto& e : kEntries) {
    if (e.bytes != nullptr && e.name == name) return std::string_view(reinterpret_cast<const char*>(e.bytes), e.size);
  }
  return std::nullopt;
}

std::string_view get(std::string_view name) { return find(name).value_or(std::string_view()); }

}  // namespace quorvia::data
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
