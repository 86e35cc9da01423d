#pragma once
// Small fixtures shared by the suites: a private temporary folder and a made-up environment.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/build_tree.hpp"

namespace quorvia::testing {

// While it lives, this process may write no file past `bytes` (a write that would fails with EFBIG rather
// than raising SIGXFSZ), as on a full disk; the limit and the signal's handling are put back when it ends.
class FileSizeCap {
 public:
  explicit FileSizeCap(std::uint64_t bytes);
  ~FileSizeCap();
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  std::uint64_t before_cur_ = 0;
  void (*before_handler_)(int) = nullptr;
};

// The process's umask set to `mask` for the scope, the old one put back at its end.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// A fresh folder under the system temporary folder, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A made-up process environment for the `*_with` functions.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  [[nodiscard]] std::optional<std::string> operator()(std::string_view name) const {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

// Reads a whole file; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& file);
// Writes a whole file, creating its missing folders; throws when it cannot.
void write_file(const std::filesystem::path& file, std::string_view content);
// The permission bits of a file or folder (links followed); a test failure and 0 when there is none.
[[nodiscard]] unsigned mode_of(const std::filesystem::path& path);

// A loopback port that nobody listens on, for a server that is told its port before it starts. It is picked
// below the kernel's ephemeral range, where the outgoing connections of tests running beside it take theirs.
[[nodiscard]] std::uint16_t free_port();

// Whether this process holds a listening TCP socket on `port` (any address), read from /proc: what the
// process holds, whatever another process may since have done with the port.
[[nodiscard]] bool listens_on(std::uint16_t port);

}  // namespace quorvia::testing
