#pragma once
#include <filesystem>

namespace quorvia::host::install {

// The folder where the browser extension is staged for the browsers: QUORVIA_EXTENSIONS_DIR when set
// (unchanged, even when empty), else "Quorvia/extension" in the home folder. Creates nothing.
[[nodiscard]] std::filesystem::path extensions_root();

}  // namespace quorvia::host::install
