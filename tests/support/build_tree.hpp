#pragma once
// Where the build and source trees are, found at run time from the running executable (the nearest folder
// above it that holds CMakeCache.txt), so that no absolute path is compiled into a test or a benchmark and
// a clone in another folder reuses the compiler cache.
#include <filesystem>

namespace quorvia::testing {

// The build tree of the running executable; aborts when there is none (the executable was moved out).
[[nodiscard]] const std::filesystem::path& build_dir();
// The source tree the build tree was configured from (CMAKE_HOME_DIRECTORY in CMakeCache.txt).
[[nodiscard]] const std::filesystem::path& source_dir();
// The built quorvia-dev tool.
[[nodiscard]] std::filesystem::path dev_bin();
// The Node.js the build chose (QUORVIA_NODE in CMakeCache.txt); "node", found on PATH, when none is named.
[[nodiscard]] const std::filesystem::path& node_program();

}  // namespace quorvia::testing
