#include "backend/folders/document_text.hpp"

#include <fmt/format.h>
#include <freexl.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <system_error>
#include <vector>

#include "backend/common/text.hpp"

namespace quorvia::document_text {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSheetRowLimit = 1048576;  // the largest sheet any of these formats holds
constexpr std::uint64_t kSheetColumnLimit = 16384;
constexpr int kMaxNesting = 32;
constexpr std::size_t kCellCost =
    128;  // what keeping one cell costs besides its text  // nested text spans followed in a spreadsheet cell

std::unexpected<std::string> word_failure(std::string_view reason) {
  return std::unexpected(fmt::format("This Word file could not be read: {}", reason));
}

std::unexpected<std::string> workbook_failure(std::string_view reason) {
  return std::unexpected(fmt::format("This spreadsheet could not be read: {}", reason));
}

std::string megabytes(std::size_t bytes) { return fmt::format("{} MB", bytes / (1024 * 1024)); }

// ------------------------------------------------------------------------------------------------ zip

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Zip = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::expected<Zip, std::string> open_zip(const fs::path& file) {
  int code = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  return Zip(archive);
}

bool has_member(zip_t* archive, const std::string& name) { return zip_name_locate(archive, name.c_str(), 0) >= 0; }

// The member named exactly `name`, unpacked into memory. The size the archive claims is not trusted: reading
// stops with a failure once more than `limit` bytes came out.
std::expected<std::string, std::string> read_member(zip_t* archive, const std::string& name,
                                                    std::size_t limit = kMaxMember) {
  const zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
  if (index < 0) return std::unexpected(fmt::format("the archive has no member {}", name));
  std::unique_ptr<zip_file_t, ZipFileClose> member(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!member) return std::unexpected(fmt::format("{}: {}", name, zip_strerror(archive)));
  std::string bytes;
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    const zip_int64_t got = zip_fread(member.get(), buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(fmt::format("{}: {}", name, zip_file_strerror(member.get())));
    if (got == 0) break;
    if (bytes.size() + static_cast<std::size_t>(got) > limit) {
      return std::unexpected(fmt::format("{} unpacks to more than {}", name, megabytes(limit)));
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

// ------------------------------------------------------------------------------------------------ Word

// The character a reference between '&' and ';' stands for; nullopt for an entity this reader does not know,
// which adds nothing. Fails on a character reference that names no XML character.
std::expected<std::optional<char32_t>, std::string> entity(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  if (!name.starts_with('#')) {
    if (name.empty()) return std::unexpected(std::string("empty entity reference"));
    return std::nullopt;
  }
  name.remove_prefix(1);
  int base = 10;
  if (name.starts_with('x')) {
    base = 16;
    name.remove_prefix(1);
  }
  std::uint32_t code = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), code, base);
  const bool character = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size() || !character) {
    return std::unexpected(std::string("invalid character reference"));
  }
  return static_cast<char32_t>(code);
}

bool name_end(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/'; }

// Walks the XML of a Word document as a stream of tags and text and keeps the text of its `w:t` runs.
// Empty tags and start tags are told apart, as the document's own markup says them.
std::expected<std::string, std::string> word_text(std::string_view xml) {
  std::string out;
  bool in_run = false;  // inside w:t
  int runs = 0;         // open w:r elements: a tab element elsewhere is a tab stop, not text
  bool had_root = false;
  std::vector<std::string_view> open;
  std::size_t at = 0;
  const auto fail = [&](std::string_view what) { return std::unexpected(fmt::format("{} at byte {}", what, at)); };
  const auto skip_past = [&](std::string_view end_mark) {
    const std::size_t end = xml.find(end_mark, at);
    if (end == std::string_view::npos) return false;
    at = end + end_mark.size();
    return true;
  };

  while (at < xml.size()) {
    if (xml[at] != '<') {
      const std::size_t end = std::min(xml.find('<', at), xml.size());
      while (at < end) {
        const char c = xml[at];
        if (c != '&') {
          if (in_run) out += c;
          ++at;
          continue;
        }
        const std::size_t semi = xml.find(';', at);
        if (semi == std::string_view::npos || semi > end || semi - at > 64)
          return fail("unterminated entity reference");
        auto character = entity(xml.substr(at + 1, semi - at - 1));
        if (!character) return fail(character.error());
        if (in_run && *character) text::append_utf8(**character, out);
        at = semi + 1;
      }
      continue;
    }
    const std::string_view rest = xml.substr(at);
    if (rest.starts_with("<!--")) {
      if (!skip_past("-->")) return fail("unclosed comment");
    } else if (rest.starts_with("<![CDATA[")) {
      if (!skip_past("]]>")) return fail("unclosed CDATA section");
    } else if (rest.starts_with("<?")) {
      if (!skip_past("?>")) return fail("unclosed processing instruction");
    } else if (rest.starts_with("<!")) {
      // A document type: its internal subset in brackets and quoted texts may hold '>'.
      int depth = 0;
      char quote = 0;
      std::size_t i = at + 2;
      for (; i < xml.size(); ++i) {
        const char c = xml[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          ++depth;
        } else if (c == ']') {
          --depth;
        } else if (c == '>' && depth <= 0) {
          break;
        }
      }
      if (i >= xml.size()) return fail("unclosed document type");
      at = i + 1;
    } else if (rest.starts_with("</")) {
      std::size_t end = at + 2;
      while (end < xml.size() && !name_end(xml[end])) ++end;
      const std::string_view name = xml.substr(at + 2, end - at - 2);
      while (end < xml.size() && (xml[end] == ' ' || xml[end] == '\t' || xml[end] == '\r' || xml[end] == '\n')) ++end;
      if (end >= xml.size() || xml[end] != '>') return fail("malformed end tag");
      if (open.empty() || open.back() != name) return fail(fmt::format("mismatched end tag </{}>", name));
      open.pop_back();
      if (name == "w:t") in_run = false;
      if (name == "w:r") --runs;
      if (name == "w:p") out += '\n';
      at = end + 1;
    } else {
      std::size_t end = at + 1;
      while (end < xml.size() && !name_end(xml[end])) ++end;
      const std::string_view name = xml.substr(at + 1, end - at - 1);
      if (name.empty()) return fail("malformed start tag");
      if (open.empty() && had_root) return fail("a second root element");
      char quote = 0;
      for (; end < xml.size(); ++end) {
        const char c = xml[end];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '<') {
          return fail("malformed start tag");
        } else if (c == '>') {
          break;
        }
      }
      if (end >= xml.size()) return fail("unclosed start tag");
      const bool empty = xml[end - 1] == '/';
      had_root = true;
      if (empty) {
        if (name == "w:tab" && runs > 0) out += '\t';
        if (name == "w:br") out += '\n';
      } else {
        open.push_back(name);
        if (name == "w:t") in_run = true;
        if (name == "w:r") ++runs;
      }
      at = end + 1;
    }
  }
  if (!open.empty()) return fail(fmt::format("unclosed element <{}>", open.back()));
  if (!had_root) return fail("no root element");
  return out;
}

// --------------------------------------------------------------------------------------------- sheets

// A cell with text, standing for `repeat` equal cells from column `column` on.
struct Cell {
  std::uint64_t column = 0;
  std::uint64_t repeat = 1;
  std::string text;
};
// `repeat` equal rows from row `row` on; their cells in column order, never overlapping.
struct Row {
  std::uint64_t row = 0;
  std::uint64_t repeat = 1;
  std::vector<Cell> cells;
};

// Gathers a sheet's cells with text, bounded in what it keeps in memory.
class Grid {
 public:
  // Rows in any order; a cell seen twice keeps its first text.
  std::expected<void, std::string> add(std::uint64_t row, std::uint64_t column, std::string text) {
    if (text.empty()) return {};
    if (row >= kSheetRowLimit || column >= kSheetColumnLimit) {
      return std::unexpected(std::string("a cell lies outside the largest possible sheet"));
    }
    if (auto kept = keep(text.size()); !kept) return kept;
    loose_[row].emplace(column, std::move(text));
    return {};
  }

  // A run of rows as ODS writes them, in order and after every row given before.
  std::expected<void, std::string> add_rows(Row row) {
    if (row.cells.empty() || row.row >= kSheetRowLimit) return {};
    row.repeat = std::min(row.repeat, kSheetRowLimit - row.row);
    for (const Cell& cell : row.cells) {
      if (auto kept = keep(cell.text.size()); !kept) return kept;
    }
    rows_.push_back(std::move(row));
    return {};
  }

  std::vector<Row> take() && {
    for (auto& [row, cells] : loose_) {
      Row line{row, 1, {}};
      for (auto& [column, text] : cells) line.cells.push_back(Cell{column, 1, std::move(text)});
      rows_.push_back(std::move(line));
    }
    return std::move(rows_);
  }

 private:
  std::expected<void, std::string> keep(std::size_t bytes) {
    kept_ += bytes + kCellCost;
    if (kept_ > kMaxMember) {
      return std::unexpected(fmt::format("the sheet holds more than {} of cell text", megabytes(kMaxMember)));
    }
    return {};
  }

  std::size_t kept_ = 0;
  std::map<std::uint64_t, std::map<std::uint64_t, std::string>> loose_;
  std::vector<Row> rows_;
};

// Appends one sheet's rows: the rectangle of its cells with text, at most `max_rows` of its rows.
std::expected<void, std::string> render(const std::vector<Row>& rows, std::size_t max_rows, std::string& out) {
  if (rows.empty()) return {};
  const std::uint64_t first_row = rows.front().row;
  const std::uint64_t last_row = rows.back().row + rows.back().repeat - 1;
  std::uint64_t first_column = kSheetColumnLimit;
  std::uint64_t last_column = 0;
  for (const Row& row : rows) {
    first_column = std::min(first_column, row.cells.front().column);
    last_column = std::max(last_column, row.cells.back().column + row.cells.back().repeat - 1);
  }
  const std::uint64_t width = last_column - first_column + 1;
  const std::string empty_line = std::string(width - 1, '\t') + '\n';
  const auto line_of = [&](const Row& row) {
    std::string line;
    std::uint64_t tabs = 0;
    for (const Cell& cell : row.cells) {
      for (std::uint64_t column = cell.column; column < cell.column + cell.repeat; ++column) {
        const std::uint64_t before = column - first_column;
        line.append(before - tabs, '\t');
        tabs = before;
        line += cell.text;
        if (line.size() > kMaxText) return line;
      }
    }
    line.append(width - 1 - tabs, '\t');
    line += '\n';
    return line;
  };
  const auto too_long = [&] { return std::unexpected(fmt::format("its text is larger than {}", megabytes(kMaxText))); };

  const std::uint64_t total = last_row - first_row + 1;
  const std::uint64_t shown = std::min<std::uint64_t>(total, max_rows);
  std::uint64_t row_number = first_row;
  for (const Row& row : rows) {
    if (row_number >= first_row + shown) break;
    for (; row_number < row.row && row_number < first_row + shown; ++row_number) {
      out += empty_line;
      if (out.size() > kMaxText) return too_long();
    }
    if (row_number >= first_row + shown) break;
    const std::string line = line_of(row);
    for (; row_number < row.row + row.repeat && row_number < first_row + shown; ++row_number) {
      out += line;
      if (out.size() > kMaxText) return too_long();
    }
  }
  if (total > shown) out += fmt::format("\u2026[{} more rows]\n", total - shown);
  return {};
}

// A number as text: whole numbers as integers, others in decimal, never an exponent. The digits are the
// shortest that read back as the same double, padded with zeros to the decimal point (6.02214076E+23 gives
// 602214076000000000000000, not the exact binary value 602214075999999987023872).
std::string number_text(double value) {
  std::array<char, 64> buffer{};
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view shortest(buffer.data(), written.ptr);
  const std::size_t e = shortest.find('e');
  std::string_view mantissa = shortest.substr(0, e);
  int exponent = 0;
  std::from_chars(shortest.data() + e + (shortest[e + 1] == '+' ? 2 : 1), shortest.data() + shortest.size(), exponent);
  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The value is 0.digits times 10^(exponent + 1).
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += std::string_view(digits).substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += std::string_view(digits).substr(static_cast<std::size_t>(point));
  }
  return out == "-0" ? "0" : out;
}

// A number stored as text in the file, written as `number_text` writes it; the text as it is when it is not
// a finite number.
std::string number_text(std::string_view stored) {
  double value = 0;
  const auto [end, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), value);
  if (ec != std::errc() || end != stored.data() + stored.size() || !std::isfinite(value)) return std::string(stored);
  return number_text(value);
}

class Workbook {
 public:
  virtual ~Workbook() = default;
  [[nodiscard]] const std::vector<std::string>& names() const { return names_; }
  // The cells of the sheet at `index` of names().
  [[nodiscard]] virtual std::expected<std::vector<Row>, std::string> sheet(std::size_t index) = 0;

 protected:
  std::vector<std::string> names_;
};
using Opened = std::expected<std::unique_ptr<Workbook>, std::string>;

std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node node, std::string_view local) {
  for (pugi::xml_node item : node.children()) {
    if (local_name(item.name()) == local) return item;
  }
  return {};
}

std::expected<std::unique_ptr<pugi::xml_document>, std::string> parse_xml(const std::string& bytes,
                                                                          std::string_view member) {
  auto document = std::make_unique<pugi::xml_document>();
  const pugi::xml_parse_result parsed =
      document->load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) {
    return std::unexpected(fmt::format("{}: {} at byte {}", member, parsed.description(), parsed.offset));
  }
  return document;
}

// ------------------------------------------------------------------------------------------------ xlsx

// The text of a shared or inline string: its `t` and the `t` of its runs, phonetic hints left out.
std::string string_item(pugi::xml_node item) {
  std::string text;
  for (pugi::xml_node part : item.children()) {
    const std::string_view name = local_name(part.name());
    if (name == "t") {
      text += part.text().get();
    } else if (name == "r") {
      text += child(part, "t").text().get();
    }
  }
  return text;
}

// "B12" as a zero-based row and column.
std::optional<std::pair<std::uint64_t, std::uint64_t>> cell_reference(std::string_view reference) {
  std::uint64_t column = 0;
  std::size_t i = 0;
  for (; i < reference.size() && reference[i] >= 'A' && reference[i] <= 'Z' && i < 4; ++i) {
    column = column * 26 + static_cast<std::uint64_t>(reference[i] - 'A' + 1);
  }
  std::uint64_t row = 0;
  const auto [end, ec] = std::from_chars(reference.data() + i, reference.data() + reference.size(), row);
  if (i == 0 || ec != std::errc() || end != reference.data() + reference.size() || row == 0) return std::nullopt;
  return std::pair{row - 1, column - 1};
}

// Resolves a relationship target against the folder `xl/`, for looking a member up by its name.
std::string part_name(std::string_view target) {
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

// The members a workbook's relationships name by id, and its shared strings member (`shared` when none is named).
struct Relationships {
  std::map<std::string, std::string, std::less<>> targets;
  std::string shared;
};

std::expected<Relationships, std::string> relationships(zip_t* archive, const std::string& member, std::string shared) {
  auto bytes = read_member(archive, member, kMaxXmlPart);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto document = parse_xml(*bytes, member);
  if (!document) return std::unexpected(std::move(document.error()));
  Relationships rels{{}, std::move(shared)};
  for (pugi::xml_node rel : child(**document, "Relationships").children()) {
    if (local_name(rel.name()) != "Relationship") continue;
    std::string target = part_name(rel.attribute("Target").value());
    if (std::string_view(rel.attribute("Type").value()).ends_with("/sharedStrings")) rels.shared = target;
    rels.targets[rel.attribute("Id").value()] = std::move(target);
  }
  return rels;
}

class Xlsx final : public Workbook {
 public:
  static Opened open(const fs::path& file) {
    auto archive = open_zip(file);
    if (!archive) return std::unexpected(std::move(archive.error()));
    auto book = std::make_unique<Xlsx>();
    book->zip_ = std::move(*archive);
    auto workbook_bytes = read_member(book->zip_.get(), "xl/workbook.xml", kMaxXmlPart);
    if (!workbook_bytes) return std::unexpected(std::move(workbook_bytes.error()));
    auto workbook = parse_xml(*workbook_bytes, "xl/workbook.xml");
    if (!workbook) return std::unexpected(std::move(workbook.error()));
    auto rels = relationships(book->zip_.get(), "xl/_rels/workbook.xml.rels", "xl/sharedStrings.xml");
    if (!rels) return std::unexpected(std::move(rels.error()));
    auto& [targets, shared_part] = *rels;
    for (pugi::xml_node sheet : child(child(**workbook, "workbook"), "sheets").children()) {
      if (local_name(sheet.name()) != "sheet") continue;
      std::string id;
      for (pugi::xml_attribute attribute : sheet.attributes()) {
        const std::string_view name = attribute.name();
        if (name != "id" && local_name(name) == "id") id = attribute.value();
      }
      const auto target = targets.find(id);
      book->names_.emplace_back(sheet.attribute("name").value());
      book->parts_.push_back(target == targets.end() ? std::string() : target->second);
    }
    if (has_member(book->zip_.get(), shared_part)) {
      auto shared_bytes = read_member(book->zip_.get(), shared_part, kMaxXmlPart);
      if (!shared_bytes) return std::unexpected(std::move(shared_bytes.error()));
      auto shared = parse_xml(*shared_bytes, shared_part);
      if (!shared) return std::unexpected(std::move(shared.error()));
      for (pugi::xml_node item : child(**shared, "sst").children()) {
        if (local_name(item.name()) == "si") book->shared_.push_back(string_item(item));
      }
    }
    return book;
  }

  std::expected<std::vector<Row>, std::string> sheet(std::size_t index) override {
    if (parts_[index].empty()) return std::unexpected(std::string("the workbook does not say where it is stored"));
    auto bytes = read_member(zip_.get(), parts_[index], kMaxXmlPart);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto document = parse_xml(*bytes, parts_[index]);
    if (!document) return std::unexpected(std::move(document.error()));
    bytes->clear();
    bytes->shrink_to_fit();

    Grid grid;
    std::uint64_t row_number = 0;
    bool first_row = true;
    for (pugi::xml_node row : child(child(**document, "worksheet"), "sheetData").children()) {
      if (local_name(row.name()) != "row") continue;
      const std::uint64_t given = row.attribute("r").as_ullong(0);
      row_number = given > 0 ? given - 1 : (first_row ? 0 : row_number + 1);
      first_row = false;
      std::uint64_t column = 0;
      bool first_cell = true;
      for (pugi::xml_node cell : row.children()) {
        if (local_name(cell.name()) != "c") continue;
        std::uint64_t cell_row = row_number;
        if (const char* reference = cell.attribute("r").value(); *reference != '\0') {
          const auto place = cell_reference(reference);
          if (!place) return std::unexpected(fmt::format("bad cell reference {}", reference));
          cell_row = place->first;
          column = place->second;
        } else if (!first_cell) {
          ++column;
        }
        first_cell = false;
        auto text = cell_text(cell);
        if (!text) return std::unexpected(std::move(text.error()));
        if (auto added = grid.add(cell_row, column, std::move(*text)); !added) return std::unexpected(added.error());
      }
    }
    return std::move(grid).take();
  }

 private:
  std::expected<std::string, std::string> cell_text(pugi::xml_node cell) const {
    const std::string_view type = cell.attribute("t").value();
    const std::string_view value = child(cell, "v").text().get();
    if (type == "s") {
      std::size_t index = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
      if (ec != std::errc() || end != value.data() + value.size() || index >= shared_.size()) {
        return std::unexpected(fmt::format("shared string {} does not exist", value));
      }
      return shared_[index];
    }
    if (type == "inlineStr") return string_item(child(cell, "is"));
    if (type == "b")
      return value == "1" ? std::string("true") : value == "0" ? std::string("false") : std::string(value);
    if (type == "str" || type == "e" || type == "d") return std::string(value);
    return value.empty() ? std::string() : number_text(value);
  }

  Zip zip_;
  std::vector<std::string> parts_;  // the member holding each sheet, in the order of names_
  std::vector<std::string> shared_;
};

// ------------------------------------------------------------------------------------------------ xlsb

// The fields of one binary workbook record, read front to back; every read checks what is left.
class Fields {
 public:
  explicit Fields(std::string_view data) : data_(data) {}

  bool skip(std::size_t count) {
    if (count > data_.size() - at_) return false;
    at_ += count;
    return true;
  }
  bool u8(std::uint8_t& value) {
    if (at_ >= data_.size()) return false;
    value = static_cast<std::uint8_t>(data_[at_++]);
    return true;
  }
  bool u32(std::uint32_t& value) {
    if (4 > data_.size() - at_) return false;
    value = 0;
    for (int i = 3; i >= 0; --i)
      value = (value << 8) | static_cast<std::uint8_t>(data_[at_ + static_cast<std::size_t>(i)]);
    at_ += 4;
    return true;
  }
  bool f64(double& value) {
    std::uint32_t low = 0, high = 0;
    if (!u32(low) || !u32(high)) return false;
    const std::uint64_t bits = (static_cast<std::uint64_t>(high) << 32) | low;
    std::memcpy(&value, &bits, sizeof value);
    return true;
  }
  // A count of UTF-16 units and the units; a count of 0xFFFFFFFF is an absent string.
  bool wide(std::string& out) {
    std::uint32_t count = 0;
    if (!u32(count)) return false;
    if (count == 0xFFFFFFFF) return true;
    if (count > (data_.size() - at_) / 2) return false;
    const auto unit = [&](std::size_t i) {
      return static_cast<char16_t>(static_cast<std::uint8_t>(data_[at_ + 2 * i]) |
                                   (static_cast<std::uint8_t>(data_[at_ + 2 * i + 1]) << 8));
    };
    for (std::size_t i = 0; i < count; ++i) {
      const char16_t first = unit(i);
      char32_t c = first;
      if (first >= 0xD800 && first <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
        c = 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
        ++i;
      } else if (first >= 0xD800 && first <= 0xDFFF) {
        c = 0xFFFD;
      }
      text::append_utf8(c, out);
    }
    at_ += 2 * static_cast<std::size_t>(count);
    return true;
  }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

struct Record {
  std::uint32_t type = 0;
  std::string_view data;
};

// Reads a binary workbook part record by record: a type of up to 2 and a size of up to 4 seven-bit groups.
class Records {
 public:
  Records(std::string_view part, std::string_view member) : part_(part), member_(member) {}

  // The next record, nullopt at the end; fails on a record that runs past the end of the part.
  std::expected<std::optional<Record>, std::string> next() {
    if (at_ >= part_.size()) return std::nullopt;
    Record record;
    std::uint32_t size = 0;
    if (!number(2, record.type) || !number(4, size) || size > part_.size() - at_) {
      return std::unexpected(fmt::format("a record runs past the end of {}", member_));
    }
    record.data = part_.substr(at_, size);
    at_ += size;
    return record;
  }

 private:
  bool number(int groups, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < groups; ++i) {
      if (at_ >= part_.size()) return false;
      const auto byte = static_cast<std::uint8_t>(part_[at_++]);
      value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    return true;
  }

  std::string_view part_;
  std::string_view member_;
  std::size_t at_ = 0;
};

std::string error_code_text(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    case 0x2A:
      return "#N/A";
    case 0x2B:
      return "#GETTING_DATA";
    default:
      return fmt::format("#ERR{}", code);
  }
}

// A number stored in 30 bits: a whole number or the top of a double, possibly times 100.
double rk_value(std::uint32_t rk) {
  double value = 0;
  if ((rk & 2) != 0) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 1) != 0 ? value / 100 : value;
}

class Xlsb final : public Workbook {
 public:
  static Opened open(const fs::path& file) {
    auto archive = open_zip(file);
    if (!archive) return std::unexpected(std::move(archive.error()));
    auto book = std::make_unique<Xlsb>();
    book->zip_ = std::move(*archive);
    auto workbook = read_member(book->zip_.get(), "xl/workbook.bin");
    if (!workbook) return std::unexpected(std::move(workbook.error()));
    auto rels = relationships(book->zip_.get(), "xl/_rels/workbook.bin.rels", "xl/sharedStrings.bin");
    if (!rels) return std::unexpected(std::move(rels.error()));
    Records list(*workbook, "xl/workbook.bin");
    while (true) {
      auto next = list.next();
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) break;
      const Record& record = **next;
      if (record.type != kBundleSheet) continue;
      Fields fields(record.data);
      std::string id;
      std::string name;
      if (!fields.skip(8) || !fields.wide(id) || !fields.wide(name)) {
        return std::unexpected(std::string("xl/workbook.bin: a sheet record is cut short"));
      }
      const auto target = rels->targets.find(id);
      book->names_.push_back(std::move(name));
      book->parts_.push_back(target == rels->targets.end() ? std::string() : target->second);
    }
    if (has_member(book->zip_.get(), rels->shared)) {
      auto bytes = read_member(book->zip_.get(), rels->shared);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      Records items(*bytes, rels->shared);
      while (true) {
        auto next = items.next();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) break;
        const Record& record = **next;
        if (record.type != kStringItem) continue;
        Fields fields(record.data);
        std::string text;
        if (!fields.skip(1) || !fields.wide(text)) {
          return std::unexpected(fmt::format("{}: a string record is cut short", rels->shared));
        }
        book->shared_.push_back(std::move(text));
      }
    }
    return book;
  }

  std::expected<std::vector<Row>, std::string> sheet(std::size_t index) override {
    if (parts_[index].empty()) return std::unexpected(std::string("the workbook does not say where it is stored"));
    auto bytes = read_member(zip_.get(), parts_[index]);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    Records list(*bytes, parts_[index]);
    Grid grid;
    bool in_data = false;
    std::uint32_t row = 0;
    while (true) {
      auto next = list.next();
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) break;
      const Record& record = **next;
      if (record.type == kBeginSheetData || record.type == kEndSheetData) {
        in_data = record.type == kBeginSheetData;
        continue;
      }
      if (!in_data || record.type > kFormulaError) continue;
      Fields fields(record.data);
      const auto cut_short = [&] {
        return std::unexpected(fmt::format("{}: a cell record is cut short", parts_[index]));
      };
      if (record.type == kRowHeader) {
        if (!fields.u32(row)) return cut_short();
        continue;
      }
      std::uint32_t column = 0;
      if (!fields.u32(column) || !fields.skip(4)) return cut_short();
      std::string text;
      std::uint8_t byte = 0;
      std::uint32_t word = 0;
      double number = 0;
      switch (record.type) {
        case kCellRk:
          if (!fields.u32(word)) return cut_short();
          text = number_text(rk_value(word));
          break;
        case kCellError:
        case kFormulaError:
          if (!fields.u8(byte)) return cut_short();
          text = error_code_text(byte);
          break;
        case kCellBool:
        case kFormulaBool:
          if (!fields.u8(byte)) return cut_short();
          text = byte != 0 ? "true" : "false";
          break;
        case kCellReal:
        case kFormulaNumber:
          if (!fields.f64(number)) return cut_short();
          text = number_text(number);
          break;
        case kCellString:
        case kFormulaString:
          if (!fields.wide(text)) return cut_short();
          break;
        case kCellShared:
          if (!fields.u32(word)) return cut_short();
          if (word >= shared_.size()) return std::unexpected(fmt::format("shared string {} does not exist", word));
          text = shared_[word];
          break;
        default:
          break;
      }
      if (auto added = grid.add(row, column, std::move(text)); !added) return std::unexpected(added.error());
    }
    return std::move(grid).take();
  }

 private:
  static constexpr std::uint32_t kRowHeader = 0, kCellRk = 2, kCellError = 3, kCellBool = 4, kCellReal = 5,
                                 kCellString = 6, kCellShared = 7, kFormulaString = 8, kFormulaNumber = 9,
                                 kFormulaBool = 10, kFormulaError = 11, kStringItem = 19, kBeginSheetData = 145,
                                 kEndSheetData = 146, kBundleSheet = 156;

  Zip zip_;
  std::vector<std::string> parts_;
  std::vector<std::string> shared_;
};

// ------------------------------------------------------------------------------------------------- ods

void paragraph_text(pugi::xml_node node, std::string& out, int depth) {
  if (depth > kMaxNesting) return;
  for (pugi::xml_node part : node.children()) {
    if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) {
      out += part.value();
      continue;
    }
    const std::string_view name = local_name(part.name());
    if (name == "s") {
      out.append(std::clamp<std::size_t>(part.attribute("text:c").as_uint(1), 1, 1024), ' ');
    } else if (name == "tab") {
      out += '\t';
    } else if (name == "line-break") {
      out += '\n';
    } else if (name != "annotation") {
      paragraph_text(part, out, depth + 1);
    }
  }
}

std::string ods_cell_text(pugi::xml_node cell) {
  const std::string_view type = cell.attribute("office:value-type").value();
  if (type.empty()) return {};
  if (type == "float" || type == "percentage" || type == "currency") {
    return number_text(cell.attribute("office:value").value());
  }
  if (type == "date") return cell.attribute("office:date-value").value();
  if (type == "time") return cell.attribute("office:time-value").value();
  if (type == "boolean") return cell.attribute("office:boolean-value").value();
  std::string text;
  bool any = false;
  for (pugi::xml_node paragraph : cell.children()) {
    if (local_name(paragraph.name()) != "p") continue;
    if (any) text += '\n';
    any = true;
    paragraph_text(paragraph, text, 0);
  }
  if (!any) text = cell.attribute("office:string-value").value();
  return text;
}

std::uint64_t repeated(pugi::xml_node node, const char* attribute) {
  const std::uint64_t count = node.attribute(attribute).as_ullong(1);
  return std::clamp<std::uint64_t>(count, 1, kSheetRowLimit);
}

class Ods final : public Workbook {
 public:
  static Opened open(const fs::path& file) {
    auto archive = open_zip(file);
    if (!archive) return std::unexpected(std::move(archive.error()));
    auto bytes = read_member(archive->get(), "content.xml", kMaxXmlPart);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto document = parse_xml(*bytes, "content.xml");
    if (!document) return std::unexpected(std::move(document.error()));
    auto book = std::make_unique<Ods>();
    book->document_ = std::move(*document);
    const pugi::xml_node spreadsheet = child(child(child(*book->document_, "document-content"), "body"), "spreadsheet");
    if (!spreadsheet) return std::unexpected(std::string("content.xml holds no spreadsheet"));
    for (pugi::xml_node table : spreadsheet.children()) {
      if (local_name(table.name()) != "table") continue;
      book->names_.emplace_back(table.attribute("table:name").value());
      book->tables_.push_back(table);
    }
    return book;
  }

  std::expected<std::vector<Row>, std::string> sheet(std::size_t index) override {
    Grid grid;
    std::uint64_t row_number = 0;
    if (auto walked = rows(tables_[index], grid, row_number, 0); !walked) return std::unexpected(walked.error());
    return std::move(grid).take();
  }

 private:
  // The rows of `node` and of the row groups inside it, counting repeated rows and cells without expanding them.
  static std::expected<void, std::string> rows(pugi::xml_node node, Grid& grid, std::uint64_t& row_number, int depth) {
    if (depth > kMaxNesting) return std::unexpected(std::string("row groups are nested too deeply"));
    for (pugi::xml_node item : node.children()) {
      const std::string_view name = local_name(item.name());
      if (name == "table-header-rows" || name == "table-rows" || name == "table-row-group") {
        if (auto walked = rows(item, grid, row_number, depth + 1); !walked) return walked;
        continue;
      }
      if (name != "table-row") continue;
      Row row{row_number, repeated(item, "table:number-rows-repeated"), {}};
      std::uint64_t column = 0;
      for (pugi::xml_node cell : item.children()) {
        const std::string_view kind = local_name(cell.name());
        if (kind != "table-cell" && kind != "covered-table-cell") continue;
        const std::uint64_t count = repeated(cell, "table:number-columns-repeated");
        if (column < kSheetColumnLimit) {
          std::string text = ods_cell_text(cell);
          if (!text.empty())
            row.cells.push_back(Cell{column, std::min(count, kSheetColumnLimit - column), std::move(text)});
        }
        column = std::min(column + count, kSheetColumnLimit);
      }
      row_number = std::min(row_number + row.repeat, kSheetRowLimit);
      if (auto added = grid.add_rows(std::move(row)); !added) return added;
    }
    return {};
  }

  std::unique_ptr<pugi::xml_document> document_;
  std::vector<pugi::xml_node> tables_;
};

// ------------------------------------------------------------------------------------------------- xls

std::string freexl_reason(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND:
      return "the file does not exist or cannot be opened";
    case FREEXL_INSUFFICIENT_MEMORY:
      return "not enough memory";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE:
      return "it is not an Excel 97-2003 workbook";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
      return "it holds no workbook";
    case FREEXL_CRAFTED_FILE:
      return "it is damaged";
    default:
      return fmt::format("it is damaged (FreeXL error {})", code);
  }
}

struct FreexlClose {
  void operator()(const void* handle) const { freexl_close(handle); }
};

// Days from 1970-01-01 to a civil date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// The serial number a workbook stores for a date and time that FreeXL gives as "YYYY-MM-DD", "HH:MM:SS" or
// "YYYY-MM-DD HH:MM:SS".
std::string serial_text(std::string_view shown, bool date_1904) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  double serial = 0;
  std::string text(shown);
  if (std::sscanf(text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u", &year, &month, &day, &hour, &minute, &second) >= 3) {
    const std::int64_t days = days_from_civil(year, month, day);
    if (date_1904) {
      serial = static_cast<double>(days - days_from_civil(1904, 1, 1));
    } else {
      serial = static_cast<double>(days - days_from_civil(1899, 12, 30));
      if (serial < 61) serial -= 1;  // serials before March 1900 count the 29th of February 1900
    }
  } else if (std::sscanf(text.c_str(), "%2u:%2u:%2u", &hour, &minute, &second) != 3) {
    return text;
  }
  serial += (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
  return number_text(serial);
}

class Xls final : public Workbook {
 public:
  static Opened open(const fs::path& file) {
    const void* raw = nullptr;
    const int opened = freexl_open(file.c_str(), &raw);
    std::unique_ptr<const void, FreexlClose> handle(raw);
    if (opened != FREEXL_OK) return std::unexpected(freexl_reason(opened));
    unsigned int count = 0;
    if (const int got = freexl_get_info(raw, FREEXL_BIFF_SHEET_COUNT, &count); got != FREEXL_OK) {
      return std::unexpected(freexl_reason(got));
    }
    unsigned int mode = 0;
    auto book = std::make_unique<Xls>();
    book->date_1904_ =
        freexl_get_info(raw, FREEXL_BIFF_DATEMODE, &mode) == FREEXL_OK && mode == FREEXL_BIFF_DATEMODE_1904;
    for (unsigned int index = 0; index < count && index <= 0xFFFF; ++index) {
      const char* name = nullptr;
      if (const int got = freexl_get_worksheet_name(raw, static_cast<unsigned short>(index), &name); got != FREEXL_OK) {
        return std::unexpected(freexl_reason(got));
      }
      book->names_.emplace_back(name == nullptr ? "" : name);
    }
    book->handle_ = std::move(handle);
    return book;
  }

  std::expected<std::vector<Row>, std::string> sheet(std::size_t index) override {
    const void* raw = handle_.get();
    if (const int got = freexl_select_active_worksheet(raw, static_cast<unsigned short>(index)); got != FREEXL_OK) {
      return std::unexpected(freexl_reason(got));
    }
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (const int got = freexl_worksheet_dimensions(raw, &rows, &columns); got != FREEXL_OK) {
      return std::unexpected(freexl_reason(got));
    }
    Grid grid;
    for (unsigned int row = 0; row < rows && row < kSheetRowLimit; ++row) {
      for (unsigned short column = 0; column < columns && column < kSheetColumnLimit; ++column) {
        FreeXL_CellValue value{};
        if (freexl_get_cell_value(raw, row, column, &value) != FREEXL_OK) continue;
        std::string text;
        switch (value.type) {
          case FREEXL_CELL_INT:
            text = std::to_string(value.value.int_value);
            break;
          case FREEXL_CELL_DOUBLE:
            text = number_text(value.value.double_value);
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
            if (value.value.text_value != nullptr) text = value.value.text_value;
            break;
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            if (value.value.text_value != nullptr) text = serial_text(value.value.text_value, date_1904_);
            break;
          default:
            break;
        }
        if (auto added = grid.add(row, column, std::move(text)); !added) return std::unexpected(added.error());
      }
    }
    return std::move(grid).take();
  }

 private:
  std::unique_ptr<const void, FreexlClose> handle_;
  bool date_1904_ = false;
};

// ------------------------------------------------------------------------------------------------ open

enum class Format { xls, xlsx, xlsb, ods };

Opened open_as(Format format, const fs::path& file) {
  switch (format) {
    case Format::xls:
      return Xls::open(file);
    case Format::xlsx:
      return Xlsx::open(file);
    case Format::xlsb:
      return Xlsb::open(file);
    case Format::ods:
      return Ods::open(file);
  }
  return std::unexpected(std::string("unknown format"));
}

Opened open_workbook(const fs::path& file) {
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  if (extension == "xls" || extension == "xla") return open_as(Format::xls, file);
  if (extension == "xlsx" || extension == "xlsm" || extension == "xlam") return open_as(Format::xlsx, file);
  if (extension == "xlsb") return open_as(Format::xlsb, file);
  if (extension == "ods") return open_as(Format::ods, file);
  for (const Format format : {Format::xls, Format::xlsx, Format::xlsb, Format::ods}) {
    if (auto book = open_as(format, file)) return book;
  }
  return std::unexpected(std::string("it is not an Excel or OpenDocument workbook"));
}

}  // namespace

std::expected<std::string, std::string> docx_text(const fs::path& file) {
  auto archive = open_zip(file);
  if (!archive) return word_failure(archive.error());
  auto xml = read_member(archive->get(), "word/document.xml");
  if (!xml) return word_failure(xml.error());
  auto text = word_text(*xml);
  if (!text) return word_failure(text.error());
  return text;
}

std::expected<std::string, std::string> sheets_text(const fs::path& file, std::string_view sheet,
                                                    std::size_t max_rows) {
  auto book = open_workbook(file);
  if (!book) return workbook_failure(book.error());
  const std::vector<std::string>& names = (*book)->names();
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (sheet.empty() || names[i] == sheet) chosen.push_back(i);
  }
  if (chosen.empty()) {
    return std::unexpected(fmt::format("There is no sheet '{}'. The sheets: {}.", sheet, fmt::join(names, ", ")));
  }
  std::string out;
  for (const std::size_t index : chosen) {
    const auto failed = [&](std::string_view reason) {
      return std::unexpected(fmt::format("Sheet '{}' could not be read: {}", names[index], reason));
    };
    auto rows = (*book)->sheet(index);
    if (!rows) return failed(rows.error());
    out += fmt::format("## {}\n", names[index]);
    if (auto rendered = render(*rows, max_rows, out); !rendered) return failed(rendered.error());
  }
  return out;
}

std::expected<std::string, std::string> pdf_text(const fs::path& file) {
  static const bool quiet = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  static_cast<void>(quiet);
  const std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.string()));
  if (!document) return std::unexpected(std::string("This PDF could not be read: it is damaged or not a PDF file."));
  if (document->is_locked()) {
    return std::unexpected(std::string("This PDF could not be read: it is protected by a password."));
  }
  std::string out;
  const int pages = document->pages();
  for (int index = 0; index < pages && out.size() <= kMaxText; ++index) {
    const std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) continue;
    const poppler::byte_array bytes = page->text().to_utf8();
    if (index > 0) out += '\n';
    out.append(bytes.data(), bytes.size());
  }
  return out;
}

std::expected<std::string, std::string> read(const fs::path& file, std::string_view extension, std::string_view sheet) {
  if (extension == "docx") return docx_text(file);
  if (extension == "pdf") return pdf_text(file);
  if (extension == "xlsx" || extension == "xlsm" || extension == "xls" || extension == "ods") {
    return sheets_text(file, sheet, kMaxSheetRows);
  }
  return std::unexpected(
      std::string("This kind of file cannot be read as text (it reads text, Word, Excel, PDF and pictures)."));
}

}  // namespace quorvia::document_text
