// Tar streams of the container file tools and the Engine's path stat (libarchive stays in this file).
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "backend/common/base64.hpp"
#include "backend/common/json.hpp"
#include "backend/common/text.hpp"
#include "backend/docker/docker.hpp"

namespace quorvia::docker {
namespace {

// Deleter that lets the many early returns below release the libarchive handle; freeing a reader
// also closes it.
struct ReadClose {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
struct WriteClose {
  void operator()(archive* a) const noexcept { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};
using Reader = std::unique_ptr<archive, ReadClose>;

// A reader over `bytes`, or nothing when the stream cannot even be opened.
Reader open_reader(std::string_view bytes) {
  // The reader works on the caller's memory without copying it, so `bytes` must outlive it. Only
  // the tar format is enabled and no decompression filter, so a compressed stream is not unpacked.
  Reader reader{archive_read_new()};
  if (!reader) return nullptr;
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return nullptr;
  return reader;
}

std::string error_text(archive* a) {
  // libarchive may have no message set, and callers pass null when no reader could be opened; both
  // get the fixed text. The message belongs to the archive, so it is copied into a string before
  // the reader is freed.
  const char* text = a != nullptr ? archive_error_string(a) : nullptr;
  return text != nullptr ? text : "the archive could not be read";
}

// The entry's path as bytes: the raw header bytes when the reader keeps them, else its UTF-8 form (a PAX
// name that the process's locale cannot spell).
const char* path_of(archive_entry* entry) {
  if (const char* raw = archive_entry_pathname(entry)) return raw;
  return archive_entry_pathname_utf8(entry);
}

// A path's components as a POSIX path reads: repeated and trailing slashes ignored, "." dropped except at
// the start, ".." kept, a leading "/" a component of its own.
std::vector<std::string_view> components(std::string_view path) {
  // The number of components is what tar_children compares, so different spellings of one path
  // must count alike: "/a//b/" gives "/", "a", "b", and "./a/./b" gives ".", "a", "b". The parts
  // are views into `path`.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  bool first = true;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty()) continue;
    // A leading "." stays because it stands for the listed folder itself: "./" then counts 1 and
    // "./x" counts 2. After a leading "/" the output is no longer empty, so in "/./a" the dot is
    // dropped.
    if (part == "." && !(first && out.empty())) {
      first = false;
      continue;
    }
    first = false;
    out.push_back(part);
  }
  return out;
}

// A read of the next header that produced an entry: libarchive's warnings still give one.
bool read_ok(int status) { return status == ARCHIVE_OK || status == ARCHIVE_WARN; }

EntryType type_of(archive_entry* entry) {
  // Must come before the file type: a hard link can be marked as a regular file although its bytes
  // belong to another entry. Otherwise untar_file could take it for the file and return no
  // content.
  if (archive_entry_hardlink(entry) != nullptr) return EntryType::other;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return EntryType::file;
    case AE_IFDIR:
      return EntryType::directory;
    case AE_IFLNK:
      return EntryType::symlink;
    default:
      return EntryType::other;
  }
}

std::string_view type_text(EntryType type) {
  switch (type) {
    case EntryType::file:
      return "file";
    case EntryType::directory:
      return "directory";
    case EntryType::symlink:
      return "symlink";
    case EntryType::other:
      break;
  }
  return "other";
}

}  // namespace

std::optional<Json> path_stat(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  // Trimmed first because the strict decoder takes no surrounding blanks.
  auto decoded = base64::decode(text::trim(*header));
  if (!decoded) return std::nullopt;
  return json::parse(*decoded);
}

Listing tar_children(std::string_view bytes, std::size_t limit) {
  Listing listing;
  if (bytes.empty()) return listing;  // no entries at all: the stream simply ends
  Reader reader = open_reader(bytes);
  if (!reader) {
    listing.incomplete = true;
    return listing;
  }
  // Component count of the first entry, the listed folder. A direct child has exactly one more:
  // with "etc/" the base is 1, so "etc/hosts" (2) is kept and "etc/ssl/cert.pem" (3) is skipped.
  // Only depth is compared, not the parent's name, which relies on the stream holding a single
  // tree.
  std::optional<std::size_t> base;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return listing;
    // Any status worse than a warning ends the walk, and the children gathered so far are still
    // returned.
    if (!read_ok(status)) {
      listing.incomplete = true;
      return listing;
    }
    const char* path = path_of(entry);
    // An entry with no readable path is passed over before it could be taken as the base.
    if (path == nullptr) continue;
    const auto parts = components(path);
    if (!base) {
      base = parts.size();
      continue;
    }
    if (parts.size() != *base + 1) continue;
    // Tested only once another direct child has turned up, so a folder with exactly `limit`
    // children is complete and deeper entries do not count toward the limit.
    if (listing.entries.size() >= limit) {
      listing.incomplete = true;
      return listing;
    }
    // The name is copied here because `parts` views memory of the entry, which libarchive reuses
    // at the next header.
    ListEntry item{.name = text::to_valid_utf8(std::string(parts.back())), .type = type_of(entry)};
    if (item.type == EntryType::file && archive_entry_size_is_set(entry) != 0) {
      // A negative size is raised to 0 before the cast, which would otherwise make it enormous.
      item.size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    }
    if (item.type == EntryType::symlink) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr) target = archive_entry_symlink_utf8(entry);
      if (target != nullptr) item.target = text::to_valid_utf8(target);
    }
    listing.entries.push_back(std::move(item));
  }
}

Json entry_json(const ListEntry& entry) {
  Json out = Json::object();
  out["name"] = entry.name;
  out["type"] = type_text(entry.type);
  if (entry.type == EntryType::file) out["size"] = entry.size;
  if (entry.type == EntryType::symlink) out["target"] = entry.target;
  return out;
}

std::expected<std::string, std::string> untar_file(std::string_view bytes, std::size_t limit) {
  const auto too_big = [limit](std::uint64_t size) {
    return std::unexpected(
        fmt::format("the file in the archive is {} bytes; files up to {} bytes can be read", size, limit));
  };
  Reader reader = open_reader(bytes);
  if (!reader) return std::unexpected(error_text(nullptr));
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    // Reached when the stream held only folders, links and the like, each skipped below.
    if (status == ARCHIVE_EOF) return std::unexpected("the archive held no file");
    if (!read_ok(status)) return std::unexpected(error_text(reader.get()));
    // Data of a skipped entry need not be read: asking for the next header moves past it.
    if (type_of(entry) != EntryType::file) continue;
    std::string content;
    // The declared size is the sender's word: it is held to the limit, and the reservation never exceeds
    // what the stream in hand could hold.
    if (archive_entry_size_is_set(entry) != 0) {
      const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
      if (declared > limit) return too_big(declared);
      content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, bytes.size())));
    }
    char piece[64 * 1024];
    for (;;) {
      const la_ssize_t n = archive_read_data(reader.get(), piece, sizeof piece);
      if (n < 0) return std::unexpected(error_text(reader.get()));
      if (n == 0) return content;
      const auto got = static_cast<std::size_t>(n);
      // Checked again on the real data, since a header may give no size and libarchive fills the
      // holes of a sparse file with zeros. Testing before the append keeps `content` within the
      // limit; the size reported is the count reached so far, not necessarily the whole file's.
      if (content.size() + got > limit) return too_big(content.size() + got);
      content.append(piece, got);
    }
  }
}

std::expected<FileMode, std::string> first_mode(std::string_view bytes) {
  Reader reader = open_reader(bytes);
  if (!reader) return std::unexpected(error_text(nullptr));
  archive_entry* entry = nullptr;
  const int status = archive_read_next_header(reader.get(), &entry);
  if (status == ARCHIVE_EOF) return std::unexpected("the archive held no entry");
  if (!read_ok(status)) return std::unexpected(error_text(reader.get()));
  // The mask drops file type bits: 0100644 becomes 0644. Negative owner or group ids are taken as
  // 0. The result can be given to tar_one to write a file with the same mode and owner.
  return FileMode{.perm = static_cast<std::uint32_t>(archive_entry_perm(entry)) & 07777,
                  .uid = std::max<la_int64_t>(archive_entry_uid(entry), 0),
                  .gid = std::max<la_int64_t>(archive_entry_gid(entry), 0)};
}

std::string tar_one(std::string_view name, std::string_view content, std::uint64_t mtime, FileMode mode) {
  // Declared before the writer, which holds a pointer to it, so it is destroyed after the writer.
  // It is returned empty when libarchive cannot allocate its objects.
  std::string out;
  std::unique_ptr<archive, WriteClose> writer{archive_write_new()};
  std::unique_ptr<archive_entry, EntryFree> entry{archive_entry_new()};
  if (!writer || !entry) return out;
  archive_write_set_format_gnutar(writer.get());
  // Unblocked: the stream ends right after its two zero blocks instead of being padded to 10 KiB.
  archive_write_set_bytes_per_block(writer.get(), 0);
  // The lambda captures nothing, as it must convert to a plain C callback; the string arrives
  // through `sink`. Returning the full size tells libarchive that every byte was taken.
  auto append = [](archive*, void* sink, const void* data, size_t size) -> la_ssize_t {
    static_cast<std::string*>(sink)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  archive_write_open2(writer.get(), &out, nullptr, append, nullptr, nullptr);
  // The view need not end in a NUL byte, so a temporary string supplies one; libarchive copies the
  // name before the temporary goes away.
  archive_entry_copy_pathname(entry.get(), std::string(name).c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), static_cast<mode_t>(mode.perm & 07777));
  // The size goes into the header ahead of the data, so it must be set before the header is
  // written and match the bytes that follow.
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
  archive_entry_set_mtime(entry.get(), static_cast<time_t>(mtime), 0);
  archive_entry_set_uid(entry.get(), mode.uid);
  archive_entry_set_gid(entry.get(), mode.gid);
  archive_write_header(writer.get(), entry.get());
  archive_write_data(writer.get(), content.data(), content.size());
  // Closing writes the end blocks, so it has to happen before `out` is returned. With a short
  // name, 5 bytes of content give 512 for the header, 512 for the padded data and 1024 of zeros:
  // 2048 in all.
  archive_write_close(writer.get());
  return out;
}

}  // namespace quorvia::docker
