#pragma once
// The recordings folder: one folder per recording directly in the recordings root, named after the local
// date and time it started ("YYYYMMDD-HHMMSS", optionally followed by "-" and more). Anything else in the
// root is not ours and is never touched.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvia::recording {

// Whether `name` is a recording folder's name: eight digits, "-", six digits, then nothing or "-" and more.
[[nodiscard]] bool is_recording_name(std::string_view name);

// The recording folders directly in `root`, oldest first; empty when `root` is not a folder. Fails (with
// the error's text) when the folder cannot be read.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> ours(const std::filesystem::path& root);

// Removes the oldest recording folders in `root` beyond the `keep` newest, counting `current` (compared
// as a path, never removed however old its name) as one of them when given; those that cannot be removed
// are passed over. Answers how many were to be removed. Blocking.
[[nodiscard]] std::expected<std::size_t, std::string> prune(const std::filesystem::path& root, std::size_t keep,
                                                            const std::optional<std::filesystem::path>& current);

// Removes every recording folder in `root` (those that cannot be removed are passed over) and answers how
// many were listed. Refuses an empty or relative root, so that a missing setting never deletes in the
// working folder. Blocking.
[[nodiscard]] std::expected<std::size_t, std::string> delete_all(const std::filesystem::path& root);

}  // namespace quorvia::recording
