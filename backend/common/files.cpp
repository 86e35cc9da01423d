#include "backend/common/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace quorvia::files {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::string random_part() {
  std::array<unsigned char, 8> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the name then holds fewer random bytes, and O_EXCL still makes the file ours
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Locks the new file open at `fd` as one being written. False when it was taken for a leftover and removed
// between its creation and the lock: its name is no longer its own.
bool hold(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    // A file system without locks: no cleaner can lock the file either, so none removes it.
    if (errno != EINTR) return true;
  }
  struct stat st {};
  return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

}  // namespace

bool is_temp_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  name.remove_prefix(kTempPrefix.size());
  return name.size() == 16 &&
         std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string temp_name(std::string_view prefix) { return std::string(prefix) + random_part(); }

std::expected<Fd, std::error_code> open_for_read(int dir, const char* name, int flags) {
  Fd fd(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
  if (fd.get() < 0) return std::unexpected(last_error());
  return fd;
}

std::expected<std::string, ReadError> read_all(int fd, std::uint64_t max) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{ReadErrorCode::io, last_error(), bytes.size()});
    }
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > max) {
      return std::unexpected(ReadError{ReadErrorCode::too_large, {}, bytes.size() + static_cast<std::size_t>(n)});
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, ReadError> read_regular(int fd, std::uint64_t max) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(ReadError{ReadErrorCode::io, last_error(), 0});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{ReadErrorCode::not_regular, {}, 0});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max) return std::unexpected(ReadError{ReadErrorCode::too_large, {}, size});
  return read_all(fd, max);
}

std::string WriteError::text() const { return fmt::format("{} {}: {}", doing, file, error.message()); }

std::expected<Staged, WriteError> stage(int dir, const std::string& name, std::string_view bytes,
                                        const ReplaceOptions& options) {
  // The permissions the new file ends with; none: the creation mode less the umask, as for any new file.
  std::optional<mode_t> mode = options.mode;
  struct stat old {};
  const bool replacing = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  if (!mode && replacing) mode = old.st_mode & 0777;  // a script replaced stays runnable
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // Created 0600 when a mode follows, so that no one can open it under a looser mode in between.
  const mode_t create_mode = mode ? 0600 : 0666;
  std::string temp;
  Fd fd;
  temp_record::Entry recorded;
  int error = 0;
  for (int attempt = 0; attempt < 4 && fd.get() < 0; ++attempt) {
    if (options.temp_name) {
      temp = *options.temp_name;
      ::unlinkat(dir, temp.c_str(), 0);
    } else {
      temp = options.prefix + random_part();
    }
    // Recorded before it is made: a kill right after the making leaves nothing unaccounted for but the
    // few instructions before `made`.
    if (options.recorded) recorded = temp_record::Entry::begin(dir, temp, temp_record::Kind::file);
    fd = Fd(::openat(dir, temp.c_str(), flags, create_mode));
    if (fd.get() < 0) {
      error = errno;
      recorded.drop();  // the name is another's, or nothing was made
      if (error != EEXIST) break;
    } else if (!hold(fd.get())) {
      fd.reset();
      recorded.drop();
      error = EEXIST;
    } else {
      recorded.made(fd.get());
    }
  }
  if (fd.get() < 0)
    return std::unexpected(WriteError{"creating", temp, std::error_code(error, std::system_category())});
  const auto failed = [&](std::string_view doing) {
    const std::error_code error = last_error();
    ::unlinkat(dir, temp.c_str(), 0);
    fd.reset();
    return std::unexpected(WriteError{doing, temp, error});
  };
  // The owner and group of the file replaced, as a write into it would keep them; this user may not be
  // allowed to give them, and the file is then its own.
  if (replacing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) (void)::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid);
  }
  if (mode && ::fchmod(fd.get(), *mode) != 0) return failed("creating");
  if (!write_all(fd.get(), bytes)) return failed("writing");
  if (::fsync(fd.get()) != 0) return failed("flushing");
  return Staged{std::move(temp), std::move(fd), std::move(recorded)};
}

std::expected<void, WriteError> commit(int dir, const std::string& temp, const std::string& name) {
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    return std::unexpected(WriteError{"replacing", name, last_error()});
  }
  // Makes the rename itself durable; a file system that cannot flush a folder still has the new file.
  (void)::fsync(dir);
  return {};
}

std::expected<void, WriteError> replace_at(int dir, const std::string& name, std::string_view bytes,
                                           const ReplaceOptions& options) {
  auto staged = stage(dir, name, bytes, options);
  if (!staged) return std::unexpected(std::move(staged).error());
  auto done = commit(dir, staged->name, name);
  if (!done) ::unlinkat(dir, staged->name.c_str(), 0);
  return done;
}

std::expected<void, WriteError> replace(const std::filesystem::path& target, std::string_view bytes,
                                        const ReplaceOptions& options) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(WriteError{"creating", target.string(), last_error()});
  auto done = replace_at(dir.get(), target.filename().string(), bytes, options);
  if (!done) done.error().file = (folder / done.error().file).string();
  return done;
}

std::expected<bool, std::error_code> create_private_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(last_error());
  }
  // The umask may have taken more than the others' bits; the mode is set whole, on the folder just made.
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(last_error());
  return true;
}

std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path so_far;
  for (const auto& part : folder) {
    so_far /= part;
    if (part.empty()) continue;
    struct stat info {};
    if (::stat(so_far.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    auto made = create_private_folder(so_far);
    if (!made) return std::unexpected(made.error());
    // Something other than a folder in the way: the next mkdir below it names it, or it is the folder asked for.
    if (!*made && so_far == folder && !(::stat(so_far.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
      return std::unexpected(std::error_code(EEXIST, std::system_category()));
    }
  }
  return {};
}

std::expected<Fd, std::error_code> create_private_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::error_code(EINVAL, std::system_category()));
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return std::unexpected(last_error());
  return fd;
}

void make_private(const std::filesystem::path& path, bool create) {
  // Without waiting, so that a named pipe in the way does not hold the call.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
  if (fd.get() < 0) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 07700);
}

}  // namespace quorvia::files
