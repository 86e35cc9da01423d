/*
 * Keeps the pid file and the removal marker, and works out from them whether a probe host should
 * stop. Both readers of the pid file share one strict parser, but stop_reason reads the file
 * itself because read_pid folds every failure into an absent value.
 */
#include "backend/host/presence.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "backend/common/sysinfo.hpp"
#include "backend/common/text.hpp"

namespace quorvia::host::presence {
namespace fs = std::filesystem;

std::expected<void, IoError> announce(const fs::path& probe_home, std::uint32_t pid) {
  if (auto made = create_folders(probe_home, 0700); !made) return made;
  // The process id in the name keeps two processes that announce at once from writing the same
  // temporary file.
  const std::string temp = std::string(kPidFile) + "." + std::to_string(::getpid()) + ".tmp";
  return replace_file(probe_home / kPidFile, std::to_string(pid), 0644, temp);
}

void withdraw(const fs::path& probe_home, std::uint32_t pid) {
  // An absent pid also compares unequal, so a missing or unreadable file is left alone.
  if (read_pid(probe_home) != pid) return;
  std::error_code ignored;
  fs::remove(probe_home / kPidFile, ignored);
}

namespace {

std::optional<std::uint32_t> parse_pid(std::string_view content) {
  std::string_view digits = text::trim(content);
  // from_chars accepts no leading plus, so one is dropped here; "++5" still fails the digit check
  // below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole text must be consumed: "12x" stops early, and 4294967296 is out of range for 32
  // bits.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::uint32_t> read_pid(const fs::path& probe_home) {
  auto content = read_file(probe_home / kPidFile);
  if (!content) return std::nullopt;
  return parse_pid(*content);
}

bool alive(std::uint32_t pid) { return sysinfo::process_exists(pid); }

std::expected<void, IoError> mark_removed(const fs::path& identity_dir) {
  if (auto made = create_folders(identity_dir, 0700); !made) return made;
  const fs::path marker = identity_dir / kRemovedFile;
  // Only the file's existence counts, so marking twice succeeds and leaves it empty.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_error(errno, "writing", marker));
  ::close(fd);
  return {};
}

std::optional<std::string_view> stop_reason(const fs::path& probe_home, const fs::path& identity_dir) {
  std::error_code ec;
  // A failed check yields false rather than throwing, and the decision then rests on the pid file.
  if (fs::exists(identity_dir / kRemovedFile, ec)) return kRemoved;
  auto content = read_file(probe_home / kPidFile);
  if (!content) {
    // Only a missing file says the desktop is gone. Any other failure (out of descriptors, a folder in its
    // place, ...) says nothing about the desktop.
    const std::error_code error = content.error().error;
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return kDesktopClosed;
    return std::nullopt;
  }
  const auto pid = parse_pid(*content);
  if (!pid || !alive(*pid)) return kDesktopClosed;
  return std::nullopt;
}

}  // namespace quorvia::host::presence
