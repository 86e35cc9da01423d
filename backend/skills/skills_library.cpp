// The skills library on disk: reading, listing, walking and changing skill folders.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "backend/common/files.hpp"
#include "backend/common/json.hpp"
#include "backend/common/temp_record.hpp"
#include "backend/common/text.hpp"
#include "backend/skills/skills.hpp"

namespace quorvia::skills {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 7> kPassedOver = {".git",      "venv",        ".venv",       ".DS_Store",
                                                         "Thumbs.db", "__pycache__", "node_modules"};
constexpr std::array<std::string_view, 10> kSecretExtensions = {"pem", "key",  "p12",    "pfx",     "jks",
                                                                "ppk", "kdbx", "secret", "secrets", "keystore"};
constexpr std::array<std::string_view, 5> kSecretNames = {".npmrc", ".netrc", ".pypirc", ".htpasswd",
                                                          ".git-credentials"};
constexpr std::array<std::string_view, 4> kSecretWords = {"secret", "credential", "password", "token"};

std::string name_text(const fs::path& name) { return text::to_valid_utf8(name.native()); }

// The text of a SKILL.md: nothing when there is none, else its bytes or the sentence of why they could not be
// read. Never waits on a named pipe or a device, and never reads more than a SKILL.md can hold.
std::expected<std::string, std::optional<std::string>> manifest_text(const fs::path& file) {
  auto fd = files::open_for_read(AT_FDCWD, file.c_str());
  if (!fd) {
    if (fd.error() == std::errc::no_such_file_or_directory || fd.error() == std::errc::not_a_directory) {
      return std::unexpected(std::nullopt);
    }
    return std::unexpected(fmt::format("Its SKILL.md could not be read: {}.", fd.error().message()));
  }
  auto bytes = files::read_regular(fd->get(), kManifestSizeMax);
  if (bytes) return text::to_valid_utf8(std::move(*bytes));
  switch (bytes.error().code) {
    case files::ReadErrorCode::not_regular:
      return std::unexpected("Its SKILL.md is not a file: make it a text file.");
    case files::ReadErrorCode::too_large:
      return std::unexpected("Its SKILL.md is larger than 1 MB, more than a skill can hold.");
    case files::ReadErrorCode::io:
      break;
  }
  return std::unexpected(fmt::format("Its SKILL.md could not be read: {}.", bytes.error().error.message()));
}

bool exists_followed(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Lowercase of the capitals that matter here: ASCII, Latin-1, Greek, Cyrillic and the Kelvin sign (which
// lowers to an ASCII k). A valid skill name is ASCII, and the secret words are too.
std::string lowered(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = text::next_scalar(s, i);
    if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB) ||
        (c >= 0x410 && c <= 0x42F)) {
      c += 0x20;
    } else if (c >= 0x400 && c <= 0x40F) {
      c += 0x50;
    } else if (c == 0x212A) {  // KELVIN SIGN
      c = U'k';
    }
    text::append_utf8(c, out);
  }
  return out;
}

}  // namespace

std::string io(std::string_view error) { return fmt::format("The skills folder could not be written: {}", error); }

bool is_secret(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string name = lowered(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.starts_with(".env")) return true;
  if (const auto dot = name.rfind('.'); dot != std::string::npos) {
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (std::find(kSecretExtensions.begin(), kSecretExtensions.end(), ext) != kSecretExtensions.end()) return true;
  }
  if (std::find(kSecretNames.begin(), kSecretNames.end(), name) != kSecretNames.end()) return true;
  if (name.starts_with("id_") && !name.ends_with(".pub")) return true;
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](std::string_view word) { return name.find(word) != std::string::npos; });
}

namespace {

// Depth-first over a skill folder: `on_folder` gets each folder before it is listed, `on_file` each entry
// that is neither a folder nor a link, with its full path and its path relative to `folder`. Heavy tool
// folders and links are passed over, and the walk ends after `kWalkMax` entries.
template <typename OnFolder, typename OnFile>
void walk(const fs::path& folder, OnFolder on_folder, OnFile on_file) {
  std::vector<std::pair<fs::path, std::string>> stack{{folder, ""}};
  std::size_t visited = 0;
  while (!stack.empty()) {
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    on_folder(dir);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (++visited > kWalkMax) return;
      const fs::path name = it->path().filename();
      if (std::find(kPassedOver.begin(), kPassedOver.end(), name.native()) != kPassedOver.end()) continue;
      std::error_code stat_ec;
      const fs::file_status status = fs::symlink_status(it->path(), stat_ec);
      if (stat_ec || fs::is_symlink(status)) continue;
      const std::string rel = prefix.empty() ? name_text(name) : prefix + "/" + name_text(name);
      if (fs::is_directory(status)) {
        stack.emplace_back(it->path(), rel);
        continue;
      }
      on_file(it->path(), rel);
    }
  }
}

bool is_part_file(const fs::path& file) { return file.filename().native().starts_with(kPartPrefix); }

// What tells a file or folder from its earlier self without reading it.
struct FileMark {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
  bool operator==(const FileMark& o) const {
    return device == o.device && inode == o.inode && mode == o.mode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

FileMark mark_from(const struct stat& st) {
  return FileMark{st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
}

// Links followed, as a read follows them.
std::optional<FileMark> mark_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return mark_from(st);
}

std::optional<FileMark> own_mark_of(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  return mark_from(st);
}

// What this program changed in the library: a count that moves with every write, removal, import or pull.
std::atomic<std::uint64_t> library_changes{0};
constexpr std::size_t kKeptMax = 1000;  // entries in each of the caches below

// The files of a folder as one walk found them, with the marks of every folder it listed and every file it
// gave. The list stands while each mark is the same and this program has changed nothing since: a folder's
// mark moves when an entry is added, removed or renamed in it, a file's when its size does.
struct KeptFiles {
  std::vector<std::pair<std::string, FileMark>> folders;
  std::vector<std::pair<std::string, FileMark>> files;
  std::uint64_t changes = 0;
  std::vector<FileInfo> listed;
};
// The marks of a folder changed less than this before its walk began may not tell the next change from it
// (file systems stamp times in steps of a clock tick, some in whole seconds), so such a walk is not kept.
constexpr auto kSettled = std::chrono::seconds(2);
constexpr std::size_t kKeptFilesMax = 20000;  // files in all kept lists
std::mutex kept_files_mutex;
std::unordered_map<std::string, std::shared_ptr<const KeptFiles>> kept_files;
std::size_t kept_files_count = 0;

bool still_holds(const KeptFiles& kept, std::uint64_t changes) {
  if (kept.changes != changes) return false;
  for (const auto& [folder, mark] : kept.folders) {
    if (mark_of(folder) != mark) return false;
  }
  for (const auto& [file, mark] : kept.files) {
    if (own_mark_of(file) != mark) return false;
  }
  return true;
}

bool settled(const FileMark& mark, const timespec& began) {
  const auto at = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto before = at(began) - kSettled;
  return at(mark.modified) < before && at(mark.changed) < before;
}

// Sorts the files by path and marks those the tools leave alone.
void mark_local_only(std::vector<FileInfo>& files) {
  std::sort(files.begin(), files.end(), [](const FileInfo& a, const FileInfo& b) { return a.path < b.path; });
  std::size_t plain = 0;
  for (FileInfo& file : files) {
    if (is_secret(file.path)) {
      file.local_only = "secret";
    } else if (file.size > kFileSizeMax) {
      file.local_only = "too_large";
    } else if (plain >= kFilesMax) {
      file.local_only = "too_many";
    } else {
      ++plain;
    }
  }
}

}  // namespace

std::vector<FileInfo> files_of(const fs::path& folder) {
  const std::uint64_t changes = library_changes.load();
  std::shared_ptr<const KeptFiles> earlier;
  {
    std::lock_guard lock(kept_files_mutex);
    if (auto it = kept_files.find(folder.native()); it != kept_files.end()) earlier = it->second;
  }
  if (earlier && still_holds(*earlier, changes)) return earlier->listed;

  timespec began{};
  ::clock_gettime(CLOCK_REALTIME, &began);
  auto kept = std::make_shared<KeptFiles>();
  kept->changes = changes;
  bool keep = true;
  // Each folder's mark is taken before it is listed: a change during the listing leaves a mark that the
  // next call finds changed.
  walk(
      folder,
      [&](const fs::path& dir) {
        const auto mark = mark_of(dir);
        keep = keep && mark && settled(*mark, began);
        if (keep) kept->folders.emplace_back(dir.native(), *mark);
      },
      [&](const fs::path& file, const std::string& rel) {
        if (is_part_file(file)) return;
        struct stat own {};
        if (::lstat(file.c_str(), &own) != 0) return;
        kept->listed.push_back(FileInfo{rel, static_cast<std::uint64_t>(own.st_size), std::nullopt});
        if (keep) kept->files.emplace_back(file.native(), mark_from(own));
      });
  mark_local_only(kept->listed);
  if (!keep) return std::move(kept->listed);
  std::lock_guard lock(kept_files_mutex);
  const std::size_t count = kept->files.size();
  if (auto it = kept_files.find(folder.native()); it != kept_files.end()) {
    kept_files_count -= it->second->files.size();
    kept_files.erase(it);
  }
  if (kept_files_count + count > kKeptFilesMax || kept_files.size() >= kKeptMax) {
    kept_files.clear();
    kept_files_count = 0;
  }
  if (count <= kKeptFilesMax) {
    kept_files_count += count;
    kept_files.emplace(folder.native(), kept);
  }
  return kept->listed;
}

void remove_leftovers(const fs::path& folder) {
  if (temp_record::remove_leftovers_below(folder) > 0) library_changed();
}

void remove_library_leftovers(const fs::path& root) {
  if (temp_record::remove_leftovers_below(root) > 0) library_changed();
}

std::vector<std::pair<std::string, Read>> list(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code status_ec;
      if (fs::is_directory(it->path(), status_ec)) names.push_back(name_text(it->path().filename()));
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, Read>> out;
  for (std::string& name : names) {
    auto found = read(root, name);
    if (found) out.emplace_back(std::move(name), std::move(*found));
  }
  return out;
}

namespace {

// What one read of a skill's SKILL.md gave: its manifest, or the sentence of its fault, or neither when the
// folder has no SKILL.md file.
struct Reading {
  std::shared_ptr<const Manifest> manifest;
  std::optional<std::string> fault;
};

Reading reading_of(const fs::path& file, const std::string& name) {
  auto text = manifest_text(file);
  if (!text) return Reading{nullptr, std::move(text).error()};
  auto parsed = parse(*text, name);
  if (!parsed) return Reading{nullptr, std::move(parsed).error()};
  if (parsed->name != name) {
    return Reading{nullptr, fmt::format("Its SKILL.md is named '{}', but its folder '{}': make them the same.",
                                        parsed->name, name)};
  }
  return Reading{std::make_shared<const Manifest>(std::move(*parsed)), std::nullopt};
}

// The readings so far by SKILL.md path, faults too: a SKILL.md that cannot be read costs one look at its
// mark until it changes. An entry stands while its file's mark and the library's change count are the ones
// it was read under.
struct KeptManifest {
  FileMark mark;
  std::uint64_t changes = 0;
  Reading reading;
};
std::mutex kept_mutex;
std::unordered_map<std::string, KeptManifest> kept_manifests;

Reading manifest_of(const fs::path& root, const std::string& name) {
  const fs::path file = root / name / "SKILL.md";
  // The mark is taken before the read: a change in between leaves a mark that the next call finds changed.
  const auto mark = mark_of(file);
  if (!mark || S_ISDIR(mark->mode)) return Reading{};
  const std::uint64_t changes = library_changes.load();
  {
    std::lock_guard lock(kept_mutex);
    if (auto it = kept_manifests.find(file.native());
        it != kept_manifests.end() && it->second.mark == *mark && it->second.changes == changes) {
      return it->second.reading;
    }
  }
  Reading reading = reading_of(file, name);
  std::lock_guard lock(kept_mutex);
  if (kept_manifests.size() >= kKeptMax) kept_manifests.clear();
  kept_manifests[file.native()] = KeptManifest{*mark, changes, reading};
  return reading;
}

}  // namespace

void library_changed() { library_changes.fetch_add(1); }

namespace {

std::optional<Read> read_with(const fs::path& root, std::string_view name, const Reading& reading) {
  if (reading.fault) return Read(std::unexpected(*reading.fault));
  if (!reading.manifest) return std::nullopt;
  const Manifest& m = *reading.manifest;
  const fs::path folder = root / name;
  return Read(Skill{m.name, m.description, m.scripts, m.instructions, files_of(folder), folder});
}

}  // namespace

std::optional<Read> read(const fs::path& root, std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  // A SKILL.md read before and unchanged since gives its manifest or fault without being read again.
  return read_with(root, name, manifest_of(root, std::string(name)));
}

std::optional<Read> read(const fs::path& root, std::string_view name, const Manifests& known) {
  if (!valid_name(name)) return std::nullopt;
  const auto it = std::find_if(known.begin(), known.end(), [&](const auto& m) { return m && m->name == name; });
  return read_with(root, name, it != known.end() ? Reading{*it, std::nullopt} : manifest_of(root, std::string(name)));
}

std::vector<std::shared_ptr<const Manifest>> available_manifests(const fs::path& root, const Json& config) {
  std::vector<std::shared_ptr<const Manifest>> out;
  for (const std::string& name : attached(config)) {
    if (auto manifest = manifest_of(root, name).manifest) out.push_back(std::move(manifest));
  }
  return out;
}

std::vector<Skill> available(const fs::path& root, const Json& config) {
  std::vector<Skill> skills;
  for (const std::string& name : attached(config)) {
    auto found = read(root, name);
    if (found && *found) skills.push_back(std::move(**found));
  }
  return skills;
}

std::expected<Skill, std::string> write_manifest(const fs::path& root, const Manifest& manifest) {
  // What earlier saves of this folder cut short by a kill left goes first.
  remove_leftovers(root / manifest.name);
  // Named as a download's part file, so that one a kill leaves behind is never taken for a skill's file.
  auto written = files::replace(root / manifest.name / "SKILL.md", render(manifest),
                                {.prefix = std::string(kPartPrefix), .recorded = true});
  library_changed();
  if (!written) return std::unexpected(io(written.error().error.message()));
  auto found = read(root, manifest.name);
  if (!found) return std::unexpected("The skill is gone.");
  return std::move(*found);
}

std::expected<Skill, std::string> create(const fs::path& root, const Manifest& manifest) {
  if (auto fault = check(manifest.name, manifest.description, manifest.instructions)) return std::unexpected(*fault);
  if (exists_followed(root / manifest.name)) {
    return std::unexpected(fmt::format("There is already a skill named '{}'.", manifest.name));
  }
  if (list(root).size() >= kLibraryMax)
    return std::unexpected("The library holds at most 100 skills. Delete one first.");
  if (auto made = files::create_private_folders(root / manifest.name); !made) {
    return std::unexpected(io(made.error().message()));
  }
  return write_manifest(root, manifest);
}

std::expected<Skill, std::string> update(const fs::path& root, std::string_view name, std::string_view description,
                                         std::string_view instructions, std::vector<Script> scripts) {
  auto found = read(root, name);
  if (!found) return std::unexpected(fmt::format("There is no skill named '{}'.", name));
  // A SKILL.md that does not read (edited by hand, or not a file at all) stays as it is: saving over it
  // would lose what the person wrote.
  if (!*found) return std::unexpected(std::move(*found).error());
  Manifest manifest{std::string(name), std::string(text::trim(description)), std::move(scripts),
                    std::string(text::trim(instructions))};
  if (auto fault = check(manifest.name, manifest.description, manifest.instructions)) return std::unexpected(*fault);
  return write_manifest(root, manifest);
}

std::expected<bool, std::string> remove(const fs::path& root, std::string_view name) {
  if (!valid_name(name) || !exists_followed(root / name / "SKILL.md")) return false;
  std::error_code ec;
  fs::remove_all(root / name, ec);  // removes links themselves, never what they point to
  library_changed();
  if (ec) return std::unexpected(io(ec.message()));
  return true;
}

namespace {

// The folder an import fills before it is put in place, in the library (so that a rename moves it) under a
// name no skill can have. Recorded and locked as a save's temporary file is (see `files::ReplaceOptions`):
// one that a killed import left is removed by the next clean-up of the library.
struct ImportFolder {
  fs::path path;
  Fd held;
  temp_record::Entry recorded;
  ImportFolder() = default;
  ImportFolder(ImportFolder&& other) noexcept
      : path(std::exchange(other.path, fs::path())), held(std::move(other.held)), recorded(std::move(other.recorded)) {}
  ImportFolder& operator=(ImportFolder&&) = delete;
  ~ImportFolder() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::expected<ImportFolder, std::string> import_folder(const fs::path& root) {
  const auto failed = [] { return std::unexpected(io(std::error_code(errno, std::system_category()).message())); };
  if (auto made = files::create_private_folders(root); !made) return std::unexpected(io(made.error().message()));
  Fd library(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (library.get() < 0) return failed();
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string name = files::temp_name(kPartPrefix);
    auto recorded = temp_record::Entry::begin(library.get(), name, temp_record::Kind::folder);
    if (::mkdirat(library.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return failed();
    }
    // The umask may have taken more than the others' bits; the mode is set whole.
    if (::fchmodat(library.get(), name.c_str(), 0700, 0) != 0) return failed();
    ImportFolder folder;
    folder.path = root / name;
    folder.held = Fd(::openat(library.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.held.get() < 0) continue;
    while (::flock(folder.held.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    recorded.made(folder.held.get());
    folder.recorded = std::move(recorded);
    return folder;
  }
  return std::unexpected(io(std::make_error_code(std::errc::file_exists).message()));
}

// Copies the file `rel` of `source` to the same place below `to`, with its permission bits. Never waits on a
// named pipe or a device, and copies at most `budget` bytes (less what it copied). The sentence names the
// file that could not be copied.
std::optional<std::string> copy_one(const fs::path& source, const fs::path& to, const std::string& rel,
                                    std::uint64_t& budget) {
  const fs::path from = source / fs::path(rel);
  const fs::path target = to / fs::path(rel);
  const auto unreadable = [&](std::string_view why) {
    return fmt::format("The file {} could not be copied: {}.", rel, why);
  };
  auto in = files::open_for_read(AT_FDCWD, from.c_str(), O_NOFOLLOW);
  if (!in) return unreadable(in.error().message());
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return unreadable(std::error_code(errno, std::system_category()).message());
  if (!S_ISREG(st.st_mode)) return unreadable("it is not a regular file (a pipe, device or socket)");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return io(fmt::format("{}: {}", rel, ec.message()));
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const auto failed = [&] {
    return io(fmt::format("{}: {}", rel, std::error_code(errno, std::system_category()).message()));
  };
  if (out.get() < 0) return failed();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(std::error_code(errno, std::system_category()).message());
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > budget) return "That folder holds more than 100 MB: too much for a skill.";
    budget -= static_cast<std::uint64_t>(n);
    if (!write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)))) return failed();
  }
  if (::fchmod(out.get(), st.st_mode & 0777) != 0 || ::fsync(out.get()) != 0) return failed();
  return std::nullopt;
}

// Moves the filled folder to `target`, never over anything that came there meanwhile.
std::optional<std::string> put_in_place(const fs::path& from, const fs::path& target, const std::string& name) {
  const auto taken = [&] { return fmt::format("There is already a skill named '{}'.", name); };
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
  if (errno == EEXIST) return taken();
  if (errno != EINVAL && errno != ENOSYS) return io(std::error_code(errno, std::system_category()).message());
  // A file system that cannot refuse to replace: a rename still never replaces a folder that holds files.
  if (exists_followed(target)) return taken();
  if (::rename(from.c_str(), target.c_str()) == 0) return std::nullopt;
  if (errno == EEXIST || errno == ENOTEMPTY) return taken();
  return io(std::error_code(errno, std::system_category()).message());
}

}  // namespace

std::expected<Skill, std::string> import(const fs::path& root, const fs::path& source) {
  std::error_code ec;
  std::expected<std::string, std::optional<std::string>> read_text = std::unexpected(std::nullopt);
  if (!fs::is_directory(source / "SKILL.md", ec)) read_text = manifest_text(source / "SKILL.md");
  if (!read_text && read_text.error()) return std::unexpected(*read_text.error());
  if (!read_text) {
    return std::unexpected(fmt::format("{} has no SKILL.md: a skill is a folder with one.", source.string()));
  }
  const std::string text = std::move(*read_text);
  fs::path last = source.filename();
  if (last.empty()) last = source.parent_path().filename();
  auto manifest = parse(text, lowered(name_text(last)));
  if (!manifest) return std::unexpected(manifest.error());
  const fs::path target = root / manifest->name;
  if (exists_followed(target)) {
    return std::unexpected(fmt::format("There is already a skill named '{}'.", manifest->name));
  }
  if (list(root).size() >= kLibraryMax)
    return std::unexpected("The library holds at most 100 skills. Delete one first.");
  const std::vector<FileInfo> files = files_of(source);
  std::uint64_t total = 0;
  for (const FileInfo& file : files) total += file.size;
  if (total > kImportSizeMax) return std::unexpected("That folder holds more than 100 MB: too much for a skill.");

  // Filled beside the library's skills and put in place whole: a failure or a kill part-way leaves no skill.
  auto filling = import_folder(root);
  if (!filling) return std::unexpected(std::move(filling).error());
  std::uint64_t budget = kImportSizeMax;
  for (const FileInfo& file : files) {
    if (auto failed = copy_one(source, filling->path, file.path, budget)) return std::unexpected(std::move(*failed));
  }
  if (!parse(text, "")) {
    // The SKILL.md names no skill of its own: it is written so that it names the one it became.
    auto written = files::replace(filling->path / "SKILL.md", render(*manifest),
                                  {.prefix = std::string(kPartPrefix), .recorded = true});
    if (!written) return std::unexpected(io(written.error().error.message()));
  }
  if (auto failed = put_in_place(filling->path, target, manifest->name)) return std::unexpected(std::move(*failed));
  filling->path.clear();  // in place now: nothing to remove
  if (Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) (void)::fsync(dir.get());
  library_changed();
  auto found = read(root, manifest->name);
  if (!found) return std::unexpected("The skill is gone.");
  return std::move(*found);
}

}  // namespace quorvia::skills
