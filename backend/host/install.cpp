#include "backend/host/install.hpp"

#include "backend/core/paths.hpp"

namespace quorvia::host::install {

std::filesystem::path extensions_root() {
  if (auto value = paths::process_env("QUORVIA_EXTENSIONS_DIR")) return std::filesystem::path(*value);
  return paths::home() / "Quorvia" / "extension";
}

}  // namespace quorvia::host::install
