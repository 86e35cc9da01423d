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
    auto at = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !at.empty(); at = at.parent_path()) {
      if (std::filesystem::exists(at / "CMakeCache.txt", ec)) return at;
      if (at == at.root_path()) break;
    }
    missing("no CMakeCache.txt above the running executable");
  }();
  return dir;
}

const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir = [] {
    constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    std::ifstream cache(build_dir() / "CMakeCache.txt");
    for (std::string line; std::getline(cache, line);) {
      if (line.starts_with(kKey)) return std::filesystem::path(line.substr(kKey.size()));
    }
    missing("CMakeCache.txt names no source folder");
  }();
  return dir;
}

std::filesystem::path dev_bin() { return build_dir() / "tools" / "quorvia-dev"; }

}  // namespace quorvia::testing
