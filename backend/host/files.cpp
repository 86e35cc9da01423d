#include "backend/host/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend/common/fd.hpp"

namespace quorvia::host {

namespace fs = std::filesystem;

IoError io_error(int err, std::string_view doing, const fs::path& path) {
  return io_error(std::error_code(err, std::generic_category()), doing, path);
}

IoError io_error(std::error_code error, std::string_view doing, const fs::path& path) {
  return IoError{IoErrorCode::io, error, fmt::format("{} {}: {}", doing, path.string(), error.message())};
}

std::expected<void, IoError> create_folders(const fs::path& folder, mode_t mode) {
  if (folder.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = create_folders(parent, mode); !made) return made;
  }
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
    return std::unexpected(io_error(errno, "creating", folder));
  if (!fs::is_directory(folder, ec)) return std::unexpected(io_error(ENOTDIR, "creating", folder));
  return {};
}

std::expected<void, IoError> replace_file(const fs::path& target, std::string_view bytes, mode_t mode,
                                          std::optional<std::string> temp_name) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp;
  int raw = -1;
  if (temp_name) {
    temp = (folder / *temp_name).string();
    ::unlink(temp.c_str());  // a left-over of an earlier attempt; O_EXCL below makes the file ours
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else {
    temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    raw = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  }
  Fd fd{raw};
  if (fd.get() < 0) return std::unexpected(io_error(errno, "creating", temp));
  auto fail = [&](std::string_view doing, const fs::path& path) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(io_error(err, doing, path));
  };
  // Set the final mode before any byte is written, whatever the umask made of the creation mode.
  if (::fchmod(fd.get(), mode) != 0) return fail("setting permissions of", temp);
  if (!write_all(fd.get(), bytes)) return fail("writing", temp);
  if (fd.close() != 0) return fail("writing", temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("replacing", target);
  return {};
}

std::expected<std::string, IoError> read_file(const fs::path& file) {
  Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (fd.get() < 0) return std::unexpected(io_error(errno, "reading", file));
  std::string content;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno, "reading", file));  // EISDIR for a folder
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace quorvia::host
