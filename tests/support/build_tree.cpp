/*
 * Finds the build tree by climbing from the running executable to the nearest folder with a
 * CMakeCache.txt, then reads the other locations out of that cache. The folders and the Node.js
 * path are worked out on first use and kept in function-local statics, so later calls return the
 * same object without touching the disk. A missing build or source folder ends the process, while
 * a missing Node.js entry has a fallback.
 */
#include "tests/support/build_tree.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace quorvia::testing {
namespace {

[[noreturn]] void missing(const char* what) {
  std::fprintf(stderr, "build_tree: %s\n", what);
  std::abort();
}

}  // namespace

const std::filesystem::path& build_dir() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    // When the link can't be read this is an empty path, so the loop is skipped and the call below
    // aborts.
    auto at = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !at.empty(); at = at.parent_path()) {
      if (std::filesystem::exists(at / "CMakeCache.txt", ec)) return at;
      // The root is its own parent, so without this stop the climb would never end.
      if (at == at.root_path()) break;
    }
    missing("no CMakeCache.txt above the running executable");
  }();
  return dir;
}

namespace {

// The value of `key` (with its type, "NAME:TYPE=") in the build tree's CMakeCache.txt, or "".
std::string cached(std::string_view key) {
  std::ifstream cache(build_dir() / "CMakeCache.txt");
  for (std::string line; std::getline(cache, line);) {
    // Only the prefix is cut off: for a line "QUORVIA_NODE:INTERNAL=/opt/node" the answer is
    // "/opt/node".
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return "";
}

}  // namespace

const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir = [] {
    auto home = cached("CMAKE_HOME_DIRECTORY:INTERNAL=");
    if (home.empty()) missing("CMakeCache.txt names no source folder");
    return std::filesystem::path(home);
  }();
  return dir;
}

const std::filesystem::path& node_program() {
  static const std::filesystem::path node = [] {
    auto chosen = cached("QUORVIA_NODE:INTERNAL=");
    return std::filesystem::path(chosen.empty() ? "node" : chosen);
  }();
  return node;
}

std::filesystem::path dev_bin() { return build_dir() / "tools" / "quorvia-dev"; }

}  // namespace quorvia::testing
