#pragma once
// The file work the probe host's modules share: their one error type, and writes that never leave a
// half-written or loosely readable file where a browser or the probe host will read it.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvia::host {

// A failed file operation. `io`: the system refused (its error is in `error`); `invalid_data`: what was
// read or given cannot be used; `other`: anything else (a library's failure).
enum class IoErrorCode { io, invalid_data, other };
struct IoError {
  IoErrorCode code = IoErrorCode::io;
  std::error_code error;
  std::string detail;  // e.g. "writing /home/a/.quorvia-browser-probe/probe.json: No space left on device"
  [[nodiscard]] const std::string& text() const { return detail; }
};

// The error of the system call that failed with `err` while `doing` (a verb phrase) to `path`.
[[nodiscard]] IoError io_error(int err, std::string_view doing, const std::filesystem::path& path);
[[nodiscard]] IoError io_error(std::error_code error, std::string_view doing, const std::filesystem::path& path);

// Creates `folder` and its missing parents; each folder it creates gets `mode` (less the umask). Folders
// that exist keep their mode.
[[nodiscard]] std::expected<void, IoError> create_folders(const std::filesystem::path& folder, mode_t mode);

// Puts `bytes` at `target` in one step: they are written to a new file beside it, created with exactly
// `mode`, which is then renamed over `target`. Readers see the old file or the whole new one, and the new
// one never had another mode. The new file is named `temp_name` when given (an existing file of that name
// is replaced), else a fresh unique name. On failure the new file is removed and `target` is unchanged.
[[nodiscard]] std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                        mode_t mode, std::optional<std::string> temp_name = {});

// The whole content of a file (links followed).
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& file);

}  // namespace quorvia::host
