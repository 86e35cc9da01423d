// Zip members read within bounds, and the XML helpers of the formats stored in zip archives.
#include <fmt/format.h>
#include <zip.h>

#include <array>
#include <pugixml.hpp>

#include "backend/folders/document_text_parts.hpp"

namespace quorvia::document_text::detail {
namespace {

namespace fs = std::filesystem;

// Closes a member when its owner goes; shared by the unique owner in `open_member` and the shared
// one in `member_source`.
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string too_large(const std::string& name, std::size_t limit) {
  return fmt::format("{} unpacks to more than {}", name, megabytes(limit));
}

// The member named exactly `name`, opened for reading. A member that says it unpacks to more than `limit`
// bytes is refused before anything is inflated.
std::expected<std::unique_ptr<zip_file_t, ZipFileClose>, std::string> open_member(zip_t* archive,
                                                                                  const std::string& name,
                                                                                  std::size_t limit) {
  // Flags of 0 ask for an exact, case-sensitive match on the whole path in the archive.
  const zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
  if (index < 0) return std::unexpected(fmt::format("the archive has no member {}", name));
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The size here is only what the archive states, and a member without a valid one passes on, so
  // `member_source` counts the real bytes as well. A member of exactly `limit` bytes is accepted.
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0 &&
      stat.size > limit) {
    return std::unexpected(too_large(name, limit));
  }
  // Opened by the index just checked, so the size test and the reading concern the same entry.
  std::unique_ptr<zip_file_t, ZipFileClose> member(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!member) return std::unexpected(fmt::format("{}: {}", name, zip_strerror(archive)));
  return member;
}

// Resolves a relationship target against the folder `xl/`, for looking a member up by its name.
std::string part_name(std::string_view target) {
  // "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml", "/xl/styles.xml" gives
  // "xl/styles.xml" and "../docProps/app.xml" gives "docProps/app.xml". The segments are views
  // into `target`, joined into a new string at the end.
  std::vector<std::string_view> segments;
  std::string_view rest = target;
  if (rest.starts_with('/')) {
    rest.remove_prefix(1);
  } else {
    segments.push_back("xl");
  }
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "..") {
      // A ".." at the top of the archive is dropped, so "../../a.xml" gives "a.xml".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  std::string name;
  for (const std::string_view segment : segments) {
    if (!name.empty()) name += '/';
    name += segment;
  }
  return name;
}

}  // namespace

// Frees the archive without writing anything back. Members read from it need it open, so it must
// outlive the sources made from it.
void ZipDiscard::operator()(zip_t* archive) const { zip_discard(archive); }

std::expected<Zip, std::string> open_zip(const fs::path& file) {
  int code = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    // With no archive to ask, the message is built from the code alone. It is copied into `text`
    // before `zip_error_fini` releases the error's own storage.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  return Zip(archive);
}

bool has_member(zip_t* archive, const std::string& name) { return zip_name_locate(archive, name.c_str(), 0) >= 0; }

std::expected<xml_stream::Source, std::string> member_source(zip_t* archive, const std::string& name, std::size_t limit,
                                                             const Budget& budget) {
  auto opened = open_member(archive, name, limit);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Shared ownership lets the closure below be copied. Copies would read on from one position in
  // the member, but each would keep its own `total`.
  std::shared_ptr<zip_file_t> member(opened->release(), ZipFileClose{});
  // `budget` is held by reference and must outlive the returned source.
  return [member, name, limit, &budget, total = std::size_t{0}](
             char* into, std::size_t room) mutable -> std::expected<std::size_t, std::string> {
    // Asked before each chunk, so a spent budget stops the reading between chunks.
    if (budget.spent()) return std::unexpected(std::string(kSpent));
    const zip_int64_t got = zip_fread(member.get(), into, room);
    if (got < 0) return std::unexpected(fmt::format("{}: {}", name, zip_file_strerror(member.get())));
    total += static_cast<std::size_t>(got);
    // Catches a member that unpacks to more than it states: with a limit of 100, chunks of 64 and
    // 64 make 128 and the second is refused.
    if (total > limit) return std::unexpected(too_large(name, limit));
    return static_cast<std::size_t>(got);
  };
}

std::expected<std::string, std::string> read_member(zip_t* archive, const std::string& name, const Budget& budget,
                                                    std::size_t limit) {
  auto source = member_source(archive, name, limit, budget);
  if (!source) return std::unexpected(std::move(source.error()));
  std::string bytes;
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    auto got = (*source)(buffer.data(), buffer.size());
    if (!got) return std::unexpected(std::move(got.error()));
    // Zero bytes mark the end of the member, so an empty member gives an empty string, not an
    // error. A chunk that passes the limit has failed above and is never appended.
    if (*got == 0) break;
    bytes.append(buffer.data(), *got);
  }
  return bytes;
}

// "w:p" gives "p", and a name without a prefix comes back whole. The namespace behind the prefix
// is not looked at.
std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// First match among the direct children. Without one the node is null, and its `children()` is an
// empty range, so callers may chain without a test.
pugi::xml_node child(pugi::xml_node node, std::string_view local) {
  for (pugi::xml_node item : node.children()) {
    if (local_name(item.name()) == local) return item;
  }
  return {};
}

std::expected<std::unique_ptr<pugi::xml_document>, std::string> parse_xml(const std::string& bytes,
                                                                          std::string_view member) {
  // On the heap, so nodes taken from the document stay valid when its owner is moved.
  auto document = std::make_unique<pugi::xml_document>();
  const pugi::xml_parse_result parsed =
      document->load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) {
    return std::unexpected(fmt::format("{}: {} at byte {}", member, parsed.description(), parsed.offset));
  }
  return document;
}

std::expected<Relationships, std::string> relationships(zip_t* archive, const std::string& member, std::string shared,
                                                        const Budget& budget) {
  auto bytes = read_member(archive, member, budget, kMaxXmlPart);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto document = parse_xml(*bytes, member);
  if (!document) return std::unexpected(std::move(document.error()));
  // `shared` comes in as the fallback name and stays unless a relationship below names the shared
  // strings.
  Relationships rels{{}, std::move(shared)};
  for (pugi::xml_node rel : child(**document, "Relationships").children()) {
    if (local_name(rel.name()) != "Relationship") continue;
    std::string target = part_name(rel.attribute("Target").value());
    // Only the end of the type is compared, so the URI before it may vary. The name is copied here
    // because the next line moves `target` away.
    if (std::string_view(rel.attribute("Type").value()).ends_with("/sharedStrings")) rels.shared = target;
    rels.targets[rel.attribute("Id").value()] = std::move(target);
  }
  return rels;
}

}  // namespace quorvia::document_text::detail
