#include "backend/common/temp_record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "backend/common/files.hpp"

namespace quorvia::temp_record {
namespace {

namespace fs = std::filesystem;

// Entries looked at by one clean-up, so that a record grown large by many kills costs a bounded time.
constexpr std::size_t kLook = 10000;
// The largest entry read: its first line, a name and a path.
constexpr std::uint64_t kEntryMax = 16384;

std::mutex record_mutex;
fs::path record_path;
std::shared_ptr<const Fd> record_fd;

std::shared_ptr<const Fd> current() {
  std::lock_guard lock(record_mutex);
  return record_fd;
}

struct Identity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The entry's first line: the kind, the folder's device and inode, the temporary's (zero until made), each
// number as 16 hex digits, so that `made` rewrites it in place at the same length.
std::string head(char kind, Identity dir, Identity made) {
  return fmt::format("{} {:016x} {:016x} {:016x} {:016x}\n", kind, dir.dev, dir.ino, made.dev, made.ino);
}
constexpr std::size_t kHeadSize = 2 + 4 * 17;

struct Parsed {
  Kind kind = Kind::file;
  Identity dir;
  Identity made;
  std::string name;
  std::string path;  // of the folder, as it was when the entry was written
};

std::optional<Parsed> parse(std::string_view text) {
  if (text.size() < kHeadSize || text[kHeadSize - 1] != '\n' || (text[0] != 'f' && text[0] != 'd')) {
    return std::nullopt;
  }
  Parsed out;
  out.kind = text[0] == 'd' ? Kind::folder : Kind::file;
  std::uint64_t numbers[4] = {};
  for (int i = 0; i < 4; ++i) {
    const char* first = text.data() + 2 + 17 * i;
    const auto [end, error] = std::from_chars(first, first + 16, numbers[i], 16);
    if (error != std::errc() || end != first + 16) return std::nullopt;
  }
  out.dir = {numbers[0], numbers[1]};
  out.made = {numbers[2], numbers[3]};
  text.remove_prefix(kHeadSize);
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos || newline == 0) return std::nullopt;
  out.name = std::string(text.substr(0, newline));
  out.path = std::string(text.substr(newline + 1));
  if (out.name == "." || out.name == ".." || out.name.find('/') != std::string::npos) return std::nullopt;
  return out;
}

// What a clean-up does with one entry of a writer that is gone.
enum class Verdict { keep, drop, removed };

// Which folders one clean-up looks in: answers the folder of the entry opened, or nothing when the entry
// is of a folder outside it; `gone` when the entry's folder is no longer there.
struct FolderOf {
  std::optional<Fd> fd;
  bool gone = false;
};
using Scope = std::function<FolderOf(const Parsed&)>;

Verdict settle(const Parsed& entry, const Scope& scope) {
  FolderOf folder = scope(entry);
  if (folder.gone) return Verdict::drop;
  if (!folder.fd) return Verdict::keep;
  const int dir = folder.fd->get();
  if (entry.made == Identity{}) return Verdict::drop;  // never made, or made and not known to be this one
  const int flags = entry.kind == Kind::folder ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                                               : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Fd fd(::openat(dir, entry.name.c_str(), flags));
  if (fd.get() < 0) return errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? Verdict::drop : Verdict::keep;
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) return Verdict::keep;
  if (identity_of(held) != entry.made) return Verdict::drop;  // another's file under the name: ours is gone
  // A writer still holds it (a process that shares the entry's writer's files, say).
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Verdict::keep;
  struct stat now {};
  if (::fstatat(dir, entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || identity_of(now) != entry.made) {
    return Verdict::drop;  // renamed away meanwhile
  }
  if (entry.kind == Kind::file) return ::unlinkat(dir, entry.name.c_str(), 0) == 0 ? Verdict::removed : Verdict::keep;
  // The folder that was checked, by the handle of the folder it is in: no path re-pointed meanwhile leads
  // the removal elsewhere.
  std::error_code ec;
  fs::remove_all(fs::path(fmt::format("/proc/self/fd/{}", dir)) / entry.name, ec);
  return ec ? Verdict::keep : Verdict::removed;
}

// Every entry of the record whose writer is gone, settled in `scope`.
std::size_t sweep(const Scope& scope) {
  const auto record = current();
  if (!record) return 0;
  std::vector<std::string> names;
  {
    Fd listed(::openat(record->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listed.get() < 0) return 0;
    DIR* stream = ::fdopendir(listed.get());
    if (stream == nullptr) return 0;
    (void)listed.release();  // the stream closes it
    while (const dirent* d = ::readdir(stream)) {
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      if (names.size() >= kLook) break;
      names.emplace_back(name);
    }
    ::closedir(stream);
  }
  std::size_t removed = 0;
  for (const std::string& name : names) {
    Fd entry(::openat(record->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (entry.get() < 0) continue;
    // Its writer holds it: the temporary is being written, or waits to be put in place.
    if (::flock(entry.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held {
    }, now{};
    if (::fstat(entry.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // Dropped by its writer, or by another clean-up, between the listing and the lock.
    if (::fstatat(record->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        identity_of(now) != identity_of(held)) {
      continue;
    }
    auto text = files::read_all(entry.get(), kEntryMax);
    const auto parsed = text ? parse(*text) : std::nullopt;
    const Verdict verdict = parsed ? settle(*parsed, scope) : Verdict::drop;
    if (verdict == Verdict::keep) continue;
    removed += verdict == Verdict::removed;
    ::unlinkat(record->get(), name.c_str(), 0);
  }
  return removed;
}

}  // namespace

void keep_in(const fs::path& folder) {
  std::shared_ptr<const Fd> opened;
  if (!folder.empty()) {
    (void)::mkdir(folder.c_str(), 0700);
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) opened = std::make_shared<const Fd>(std::move(fd));
  }
  std::lock_guard lock(record_mutex);
  record_path = folder;
  record_fd = std::move(opened);
}

fs::path kept_in() {
  std::lock_guard lock(record_mutex);
  return record_path;
}

Entry& Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    drop();
    record_ = std::move(other.record_);
    entry_ = std::move(other.entry_);
    fd_ = std::move(other.fd_);
    kind_ = other.kind_;
    dir_dev_ = other.dir_dev_;
    dir_ino_ = other.dir_ino_;
  }
  return *this;
}

Entry::~Entry() { drop(); }

Entry Entry::begin(int dir, std::string_view name, Kind kind) {
  auto record = current();
  if (!record || name.empty() || name.find('\n') != std::string_view::npos) return {};
  struct stat st {};
  if (::fstat(dir, &st) != 0) return {};
  std::error_code ec;
  fs::path path = fs::read_symlink(fmt::format("/proc/self/fd/{}", dir), ec);
  if (ec || !path.is_absolute()) path.clear();  // found again by its handle only
  Entry out;
  out.kind_ = kind == Kind::folder ? 'd' : 'f';
  out.dir_dev_ = identity_of(st).dev;
  out.dir_ino_ = identity_of(st).ino;
  const std::string text = head(out.kind_, identity_of(st), {}) + std::string(name) + '\n' + path.string();
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string entry = files::temp_name("");
    Fd fd(::openat(record->get(), entry.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    // Taken, still empty, for the entry of a writer that is gone, and dropped: another name.
    if (struct stat own{}; ::fstat(fd.get(), &own) != 0 || own.st_nlink == 0) continue;
    if (!write_all(fd.get(), text)) {
      ::unlinkat(record->get(), entry.c_str(), 0);
      return {};
    }
    out.record_ = std::move(record);
    out.entry_ = entry;
    out.fd_ = std::move(fd);
    return out;
  }
  return {};
}

void Entry::made(int fd) {
  if (fd_.get() < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const std::string line = head(kind_, {dir_dev_, dir_ino_}, identity_of(st));
  // One write of a few bytes at the start: an entry is never seen half rewritten but by a clean-up after
  // a kill inside this very call, and that one drops an entry it cannot read.
  (void)::pwrite(fd_.get(), line.data(), line.size(), 0);
}

void Entry::drop() {
  if (fd_.get() < 0) return;
  ::unlinkat(record_->get(), entry_.c_str(), 0);
  fd_.reset();
  record_.reset();
}

std::size_t remove_leftovers_in(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return 0;
  const Identity want = identity_of(st);
  return sweep([&](const Parsed& entry) {
    FolderOf out;
    if (entry.dir == want) out.fd = Fd(::dup(dir));
    return out;
  });
}

std::size_t remove_leftovers_below(const fs::path& folder) {
  std::error_code ec;
  const std::string root = fs::canonical(folder, ec).string();
  if (ec) return 0;
  return sweep([&](const Parsed& entry) {
    FolderOf out;
    const bool below =
        entry.path == root || (entry.path.starts_with(root) && (root.ends_with('/') || entry.path[root.size()] == '/'));
    if (!below) return out;
    Fd fd(::open(entry.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0) {
      out.gone = errno == ENOENT || errno == ENOTDIR;
    } else if (::fstat(fd.get(), &st) != 0) {
      // looked at again by a later clean-up
    } else if (identity_of(st) != entry.dir) {
      out.gone = true;  // another folder at that path now: the one recorded is not there
    } else {
      out.fd = std::move(fd);
    }
    return out;
  });
}

}  // namespace quorvia::temp_record
