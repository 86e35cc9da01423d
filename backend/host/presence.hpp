#pragma once
// Two small files by which the desktop tells the probe hosts, which run in processes of their own, whether
// they are still wanted: `desktop.pid` in the probe home names the running desktop process, and an empty
// `removed` file in a browser's identity folder says the person removed that browser's machine. The
// desktop writes, the probe hosts read; there is no lock, and `desktop.pid` is only ever replaced whole.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "backend/host/files.hpp"

namespace quorvia::host::presence {

inline constexpr std::string_view kPidFile = "desktop.pid";
inline constexpr std::string_view kRemovedFile = "removed";

inline constexpr std::string_view kRemoved = "removed";
inline constexpr std::string_view kDesktopClosed = "desktop_closed";

// Records `pid` as the running desktop: its decimal digits, nothing else, put in place by a rename of
// "desktop.pid.<this process's id>.tmp". The probe home is created (0700) when missing. On failure no
// temporary file is left and an older `desktop.pid` is unchanged.
[[nodiscard]] std::expected<void, IoError> announce(const std::filesystem::path& probe_home, std::uint32_t pid);

// Deletes `desktop.pid` when it names `pid`, so a desktop never deletes the file of one that started
// after it. Every failure is ignored.
void withdraw(const std::filesystem::path& probe_home, std::uint32_t pid);

// The id in `desktop.pid`: decimal digits with white space around them and at most one leading "+", at
// most 4294967295. Absent for anything else and when the file cannot be read.
[[nodiscard]] std::optional<std::uint32_t> read_pid(const std::filesystem::path& probe_home);

// Whether a process with this id is running (any program, any user); 0 never is.
[[nodiscard]] bool alive(std::uint32_t pid);

// Writes an empty `removed` file in `identity_dir`, creating the folder (0700) when missing.
[[nodiscard]] std::expected<void, IoError> mark_removed(const std::filesystem::path& identity_dir);

// Why a probe host of this identity folder should stop: kRemoved when the marker exists (whatever the
// desktop does), kDesktopClosed when `desktop.pid` is missing or names no live process (not a number or a
// dead id), else nothing. A `desktop.pid` that exists but cannot be read answers nothing: the failure may
// be this process's own (out of descriptors), not the desktop's end.
[[nodiscard]] std::optional<std::string_view> stop_reason(const std::filesystem::path& probe_home,
                                                          const std::filesystem::path& identity_dir);

}  // namespace quorvia::host::presence
