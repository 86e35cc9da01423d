#pragma once
// Data files compiled into the program (tool catalogs, prompts): every file under backend/data, by its
// path relative to that folder.
#include <optional>
#include <string_view>

namespace quorvia::data {

// The file's bytes; nothing when no such file was built in.
[[nodiscard]] std::optional<std::string_view> find(std::string_view name);
// The file's bytes; empty when no such file was built in (for files the program always ships).
[[nodiscard]] std::string_view get(std::string_view name);

}  // namespace quorvia::data
