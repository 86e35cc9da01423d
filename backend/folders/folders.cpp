#include "backend/folders/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <utility>

#include "backend/common/base64.hpp"
#include "backend/common/files.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/temp_record.hpp"
#include "backend/common/text.hpp"
#include "backend/folders/document_text.hpp"

namespace quorvia::folders {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutside = "That path leads outside the folder.";
constexpr std::string_view kNotInside =
    "Give a path inside the folder, like reports/q3.pdf: no full paths and no '..'.";

bool is_text(const Json& object, std::string_view key, std::string_view want) {
  const Json* value = json::find(object, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == want;
}

std::string trimmed_string(const Json& object, std::string_view key) {
  const Json* value = json::find(object, key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(text::trim(value->get_ref<const std::string&>()));
}

// The components of an absolute or relative path text, without empty and "." components; a leading "/"
// is kept as the component "/".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

bool is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator of the folder
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

tools::ToolOutput refused(std::string text) { return tools::ToolOutput{std::move(text), {}, true}; }

Outcome refusal(std::string text) { return Outcome{refused(std::move(text)), std::nullopt}; }

// A document's text, or the sentence saying why it could not be read.
Outcome answered_text(std::expected<std::string, std::string> text) {
  if (!text) return refusal(std::move(text.error()));
  return Outcome{tools::ToolOutput{tools::truncate(std::move(*text)), {}, false}, std::nullopt};
}

Outcome answered(const Json& value) {
  return Outcome{tools::ToolOutput{tools::truncate(json::dump(value)), {}, false}, std::nullopt};
}

// The folder the call names by number: index into `folders`, or the model's sentence.
std::expected<std::size_t, std::string> folder_number(const Json& arguments, std::size_t count) {
  const Json* value = json::find(arguments, "folder");
  std::uint64_t k = 0;
  if (value != nullptr && value->is_number_unsigned()) {
    k = value->get<std::uint64_t>();
  } else if (value != nullptr && value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    k = static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  if (k == 0 || k > count) return std::unexpected(fmt::format("Say which folder: a number from 1 to {}.", count));
  return static_cast<std::size_t>(k - 1);
}

std::string path_argument(const Json& arguments) { return json::string_at(arguments, "path").value_or(""); }

// The rest of the open file, at most `max` bytes: a file that grows after its size was looked at is not
// read past what it may hold.
std::expected<std::string, std::string> read_whole(int fd, std::uintmax_t max, std::string_view too_large) {
  auto bytes = files::read_all(fd, max);
  if (bytes) return std::move(*bytes);
  if (bytes.error().code == files::ReadErrorCode::too_large) return std::unexpected(std::string(too_large));
  return std::unexpected(io(bytes.error().error));
}

// Unicode lower case through the C.UTF-8 locale's case map; ASCII only where that locale is missing.
std::string lower(std::string_view s) {
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (kLocale == locale_t{} || std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return text::ascii_lower(s);  // the locale maps ASCII as this does
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = text::next_scalar(s, i);
    text::append_utf8(static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), kLocale)), out);
  }
  return out;
}

std::string utc_time(std::time_t seconds) {
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return {};
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buffer, n);
}

// ---------------------------------------------------------------------------------------------- places

// The granted folder, opened once. Every step of a call is taken relative to this handle, so a configured
// path that is a link, re-pointed part-way through a call, cannot move the call elsewhere.
struct Granted {
  Fd dir;
  fs::path root;  // where the opened folder is, links resolved
};

// A path inside a granted folder: relative to it, with no links and no "..".
struct Place {
  Granted granted;
  fs::path rel;
};

std::expected<Granted, std::string> open_granted(const std::string& path) {
  const auto gone = [&] { return std::unexpected(fmt::format("The folder {} is not there now.", path)); };
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return gone();
  std::error_code ec;
  fs::path root = fs::read_symlink(fmt::format("/proc/self/fd/{}", dir.get()), ec);
  if (ec || !root.is_absolute()) return gone();
  return Granted{std::move(dir), std::move(root)};
}

// `rel` (trimmed) inside the folder at `folder_path`: refuses full paths and ".." before anything is opened,
// then checks where the path leads, links resolved, against the folder that was opened. When it need not
// exist, the part below its nearest existing ancestor is kept as it is.
std::expected<Place, std::string> resolve_in(const std::string& folder_path, std::string_view rel, bool must_exist) {
  const std::string_view trimmed = text::trim(rel);
  if (trimmed.starts_with('/')) return std::unexpected(std::string(kNotInside));
  fs::path inner;
  for (const auto part : components(trimmed)) {
    if (part == "..") return std::unexpected(std::string(kNotInside));
    inner /= fs::path(part);
  }
  auto granted = open_granted(folder_path);
  if (!granted) return std::unexpected(std::move(granted.error()));
  const fs::path& root = granted->root;
  const fs::path joined = inner.empty() ? root : root / inner;

  std::error_code ec;
  fs::path found;
  fs::path rest;
  if (must_exist) {
    if (!fs::exists(joined, ec)) {
      // Not there, or not to be looked at (no permission, a loop of links): the cause is said.
      if (ec) return std::unexpected(io(ec));
      return std::unexpected(fmt::format("There is no {} in that folder.", trimmed));
    }
    found = fs::canonical(joined, ec);
    if (ec) return std::unexpected(io(ec));
  } else {
    // The nearest ancestor that is there, a link that leads nowhere included: that link is not followed
    // past the check below.
    fs::path at = joined;
    while (at != root && !fs::exists(fs::symlink_status(at, ec))) {
      rest = rest.empty() ? at.filename() : at.filename() / rest;
      at = at.parent_path();
    }
    found = fs::canonical(at, ec);
    if (ec) {
      // The error of the canonical form is the one said: the look at the link below has an error of its own.
      std::error_code link_ec;
      if (fs::is_symlink(fs::symlink_status(at, link_ec))) return std::unexpected(std::string(kOutside));
      return std::unexpected(io(ec));
    }
  }
  if (!is_inside(found, root)) return std::unexpected(std::string(kOutside));
  fs::path below = found.lexically_relative(root);
  if (!rest.empty()) below /= rest;
  return Place{std::move(*granted), std::move(below)};
}

// Opens `rel` below the granted folder one part at a time, following no link: the path was checked with its
// links resolved, so a link met now was put there since. The error number on failure (ELOOP for a link).
std::expected<Fd, int> open_beneath(const Granted& granted, const fs::path& rel, int flags) {
  std::vector<std::string> parts;
  for (const auto& part : rel) {
    if (part == "..") return std::unexpected(ELOOP);
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  Fd dir(::openat(granted.dir.get(), ".", (parts.empty() ? flags : O_RDONLY | O_DIRECTORY) | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(errno);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    Fd next(::openat(dir.get(), parts[i].c_str(), (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(errno);
    dir = std::move(next);
  }
  return dir;
}

std::string open_failure(int error) {
  if (error == ELOOP) return std::string(kOutside);
  return io(std::error_code(error, std::system_category()));
}

// ---------------------------------------------------------------------------------------------- listing

Outcome list(const Folder& folder, const Json& arguments) {
  auto place = resolve_in(folder.path, path_argument(arguments), true);
  if (!place) return refusal(std::move(place.error()));
  auto opened = open_beneath(place->granted, place->rel, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    if (opened.error() == ENOTDIR) return refusal("That is a file, not a folder: read it with folder_read.");
    return refusal(open_failure(opened.error()));
  }
  DIR* raw = ::fdopendir(opened->get());
  if (raw == nullptr) return refusal(io(std::error_code(errno, std::system_category())));
  opened->release();  // the stream owns it now
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, &::closedir);

  struct Entry {
    std::string name;
    bool folder = false;
    std::optional<std::uintmax_t> size;
  };
  std::vector<Entry> entries;
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{text::to_valid_utf8(std::string(name))};
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.folder = S_ISDIR(st.st_mode);
      if (!entry.folder) entry.size = static_cast<std::uintmax_t>(st.st_size);
    }
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  Json listed = Json::array();
  for (std::size_t i = 0; i < entries.size() && i < kMaxListed; ++i) {
    Json entry = Json::object();
    entry["name"] = entries[i].name;
    entry["kind"] = entries[i].folder ? "folder" : "file";
    entry["size"] = entries[i].size ? Json(*entries[i].size) : Json(nullptr);
    listed.push_back(std::move(entry));
  }
  Json answer = Json::object();
  answer["entries"] = std::move(listed);
  answer["total"] = entries.size();
  return answered(answer);
}

// ---------------------------------------------------------------------------------------------- search

// Whether a file name matches the model's query: every word as a substring, or a `*` pattern over the
// whole name. Both sides compare in lower case.
class NameMatch {
 public:
  explicit NameMatch(std::string_view query) {
    const std::string q = lower(text::trim(query));
    if (q.empty()) return;
    if (q.find('*') != std::string::npos) {
      std::string expression = "^";
      std::string_view rest = q;
      while (true) {
        const auto star = rest.find('*');
        expression += RE2::QuoteMeta(re2::StringPiece(rest.data(), std::min(star, rest.size())));
        if (star == std::string_view::npos) break;
        expression += ".*";
        rest.remove_prefix(star + 1);
      }
      expression += "$";
      RE2::Options options;
      options.set_dot_nl(true);
      options.set_log_errors(false);
      pattern_ = std::make_unique<RE2>(expression, options);
      if (!pattern_->ok()) pattern_.reset();
      return;
    }
    std::size_t i = 0;
    std::string word;
    while (i < q.size()) {
      const std::size_t start = i;
      const char32_t c = text::next_scalar(q, i);
      if (text::is_white_space(c)) {
        if (!word.empty()) words_.push_back(std::exchange(word, {}));
      } else {
        word.append(q, start, i - start);
      }
    }
    if (!word.empty()) words_.push_back(std::move(word));
  }

  [[nodiscard]] bool operator()(std::string_view name) const {
    if (pattern_ == nullptr && words_.empty()) return false;
    const std::string lowered = lower(name);
    if (pattern_ != nullptr) return RE2::FullMatch(lowered, *pattern_);
    return std::ranges::all_of(words_, [&](const std::string& w) { return lowered.find(w) != std::string::npos; });
  }

 private:
  std::unique_ptr<RE2> pattern_;
  std::vector<std::string> words_;
};

bool skipped_folder(std::string_view name) {
  return name == ".git" || name == ".Trash" || name == "__pycache__" || name == "node_modules";
}

// Walks one granted folder (its canonical path `root`), adding the matching files to `found` and counting
// every entry looked at in `seen`. An entry's type comes from the listing; only a file system that leaves
// it unknown costs an lstat per entry. A matching file is looked at once more for its size and time.
void search_in(const std::string& root, std::size_t number, const NameMatch& matches, Json& found, std::size_t& seen) {
  struct Pending {
    std::string path;  // full
    std::string rel;   // below the granted folder
  };
  // Walked last in, first out.
  std::vector<Pending> pending{{root, ""}};
  while (!pending.empty() && seen < kMaxSeen) {
    const Pending dir = std::move(pending.back());
    pending.pop_back();
    Fd opened(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.get() < 0) continue;
    DIR* raw = ::fdopendir(opened.get());
    if (raw == nullptr) continue;
    opened.release();  // the stream owns it now
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(raw, &::closedir);
    const int fd = ::dirfd(stream.get());
    while (seen < kMaxSeen) {
      const dirent* item = ::readdir(stream.get());
      if (item == nullptr) break;
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      ++seen;
      struct stat st {};
      bool stated = false;
      unsigned char type = item->d_type;
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        stated = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        if (skipped_folder(name)) continue;
        std::string child = dir.rel.empty() ? std::string(name) : dir.rel + "/" + std::string(name);
        pending.push_back({dir.path + "/" + std::string(name), std::move(child)});
      } else if (type == DT_REG && found.size() < kMaxFound && matches(name)) {
        if (!stated && ::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;  // replaced since it was listed
        Json match = Json::object();
        match["folder"] = number;
        match["path"] = text::to_valid_utf8(dir.rel.empty() ? std::string(name) : dir.rel + "/" + std::string(name));
        match["size"] = static_cast<std::uintmax_t>(st.st_size);
        const std::string modified = utc_time(st.st_mtim.tv_sec);
        match["modified"] = modified.empty() ? Json(nullptr) : Json(modified);
        found.push_back(std::move(match));
      }
    }
  }
}

Outcome search(const std::vector<Folder>& folders, const Json& arguments) {
  const NameMatch matches(json::string_at(arguments, "query").value_or(""));
  std::vector<std::size_t> searched;
  const Json* chosen = json::find(arguments, "folder");
  if (chosen == nullptr || chosen->is_null()) {
    for (std::size_t i = 0; i < folders.size(); ++i) searched.push_back(i);
  } else {
    auto index = folder_number(arguments, folders.size());
    if (!index) return refusal(std::move(index.error()));
    for (std::size_t i = 0; i < folders.size(); ++i) {
      if (same_path(folders[i].path, folders[*index].path)) searched.push_back(i);
    }
  }

  Json found = Json::array();
  std::size_t seen = 0;
  for (const std::size_t index : searched) {
    if (seen >= kMaxSeen) break;
    std::error_code ec;
    const fs::path root = fs::canonical(folders[index].path, ec);
    if (ec) continue;
    search_in(root.string(), index + 1, matches, found, seen);
  }
  Json answer = Json::object();
  const bool incomplete = found.size() >= kMaxFound || seen >= kMaxSeen;
  answer["files"] = std::move(found);
  answer["incomplete"] = incomplete;
  return answered(answer);
}

// ---------------------------------------------------------------------------------------------- reading

std::string_view picture_type(std::string_view extension) {
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  return {};
}

bool is_document(std::string_view extension) {
  return extension == "docx" || extension == "xlsx" || extension == "xlsm" || extension == "xls" ||
         extension == "ods" || extension == "pdf";
}

Outcome read(const Folder& folder, const Json& arguments, const process::Stop* stop, bool documents_later) {
  const std::string given = path_argument(arguments);
  auto place = resolve_in(folder.path, given, true);
  if (!place) return refusal(std::move(place.error()));
  // Without waiting: a named pipe would otherwise hold the open until someone writes to it.
  auto opened = open_beneath(place->granted, place->rel, O_RDONLY | O_NONBLOCK);
  if (!opened) return refusal(open_failure(opened.error()));
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return refusal(io(std::error_code(errno, std::system_category())));
  if (S_ISDIR(st.st_mode)) return refusal("That is a folder: list it with folder_list.");
  if (!S_ISREG(st.st_mode)) return refusal(io(std::make_error_code(std::errc::not_supported)));
  const auto size = static_cast<std::uintmax_t>(st.st_size);

  std::string written = place->rel.extension().string();
  if (!written.empty()) written.erase(0, 1);
  const std::string extension = lower(written);

  if (const std::string_view type = picture_type(extension); !type.empty()) {
    constexpr std::string_view kTooLarge = "That picture is larger than 10 MB.";
    if (size > kMaxPicture) return refusal(std::string(kTooLarge));
    auto bytes = read_whole(opened->get(), kMaxPicture, kTooLarge);
    if (!bytes) return refusal(std::move(bytes.error()));
    Json shown = Json::object();
    shown["media_type"] = type;
    shown["data"] = base64::encode(*bytes);
    return Outcome{tools::ToolOutput{fmt::format("Shown to the person in the chat: {}. Pictures from local folders "
                                                 "are not shown to you.",
                                                 given),
                                     {},
                                     false},
                   std::move(shown)};
  }
  constexpr std::string_view kTooLarge = "That file is larger than 50 MB.";
  if (size > kMaxRead) return refusal(std::string(kTooLarge));
  if (is_document(extension)) {
    document_text::Kind kind{extension, arg(arguments), written};
    if (documents_later) return Outcome{{}, std::nullopt, Document{std::move(*opened), std::move(kind)}};
    return answered_text(
        document_text::read_in_worker(opened->get(), kind, document_text::Budget::of(document_text::kReadTime, stop)));
  }
  auto bytes = read_whole(opened->get(), kMaxRead, kTooLarge);
  if (!bytes) return refusal(std::move(bytes.error()));
  if (std::string_view(*bytes).substr(0, kTextProbe).find('\0') != std::string_view::npos) {
    return refusal(std::string(document_text::kNotReadable));
  }
  return Outcome{tools::ToolOutput{tools::truncate(text::to_valid_utf8(std::move(*bytes))), {}, false}, std::nullopt};
}

// ---------------------------------------------------------------------------------------------- writing

// Writes `bytes` at `offset` of the open file `fd`: 0, or the error of the write that failed.
int write_at(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return 0;
}

// Writes `content` over the file open at `fd` from its start and cuts it there: the write a shell's ">"
// does, for a file that may be written in a folder that takes no new file. The room a longer text needs is
// taken before the first byte of the old one is overwritten, so that a full disk refuses the write and
// leaves the old text whole: the new length is reserved (`fallocate`), or, on a file system that cannot
// reserve, the part past the old end is written and flushed first. Overwriting bytes already on the disk
// then needs no new room.
std::expected<void, std::string> write_in_place(int fd, std::string_view content) {
  const auto failed = [](int error) { return std::unexpected(io(std::error_code(error, std::system_category()))); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(errno);
  const off_t old_size = st.st_size;
  const auto new_size = static_cast<off_t>(content.size());
  // Back to the old end when the room could not be had: a reservation cut short may have moved it.
  const auto refused = [&](int error) {
    (void)::ftruncate(fd, old_size);
    return failed(error);
  };
  off_t head = new_size;  // the bytes before this overwrite the old text
  // Reserved whatever the lengths: a file with holes needs room for a shorter text too.
  int reserved = 0;
  while (new_size > 0 && (reserved = ::fallocate(fd, 0, 0, new_size)) != 0 && errno == EINTR) {
  }
  if (reserved != 0) {
    const int error = errno;
    // A file system that cannot reserve says so by one of these.
    if (error != EOPNOTSUPP && error != ENOSYS && error != EINVAL) return refused(error);
    if (new_size > old_size) {
      if (const int tail = write_at(fd, content.substr(static_cast<std::size_t>(old_size)), old_size); tail != 0) {
        return refused(tail);
      }
      // Some file systems find the disk full only when the data is flushed.
      if (::fsync(fd) != 0) return refused(errno);
      head = old_size;
    }
  }
  if (const int error = write_at(fd, content.substr(0, static_cast<std::size_t>(head)), 0); error != 0) {
    return failed(error);
  }
  if (::ftruncate(fd, new_size) != 0 || ::fsync(fd) != 0) return failed(errno);
  return {};
}

// Whether a temporary file could not be made or renamed for want of the folder's permission.
bool refused_by_folder(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// Writes `content` to the file at `rel` below the granted folder: the missing folders on the way are made
// one at a time, each opened relative to the one above without following links, and the file is put in
// place by a rename in the last one, which replaces a link rather than following it, so a link put in
// place after the path was checked cannot lead the write outside. A file this user may not write is
// refused as a shell's ">" refuses it; one in a folder that takes no new file is written in place.
std::expected<void, std::string> write_inside(const Granted& granted, const fs::path& rel, std::string_view content) {
  const auto errno_text = [] { return io(std::error_code(errno, std::system_category())); };
  std::vector<std::string> parts;
  for (const auto& part : rel) {
    if (part == "..") return std::unexpected(std::string(kNotInside));
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  constexpr std::string_view kNoFile = "Give the file's path inside the folder, like notes/today.md.";
  if (parts.empty()) return std::unexpected(std::string(kNoFile));
  Fd dir(::openat(granted.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(errno_text());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (::mkdirat(dir.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno_text());
    Fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ELOOP) return std::unexpected(std::string(kOutside));
      return std::unexpected(errno_text());
    }
    dir = std::move(next);
  }
  // Put in place whole, never through a link: a crash or a full disk leaves the person's old file.
  const std::string& leaf = parts.back();
  Fd existing;  // the file being replaced, opened for writing as a shell's ">" opens it
  if (struct stat st{}; ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string(kOutside));
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(kNoFile));
    if (!S_ISREG(st.st_mode)) return std::unexpected(io(std::make_error_code(std::errc::not_supported)));
    existing = Fd(::openat(dir.get(), leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (existing.get() < 0) {
      if (errno == ELOOP) return std::unexpected(std::string(kOutside));
      // This user may not write the file (read-only, or another's): a rename would replace it all the same.
      if (errno != ENOENT) return std::unexpected(errno_text());
    }
  }
  // What earlier writes into this folder cut short by a kill left: only files the record knows as this
  // program's, never a file of the person's or another program's, whatever its name.
  (void)temp_record::remove_leftovers_in(dir.get());
  const files::ReplaceOptions options{.prefix = std::string(files::kTempPrefix), .recorded = true};
  auto staged = files::stage(dir.get(), leaf, content, options);
  if (staged) {
    auto placed = files::commit(dir.get(), staged->name, leaf);
    if (placed) return {};
    ::unlinkat(dir.get(), staged->name.c_str(), 0);
    if (existing.get() < 0 || !refused_by_folder(placed.error().error))
      return std::unexpected(io(placed.error().error));
  } else if (existing.get() < 0 || staged.error().doing != "creating" || !refused_by_folder(staged.error().error)) {
    return std::unexpected(io(staged.error().error));
  }
  return write_in_place(existing.get(), content);
}

Outcome write(const Folder& folder, const Json& arguments) {
  if (!folder.write) {
    return refusal(fmt::format("{} is read only: the person did not let Quorvia write there.", folder.path));
  }
  const std::string content = json::string_at(arguments, "content").value_or("");
  if (text::char_count(content) > kMaxWritten) return refusal("A file written here is at most 1000000 characters.");
  const std::string given = path_argument(arguments);
  auto place = resolve_in(folder.path, given, false);
  if (!place) return refusal(std::move(place.error()));
  if (text::trim(given).empty()) return refusal("Give the file's path inside the folder, like notes/today.md.");
  if (auto written = write_inside(place->granted, place->rel, content); !written) {
    return refusal(std::move(written.error()));
  }
  Json answer = Json::object();
  answer["written"] = given;
  answer["bytes"] = content.size();
  return answered(answer);
}

// ---------------------------------------------------------------------------------------------- definitions

constexpr std::string_view kFindAbout =
    "Find files by name in the person's local folders: every file whose name holds the words (case does not "
    "matter), or matches a pattern like *.pdf. Answers each file's folder, path, size and when it changed.";
constexpr std::string_view kListAbout = "List what is in one of the person's local folders (or a folder inside it).";
constexpr std::string_view kReadAbout =
    "Read a file from one of the person's local folders: text files, Word (.docx), Excel (.xlsx, .xls, .ods \u2014 "
    "every sheet, or `sheet`) and PDF as their text. A picture (.png, .jpg, .gif, .webp) is shown to the person in "
    "the chat; you do not see it.";
constexpr std::string_view kWriteAbout =
    "Write a text file in one of the person's local folders that may be written (read and write), making folders "
    "on the way; an existing file is replaced. Only when the person asked for it.";

Json schema(Json properties, std::initializer_list<std::string_view> required) {
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  Json names = Json::array();
  for (const auto name : required) names.push_back(name);
  out["required"] = std::move(names);
  return out;
}

Json typed(std::string_view type, std::string_view description) {
  Json out = Json::object();
  out["type"] = type;
  out["description"] = description;
  return out;
}

Json numbered(std::size_t count, std::string_view description) {
  Json out = Json::object();
  out["type"] = "integer";
  out["minimum"] = 1;
  out["maximum"] = count;
  out["description"] = description;
  return out;
}

}  // namespace

std::expected<Folder, std::string> parse_one(const Json& element, std::uint64_t n) {
  if (!element.is_object()) return std::unexpected(fmt::format("Folder {} could not be read.", n));
  Folder folder{trimmed_string(element, "path"), trimmed_string(element, "description")};
  if (!folder.path.starts_with('/')) return std::unexpected(fmt::format("Folder {}: give the folder's full path.", n));
  const std::string mode = trimmed_string(element, "mode");
  if (mode != "read" && mode != "write") {
    return std::unexpected(fmt::format("Folder {}: its permission is read (read only) or write (read and write).", n));
  }
  if (text::char_count(folder.description) > kMaxDescription) {
    return std::unexpected(fmt::format("Folder {}: say what it holds in at most 1000 characters.", n));
  }
  folder.write = mode == "write";
  return folder;
}

std::vector<Folder> folders_of(const Json& config) {
  std::vector<Folder> folders;
  const Json* value = json::find(config, "folders");
  if (value == nullptr || !value->is_array()) return folders;
  std::uint64_t n = 0;
  for (const Json& element : *value) {
    if (auto folder = parse_one(element, ++n)) folders.push_back(std::move(*folder));
  }
  return folders;
}

std::expected<void, std::string> check(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_array() || value->size() > kMaxFolders) {
    return std::unexpected(std::string("'folders' is a list of at most 20 folders."));
  }
  std::vector<std::string> earlier;
  std::uint64_t n = 0;
  for (const Json& element : *value) {
    ++n;
    auto folder = parse_one(element, n);
    if (!folder) return std::unexpected(std::move(folder.error()));
    std::error_code ec;
    if (!fs::is_directory(folder->path, ec)) {
      return std::unexpected(fmt::format("Folder {}: there is no folder at {}.", n, folder->path));
    }
    if (std::ranges::any_of(earlier, [&](const std::string& p) { return same_path(p, folder->path); })) {
      return std::unexpected(fmt::format("Folder {}: that folder is there twice.", n));
    }
    earlier.push_back(std::move(folder->path));
  }
  return {};
}

std::vector<tools::ToolDef> tools_for(const Json& config) {
  const std::vector<Folder> folders = folders_of(config);
  std::vector<tools::ToolDef> defs;
  if (folders.empty()) return defs;
  std::string listing = "The person's folders on this computer:";
  bool writable = false;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const Folder& f = folders[i];
    writable = writable || f.write;
    listing += fmt::format("\n{}. {} ({}){}", i + 1, f.path, f.write ? "read and write" : "read only",
                           f.description.empty() ? std::string() : " \u2014 " + f.description);
  }
  const std::size_t count = folders.size();
  const Json folder = numbered(count, "Which folder, by its number in the list.");
  const Json path =
      typed("string", "The path inside that folder, like reports/2026/q3.pdf (\"\" or omitted: the folder itself).");
  const auto def = [&](std::string_view name, std::string_view about, Json input) {
    defs.push_back(
        tools::ToolDef{std::string(name), "folder", fmt::format("{}\n\n{}", about, listing), std::move(input)});
  };

  Json find_props = Json::object();
  find_props["query"] = typed("string", "Words in the file's name, or a pattern with * (like *.xlsx).");
  find_props["folder"] = numbered(count, "Only this folder; all of them if omitted.");
  def("folder_find", kFindAbout, schema(std::move(find_props), {"query"}));

  Json list_props = Json::object();
  list_props["folder"] = folder;
  list_props["path"] = path;
  def("folder_list", kListAbout, schema(std::move(list_props), {"folder"}));

  Json read_props = Json::object();
  read_props["folder"] = folder;
  read_props["path"] = path;
  read_props["sheet"] = typed("string", "Excel: only this sheet.");
  def("folder_read", kReadAbout, schema(std::move(read_props), {"folder", "path"}));

  if (writable) {
    Json write_props = Json::object();
    write_props["folder"] = folder;
    write_props["path"] = path;
    write_props["content"] = typed("string", "The file's whole text.");
    def("folder_write", kWriteAbout, schema(std::move(write_props), {"folder", "path", "content"}));
  }
  return defs;
}

bool find(const Json& config, std::string_view name) {
  if (name != "folder_find" && name != "folder_list" && name != "folder_read" && name != "folder_write") return false;
  return !folders_of(config).empty();
}

Outcome call(const Json& config, std::string_view name, const Json& arguments, const process::Stop* stop,
             bool documents_later) {
  for (const auto& [key, what] : {std::pair{"path", "path"}, std::pair{"query", "pattern"}}) {
    if (auto refused = text::nul_in_path(json::string_at(arguments, key).value_or(""), what)) {
      return refusal(std::move(*refused));
    }
  }
  const std::vector<Folder> folders = folders_of(config);
  if (name == "folder_find") return search(folders, arguments);
  auto index = folder_number(arguments, folders.size());
  if (!index) return refusal(std::move(index.error()));
  const Folder& folder = folders[*index];
  if (name == "folder_write") return write(folder, arguments);
  if (name == "folder_list") return list(folder, arguments);
  return read(folder, arguments, stop, documents_later);
}

asio::awaitable<Outcome> read_document(Document document, std::chrono::seconds time) {
  // Named first: g++ 12 destroys a temporary inside a co_await twice.
  auto reading = document_text::read_of(std::move(document.file), std::move(document.kind), time);
  auto text = co_await std::move(reading);
  co_return answered_text(std::move(text));
}

std::expected<fs::path, std::string> resolve(const fs::path& folder, std::string_view rel, bool must_exist) {
  auto place = resolve_in(folder.string(), rel, must_exist);
  if (!place) return std::unexpected(std::move(place.error()));
  return (place->granted.root / place->rel).lexically_normal();
}

std::expected<Fd, BeneathError> open_folder_beneath(const fs::path& folder, const fs::path& rel, bool create) {
  const auto failure = [](int error) {
    if (error == ELOOP || error == ENOTDIR) return BeneathError{true, std::string(kOutside)};
    return BeneathError{false, io(std::error_code(error, std::system_category()))};
  };
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(failure(errno == ENOTDIR ? EIO : errno));
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.has_root_directory()) return std::unexpected(BeneathError{true, std::string(kNotInside)});
    if (create && ::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(failure(errno));
    }
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(failure(errno));
    dir = std::move(next);
  }
  return dir;
}

std::string arg(const Json& arguments) { return json::string_at(arguments, "sheet").value_or(""); }

std::string io(std::error_code error) { return fmt::format("{} (os error {})", error.message(), error.value()); }

bool is_folder_result(const Json& message) {
  return message.is_object() && is_text(message, "role", "tool") &&
         (is_text(message, "name", "folder_read") || is_text(message, "name", "folder_find") ||
          is_text(message, "name", "folder_list"));
}

bool is_folder_write(const Json& call) {
  if (!call.is_object() || !is_text(call, "name", "folder_write")) return false;
  const Json* arguments = json::find(call, "arguments");
  return arguments != nullptr && arguments->is_object();
}

Json kept_local(Json document) {
  if (!document.is_object()) return document;
  auto messages = document.find("messages");
  if (messages == document.end() || !messages->is_array()) return document;
  for (auto& message : *messages) {
    if (is_folder_result(message)) message["content"] = kKeptLocalText;
    if (!message.is_object()) continue;
    auto calls = message.find("tool_calls");
    if (calls == message.end() || !calls->is_array()) continue;
    for (auto& call : *calls) {
      if (is_folder_write(call)) call["arguments"]["content"] = kKeptLocalText;
    }
  }
  return document;
}

namespace {

// The local content for a tool message the cloud copy holds with the kept-local sentence: the local
// message's at the same place when it is the same tool result.
void restore_result(Json& cloud, const Json& local) {
  if (!is_folder_result(cloud) || !is_text(cloud, "content", kKeptLocalText)) return;
  if (!is_folder_result(local)) return;
  if (json::find(cloud, "name") == nullptr || *json::find(cloud, "name") != *json::find(local, "name")) return;
  const Json* cloud_id = json::find(cloud, "tool_call_id");
  const Json* local_id = json::find(local, "tool_call_id");
  if ((cloud_id == nullptr) != (local_id == nullptr) || (cloud_id != nullptr && *cloud_id != *local_id)) return;
  if (const Json* content = json::find(local, "content")) cloud["content"] = *content;
}

void restore_writes(Json& cloud, const Json& local) {
  auto calls = cloud.find("tool_calls");
  const Json* local_calls = json::find(local, "tool_calls");
  if (calls == cloud.end() || !calls->is_array() || local_calls == nullptr || !local_calls->is_array()) return;
  for (std::size_t i = 0; i < calls->size(); ++i) {
    Json& call = (*calls)[i];
    if (!is_folder_write(call) || !is_text(call["arguments"], "content", kKeptLocalText)) continue;
    // The local call with the same id, else the one at the same place when neither has an id.
    const Json* match = nullptr;
    const Json* id = json::find(call, "id");
    for (std::size_t j = 0; j < local_calls->size() && match == nullptr; ++j) {
      const Json& candidate = (*local_calls)[j];
      const Json* candidate_id = json::find(candidate, "id");
      const bool same =
          id != nullptr ? candidate_id != nullptr && *candidate_id == *id : candidate_id == nullptr && j == i;
      if (same && is_folder_write(candidate)) match = &candidate;
    }
    if (match == nullptr) continue;
    if (const Json* content = json::find((*match)["arguments"], "content")) call["arguments"]["content"] = *content;
  }
}

}  // namespace

void restore_kept_local(Json& cloud_message, const Json& local_message) {
  restore_result(cloud_message, local_message);
  restore_writes(cloud_message, local_message);
}

}  // namespace quorvia::folders
