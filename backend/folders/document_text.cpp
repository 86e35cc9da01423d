#include "backend/folders/document_text.hpp"

#include <fmt/format.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-utils.h>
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
#include "backend/folders/xml_stream.hpp"

namespace quorvia::document_text {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSheetRowLimit = 1048576;  // the largest sheet any of these formats holds
constexpr std::uint64_t kSheetColumnLimit = 16384;
constexpr int kMaxNesting = 32;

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

std::string too_large(const std::string& name, std::size_t limit) {
  return fmt::format("{} unpacks to more than {}", name, megabytes(limit));
}

// The member named exactly `name`, opened for reading. A member that says it unpacks to more than `limit`
// bytes is refused before anything is inflated.
std::expected<std::unique_ptr<zip_file_t, ZipFileClose>, std::string> open_member(zip_t* archive,
                                                                                  const std::string& name,
                                                                                  std::size_t limit) {
  const zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
  if (index < 0) return std::unexpected(fmt::format("the archive has no member {}", name));
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0 &&
      stat.size > limit) {
    return std::unexpected(too_large(name, limit));
  }
  std::unique_ptr<zip_file_t, ZipFileClose> member(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!member) return std::unexpected(fmt::format("{}: {}", name, zip_strerror(archive)));
  return member;
}

// The member's bytes piece by piece. The size the archive claims is not trusted: reading fails once more
// than `limit` bytes came out.
std::expected<xml_stream::Source, std::string> member_source(zip_t* archive, const std::string& name,
                                                             std::size_t limit) {
  auto opened = open_member(archive, name, limit);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<zip_file_t> member(opened->release(), ZipFileClose{});
  return [member, name, limit, total = std::size_t{0}](
             char* into, std::size_t room) mutable -> std::expected<std::size_t, std::string> {
    const zip_int64_t got = zip_fread(member.get(), into, room);
    if (got < 0) return std::unexpected(fmt::format("{}: {}", name, zip_file_strerror(member.get())));
    total += static_cast<std::size_t>(got);
    if (total > limit) return std::unexpected(too_large(name, limit));
    return static_cast<std::size_t>(got);
  };
}

// The member named exactly `name`, unpacked into memory, bounded as `member_source` bounds it.
std::expected<std::string, std::string> read_member(zip_t* archive, const std::string& name,
                                                    std::size_t limit = kMaxMember) {
  auto source = member_source(archive, name, limit);
  if (!source) return std::unexpected(std::move(source.error()));
  std::string bytes;
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    auto got = (*source)(buffer.data(), buffer.size());
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    bytes.append(buffer.data(), *got);
  }
  return bytes;
}

// ------------------------------------------------------------------------------------------------ Word

// The text of a Word document's `w:t` runs, read as a stream of tags and text. A tab element counts only
// inside a run (`w:r`): in paragraph properties it is a tab stop, not text.
std::expected<std::string, std::string> word_text(xml_stream::Reader& reader) {
  std::string out;
  bool in_text = false;  // inside w:t
  int runs = 0;          // open w:r elements
  for (;;) {
    auto event = reader.next();
    if (!event) return std::unexpected(std::move(event.error()));
    switch (event->kind) {
      case xml_stream::Kind::done:
        return out;
      case xml_stream::Kind::start:
        if (event->name == "w:t") in_text = true;
        if (event->name == "w:r") ++runs;
        break;
      case xml_stream::Kind::end:
        if (event->name == "w:t") in_text = false;
        if (event->name == "w:r") --runs;
        if (event->name == "w:p") out += '\n';
        break;
      case xml_stream::Kind::empty:
        if (event->name == "w:tab" && runs > 0) out += '\t';
        if (event->name == "w:br") out += '\n';
        break;
      case xml_stream::Kind::text:
        if (in_text) out += event->text;
        break;
      case xml_stream::Kind::cdata:  // not text the document shows
        break;
    }
  }
}

// --------------------------------------------------------------------------------------------- sheets

// `repeat` equal cells from column `column` on, with the `length` bytes at `offset` of their row's text.
struct Cell {
  std::uint32_t column = 0;
  std::uint32_t repeat = 1;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};
// `repeat` equal rows from row `row` on; their cells in column order, never overlapping. Cells are kept
// this small because a sheet may hold millions of them.
struct Row {
  std::uint64_t row = 0;
  std::uint64_t repeat = 1;
  std::vector<Cell> cells;
  std::string text;
  void add(std::uint64_t column, std::uint64_t count, std::string_view cell_text) {
    cells.push_back(Cell{static_cast<std::uint32_t>(column), static_cast<std::uint32_t>(count),
                         static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(cell_text.size())});
    text += cell_text;
  }
  [[nodiscard]] std::string_view text_of(const Cell& cell) const {
    return std::string_view(text).substr(cell.offset, cell.length);
  }
};

// The rectangle of a sheet's cells with text, and the rows of it that are shown (its first ones).
struct Sheet {
  std::vector<Row> rows;  // in row order
  std::uint64_t first_row = 0;
  std::uint64_t last_row = 0;
  std::uint64_t first_column = 0;
  std::uint64_t last_column = 0;
};

// Gathers a sheet's cells with text. Only the cells of the rows that will be shown are kept; the others
// only widen the rectangle and count, so the memory a sheet takes follows what is shown, not its size.
class Grid {
 public:
  explicit Grid(std::uint64_t max_rows) : max_rows_(std::max<std::uint64_t>(max_rows, 1)) {}

  // Cells in any order; a cell seen twice keeps its first text.
  std::expected<void, std::string> add(std::uint64_t row, std::uint64_t column, std::string_view text) {
    if (text.empty()) return {};
    if (row >= kSheetRowLimit || column >= kSheetColumnLimit) {
      return std::unexpected(std::string("a cell lies outside the largest possible sheet"));
    }
    const bool earlier = seen_ && row < sheet_.first_row;
    widen(row, row, column, column);
    if (earlier) loose_.erase(loose_.lower_bound(sheet_.first_row + max_rows_), loose_.end());
    if (row >= sheet_.first_row + max_rows_) return {};
    if (auto kept = keep(text.size()); !kept) return kept;
    Row& line = loose_[row];
    line.row = row;
    line.add(column, 1, text);
    return {};
  }

  // A run of rows as ODS writes them: in order, after every row given before, cells in column order.
  std::expected<void, std::string> add_rows(Row row) {
    if (row.cells.empty() || row.row >= kSheetRowLimit) return {};
    row.repeat = std::min(row.repeat, kSheetRowLimit - row.row);
    const Cell& last = row.cells.back();
    widen(row.row, row.row + row.repeat - 1, row.cells.front().column, last.column + last.repeat - 1);
    if (row.row >= sheet_.first_row + max_rows_) return {};
    for (const Cell& cell : row.cells) {
      if (auto kept = keep(cell.length); !kept) return kept;
    }
    rows_.push_back(std::move(row));
    return {};
  }

  Sheet take() && {
    for (auto& [number, line] : loose_) {
      // Cells in column order, the first text of a cell given twice kept.
      std::stable_sort(line.cells.begin(), line.cells.end(),
                       [](const Cell& a, const Cell& b) { return a.column < b.column; });
      line.cells.erase(std::unique(line.cells.begin(), line.cells.end(),
                                   [](const Cell& a, const Cell& b) { return a.column == b.column; }),
                       line.cells.end());
      rows_.push_back(std::move(line));
    }
    sheet_.rows = std::move(rows_);
    return std::move(sheet_);
  }

 private:
  void widen(std::uint64_t first_row, std::uint64_t last_row, std::uint64_t first_column, std::uint64_t last_column) {
    if (!seen_) {
      sheet_.first_row = first_row;
      sheet_.last_row = last_row;
      sheet_.first_column = first_column;
      sheet_.last_column = last_column;
      seen_ = true;
      return;
    }
    sheet_.first_row = std::min(sheet_.first_row, first_row);
    sheet_.last_row = std::max(sheet_.last_row, last_row);
    sheet_.first_column = std::min(sheet_.first_column, first_column);
    sheet_.last_column = std::max(sheet_.last_column, last_column);
  }

  // Each kept cell adds at least its text and a tab or newline to the answer, so more than the answer's
  // bound of both is refused at once.
  std::expected<void, std::string> keep(std::size_t bytes) {
    kept_text_ += bytes;
    ++kept_cells_;
    if (kept_text_ > kMaxMember) {
      return std::unexpected(fmt::format("the sheet holds more than {} of cell text", megabytes(kMaxMember)));
    }
    if (kept_text_ + kept_cells_ > kMaxText) {
      return std::unexpected(fmt::format("its text is larger than {}", megabytes(kMaxText)));
    }
    return {};
  }

  std::uint64_t max_rows_;
  bool seen_ = false;
  Sheet sheet_;
  std::size_t kept_text_ = 0;
  std::size_t kept_cells_ = 0;
  std::map<std::uint64_t, Row> loose_;
  std::vector<Row> rows_;
};

// Appends one sheet's rows: the rectangle of its cells with text, at most `max_rows` of its rows.
std::expected<void, std::string> render(const Sheet& sheet, std::size_t max_rows, std::string& out) {
  if (sheet.rows.empty()) return {};
  const std::uint64_t first_row = sheet.first_row;
  const std::uint64_t first_column = sheet.first_column;
  const std::uint64_t width = sheet.last_column - first_column + 1;
  const std::string empty_line = std::string(width - 1, '\t') + '\n';
  const auto line_of = [&](const Row& row) {
    std::string line;
    std::uint64_t tabs = 0;
    for (const Cell& cell : row.cells) {
      for (std::uint64_t column = cell.column; column < std::uint64_t{cell.column} + cell.repeat; ++column) {
        const std::uint64_t before = column - first_column;
        line.append(before - tabs, '\t');
        tabs = before;
        line += row.text_of(cell);
        if (line.size() > kMaxText) return line;
      }
    }
    line.append(width - 1 - tabs, '\t');
    line += '\n';
    return line;
  };
  const auto too_long = [&] { return std::unexpected(fmt::format("its text is larger than {}", megabytes(kMaxText))); };

  const std::uint64_t total = sheet.last_row - first_row + 1;
  const std::uint64_t shown = std::min<std::uint64_t>(total, max_rows);
  std::uint64_t row_number = first_row;
  for (const Row& row : sheet.rows) {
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
  // The sheet at `index` of names(), keeping the cells of its first `max_rows` rows.
  [[nodiscard]] virtual std::expected<Sheet, std::string> sheet(std::size_t index, std::size_t max_rows) = 0;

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
      if (auto read = book->read_shared(shared_part); !read) return std::unexpected(std::move(read.error()));
    }
    return book;
  }

  // The sheet's XML is read as a stream, so that a sheet of millions of cells is never held whole.
  std::expected<Sheet, std::string> sheet(std::size_t index, std::size_t max_rows) override {
    const std::string& part = parts_[index];
    if (part.empty()) return std::unexpected(std::string("the workbook does not say where it is stored"));
    auto source = member_source(zip_.get(), part, kMaxMember);
    if (!source) return std::unexpected(std::move(source.error()));
    xml_stream::Reader reader(std::move(*source), kMaxXmlPart);
    const auto in_xml = [&](std::string reason) { return std::unexpected(fmt::format("{}: {}", part, reason)); };

    Grid grid(max_rows);
    bool in_data = false;
    std::uint64_t row_number = 0;
    bool first_row = true;
    std::uint64_t column = 0;
    bool first_cell = true;
    // The cell being read: where it is, its type, and its value or inline string.
    std::uint64_t cell_row = 0;
    std::string type;
    std::string value;
    enum class Into { nothing, value, inline_text } into = Into::nothing;
    bool in_inline = false;
    bool in_hint = false;  // phonetic hints of an inline string are left out
    for (;;) {
      auto event = reader.next();
      if (!event) return in_xml(std::move(event.error()));
      if (event->kind == xml_stream::Kind::done) break;
      const std::string_view name = xml_stream::local_name(event->name);
      const bool opens = event->kind == xml_stream::Kind::start || event->kind == xml_stream::Kind::empty;
      if (event->kind == xml_stream::Kind::text || event->kind == xml_stream::Kind::cdata) {
        if (into != Into::nothing) value += event->text;
        continue;
      }
      if (name == "sheetData") {
        in_data = event->kind == xml_stream::Kind::start;
        continue;
      }
      if (!in_data) continue;
      if (name == "row" && opens) {
        const std::uint64_t given = xml_stream::attribute(event->attributes, "r")
                                        .transform([](const std::string& r) {
                                          std::uint64_t number = 0;
                                          std::from_chars(r.data(), r.data() + r.size(), number);
                                          return number;
                                        })
                                        .value_or(0);
        row_number = given > 0 ? given - 1 : (first_row ? 0 : row_number + 1);
        first_row = false;
        column = 0;
        first_cell = true;
      } else if (name == "c" && opens) {
        cell_row = row_number;
        if (auto reference = xml_stream::attribute(event->attributes, "r"); reference && !reference->empty()) {
          const auto place = cell_reference(*reference);
          if (!place) return std::unexpected(fmt::format("bad cell reference {}", *reference));
          cell_row = place->first;
          column = place->second;
        } else if (!first_cell) {
          ++column;
        }
        first_cell = false;
        type = xml_stream::attribute(event->attributes, "t").value_or("");
        value.clear();
        in_inline = false;
        if (event->kind == xml_stream::Kind::empty) {
          if (auto added = finish_cell(grid, cell_row, column, type, value); !added)
            return std::unexpected(added.error());
        }
      } else if (name == "c") {
        into = Into::nothing;
        if (auto added = finish_cell(grid, cell_row, column, type, value); !added)
          return std::unexpected(added.error());
      } else if (name == "v" && !in_inline) {
        into = event->kind == xml_stream::Kind::start ? Into::value : Into::nothing;
      } else if (name == "is") {
        in_inline = event->kind == xml_stream::Kind::start;
      } else if (name == "rPh") {
        in_hint = event->kind == xml_stream::Kind::start;
      } else if (name == "t" && in_inline) {
        into = event->kind == xml_stream::Kind::start && !in_hint ? Into::inline_text : Into::nothing;
      }
    }
    return std::move(grid).take();
  }

 private:
  // The shared strings, read as a stream: each item's text and the text of its runs, phonetic hints left out.
  std::expected<void, std::string> read_shared(const std::string& part) {
    auto source = member_source(zip_.get(), part, kMaxMember);
    if (!source) return std::unexpected(std::move(source.error()));
    xml_stream::Reader reader(std::move(*source), kMaxXmlPart);
    bool in_item = false;
    bool in_hint = false;
    bool in_text = false;
    std::string item;
    for (;;) {
      auto event = reader.next();
      if (!event) return std::unexpected(fmt::format("{}: {}", part, event.error()));
      if (event->kind == xml_stream::Kind::done) return {};
      if (event->kind == xml_stream::Kind::text || event->kind == xml_stream::Kind::cdata) {
        if (in_text) item += event->text;
        continue;
      }
      const std::string_view name = xml_stream::local_name(event->name);
      const bool starts = event->kind == xml_stream::Kind::start;
      if (name == "si") {
        if (event->kind != xml_stream::Kind::end) item.clear();
        if (event->kind != xml_stream::Kind::start) shared_.push_back(std::move(item));
        in_item = starts;
      } else if (name == "rPh") {
        in_hint = starts;
      } else if (name == "t") {
        in_text = starts && in_item && !in_hint;
      }
    }
  }

  std::expected<void, std::string> finish_cell(Grid& grid, std::uint64_t row, std::uint64_t column,
                                               const std::string& type, const std::string& value) const {
    auto text = cell_text(type, value);
    if (!text) return std::unexpected(std::move(text.error()));
    return grid.add(row, column, *text);
  }

  // `value` is the cell's <v>, or its inline string.
  std::expected<std::string, std::string> cell_text(std::string_view type, std::string_view value) const {
    if (type == "s") {
      std::size_t index = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
      if (ec != std::errc() || end != value.data() + value.size() || index >= shared_.size()) {
        return std::unexpected(fmt::format("shared string {} does not exist", value));
      }
      return shared_[index];
    }
    if (type == "inlineStr") return std::string(value);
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

  std::expected<Sheet, std::string> sheet(std::size_t index, std::size_t max_rows) override {
    if (parts_[index].empty()) return std::unexpected(std::string("the workbook does not say where it is stored"));
    auto bytes = read_member(zip_.get(), parts_[index]);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    Records list(*bytes, parts_[index]);
    Grid grid(max_rows);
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

  std::expected<Sheet, std::string> sheet(std::size_t index, std::size_t max_rows) override {
    Grid grid(max_rows);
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
          const std::string text = ods_cell_text(cell);
          if (!text.empty()) row.add(column, std::min(count, kSheetColumnLimit - column), text);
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

// Excel 97-2003 workbooks: BIFF8 records in the "Workbook" stream of a compound file, which libgsf opens.
// A formula cell keeps the value it last had (a number, a boolean, an error, or the text of the STRING
// record after it), and that value is its text, as for every other format.

struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// One record, with the records that continue it appended; `breaks` are the offsets where they begin.
struct BiffRecord {
  std::uint16_t type = 0;
  std::string data;
  std::vector<std::size_t> breaks;
};

constexpr std::uint16_t kBiffFormula = 0x0006, kBiffEof = 0x000A, kBiffContinue = 0x003C, kBiffBoundSheet = 0x0085,
                        kBiffMulRk = 0x00BD, kBiffSst = 0x00FC, kBiffLabelSst = 0x00FD, kBiffRString = 0x00D6,
                        kBiffNumber = 0x0203, kBiffLabel = 0x0204, kBiffBoolErr = 0x0205, kBiffString = 0x0207,
                        kBiffRk = 0x027E, kBiffBof = 0x0809;

std::uint16_t le16(std::string_view data, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(data[at]) |
                                    (static_cast<std::uint8_t>(data[at + 1]) << 8));
}
std::uint32_t le32(std::string_view data, std::size_t at) {
  return static_cast<std::uint32_t>(le16(data, at)) | (static_cast<std::uint32_t>(le16(data, at + 2)) << 16);
}
double le64_double(std::string_view data, std::size_t at) {
  const std::uint64_t bits = static_cast<std::uint64_t>(le32(data, at)) | (std::uint64_t{le32(data, at + 4)} << 32);
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Reads the strings of one record front to back; a string's characters may go on in a continuing record,
// which then starts with its own flags byte (one or two bytes per character).
class BiffStrings {
 public:
  explicit BiffStrings(const BiffRecord& record, std::size_t at = 0) : record_(record), at_(at) {}

  [[nodiscard]] bool ended() const { return at_ >= record_.data.size(); }
  bool skip(std::size_t count) {
    if (count > record_.data.size() - at_) return false;
    at_ += count;
    return true;
  }
  // A string of a 16-bit count (8-bit in a sheet name), flags and characters; with `extended`, the rich-text
  // runs and the phonetic block the shared strings may carry, which are skipped.
  bool text(std::string& out, bool count16, bool extended) {
    std::size_t count = 0;
    if (count16) {
      if (2 > left()) return false;
      count = le16(record_.data, at_);
      at_ += 2;
    } else {
      if (1 > left()) return false;
      count = static_cast<std::uint8_t>(record_.data[at_++]);
    }
    if (1 > left()) return false;
    const auto flags = static_cast<std::uint8_t>(record_.data[at_++]);
    bool wide = (flags & 0x01) != 0;
    std::size_t runs = 0;
    std::size_t phonetic = 0;
    if (extended && (flags & 0x08) != 0) {
      if (2 > left()) return false;
      runs = le16(record_.data, at_);
      at_ += 2;
    }
    if (extended && (flags & 0x04) != 0) {
      if (4 > left()) return false;
      phonetic = le32(record_.data, at_);
      at_ += 4;
    }
    char16_t pending = 0;  // a high surrogate waiting for its pair
    for (std::size_t i = 0; i < count; ++i) {
      if (at_break()) {
        if (1 > left()) return false;
        wide = (static_cast<std::uint8_t>(record_.data[at_++]) & 0x01) != 0;
      }
      const std::size_t size = wide ? 2 : 1;
      if (size > left()) return false;
      const auto unit =
          static_cast<char16_t>(wide ? le16(record_.data, at_) : static_cast<std::uint8_t>(record_.data[at_]));
      at_ += size;
      if (pending != 0) {
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          text::append_utf8(0x10000 + ((static_cast<char32_t>(pending) - 0xD800) << 10) + (unit - 0xDC00), out);
          pending = 0;
          continue;
        }
        text::append_utf8(0xFFFD, out);
        pending = 0;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        pending = unit;
      } else {
        text::append_utf8(unit >= 0xDC00 && unit <= 0xDFFF ? 0xFFFD : unit, out);
      }
    }
    if (pending != 0) text::append_utf8(0xFFFD, out);
    return skip(4 * runs) && skip(phonetic);
  }

 private:
  [[nodiscard]] std::size_t left() const { return record_.data.size() - at_; }
  // Whether a continuing record starts here; the reading only moves forward, and so does the search.
  bool at_break() {
    while (next_break_ < record_.breaks.size() && record_.breaks[next_break_] < at_) ++next_break_;
    return next_break_ < record_.breaks.size() && record_.breaks[next_break_] == at_;
  }

  const BiffRecord& record_;
  std::size_t at_;
  std::size_t next_break_ = 0;
};

class Xls final : public Workbook {
 public:
  static Opened open(const fs::path& file) {
    static const bool ready = [] {
      gsf_init();
      return true;
    }();
    static_cast<void>(ready);
    GError* error = nullptr;
    GPtr<GsfInput> input(gsf_input_stdio_new(file.c_str(), &error));
    if (!input) {
      std::string reason = error != nullptr ? error->message : "the file cannot be opened";
      if (error != nullptr) g_error_free(error);
      return std::unexpected(std::move(reason));
    }
    GPtr<GsfInfile> compound(gsf_infile_msole_new(input.get(), &error));
    if (!compound) {
      if (error != nullptr) g_error_free(error);
      return std::unexpected(std::string("it is not an Excel 97-2003 workbook"));
    }
    auto book = std::make_unique<Xls>();
    book->stream_.reset(gsf_infile_child_by_name(compound.get(), "Workbook"));
    if (!book->stream_) {
      GPtr<GsfInput> older(gsf_infile_child_by_name(compound.get(), "Book"));
      return std::unexpected(
          std::string(older ? "it is an Excel 5.0/95 workbook, which is not read" : "it holds no workbook"));
    }
    if (auto read = book->read_globals(); !read) return std::unexpected(std::move(read.error()));
    return book;
  }

  std::expected<Sheet, std::string> sheet(std::size_t index, std::size_t max_rows) override {
    if (gsf_input_seek(stream_.get(), offsets_[index], G_SEEK_SET)) {  // true on failure
      return std::unexpected(std::string("the workbook does not say where it is stored"));
    }
    Grid grid(max_rows);
    int depth = 0;  // BOF to EOF; a chart inside the sheet has its own
    // A formula whose text comes in the next STRING record: its row and column.
    bool awaiting = false;
    std::uint16_t awaiting_row = 0;
    std::uint16_t awaiting_column = 0;
    BiffRecord record;
    for (;;) {
      auto next = read_record(record);
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) return std::unexpected(std::string("the sheet ends early"));
      if (record.type == kBiffBof) {
        ++depth;
        continue;
      }
      if (record.type == kBiffEof) {
        if (--depth <= 0) break;
        continue;
      }
      if (depth != 1) continue;
      const std::string_view data = record.data;
      const auto cut_short = [&] {
        return std::unexpected(fmt::format("a cell record (0x{:04X}) is cut short", record.type));
      };
      const auto add = [&](std::size_t row, std::size_t column, std::string_view text) {
        return grid.add(row, column, text);
      };
      std::expected<void, std::string> added;
      switch (record.type) {
        case kBiffNumber:
          if (data.size() < 14) return cut_short();
          added = add(le16(data, 0), le16(data, 2), number_text(le64_double(data, 6)));
          break;
        case kBiffRk:
          if (data.size() < 10) return cut_short();
          added = add(le16(data, 0), le16(data, 2), number_text(rk_value(le32(data, 6))));
          break;
        case kBiffMulRk: {
          if (data.size() < 6) return cut_short();
          const std::size_t row = le16(data, 0);
          const std::size_t first = le16(data, 2);
          for (std::size_t i = 0; 4 + 6 * i + 6 <= data.size() - 2 && added; ++i) {
            added = add(row, first + i, number_text(rk_value(le32(data, 4 + 6 * i + 2))));
          }
          break;
        }
        case kBiffLabelSst: {
          if (data.size() < 10) return cut_short();
          const std::uint32_t index = le32(data, 6);
          if (index >= shared_.size()) return std::unexpected(fmt::format("shared string {} does not exist", index));
          added = add(le16(data, 0), le16(data, 2), shared_[index]);
          break;
        }
        case kBiffLabel:
        case kBiffRString: {
          if (data.size() < 6) return cut_short();
          std::string text;
          BiffStrings strings(record, 6);
          if (!strings.text(text, true, false)) return cut_short();
          added = add(le16(data, 0), le16(data, 2), text);
          break;
        }
        case kBiffBoolErr:
          if (data.size() < 8) return cut_short();
          added = add(le16(data, 0), le16(data, 2),
                      data[7] != 0 ? error_code_text(static_cast<std::uint8_t>(data[6]))
                                   : std::string(data[6] != 0 ? "true" : "false"));
          break;
        case kBiffFormula: {
          if (data.size() < 14) return cut_short();
          const std::uint16_t row = le16(data, 0);
          const std::uint16_t column = le16(data, 2);
          awaiting = false;
          if (static_cast<std::uint8_t>(data[12]) != 0xFF || static_cast<std::uint8_t>(data[13]) != 0xFF) {
            added = add(row, column, number_text(le64_double(data, 6)));
          } else if (data[6] == 0) {
            awaiting = true;
            awaiting_row = row;
            awaiting_column = column;
          } else if (data[6] == 1) {
            added = add(row, column, data[8] != 0 ? "true" : "false");
          } else if (data[6] == 2) {
            added = add(row, column, error_code_text(static_cast<std::uint8_t>(data[8])));
          }
          break;
        }
        case kBiffString: {
          if (!awaiting) break;
          std::string text;
          BiffStrings strings(record);
          if (!strings.text(text, true, false)) return cut_short();
          added = add(awaiting_row, awaiting_column, text);
          awaiting = false;
          break;
        }
        default:
          break;
      }
      if (!added) return std::unexpected(std::move(added.error()));
    }
    return std::move(grid).take();
  }

 private:
  // The next record, joined with the records that continue it; nothing at the end of the stream.
  std::expected<bool, std::string> read_record(BiffRecord& record) {
    std::array<guint8, 4> header{};
    if (gsf_input_read(stream_.get(), header.size(), header.data()) == nullptr) return false;
    record.type = static_cast<std::uint16_t>(header[0] | (header[1] << 8));
    record.data.clear();
    record.breaks.clear();
    if (auto body = append_body(record, static_cast<std::size_t>(header[2] | (header[3] << 8))); !body) return body;
    // Only the records whose strings may go on are joined with what continues them.
    if (record.type != kBiffSst && record.type != kBiffString && record.type != kBiffLabel &&
        record.type != kBiffRString) {
      return true;
    }
    for (;;) {
      if (gsf_input_read(stream_.get(), header.size(), header.data()) == nullptr) return true;
      if ((header[0] | (header[1] << 8)) != kBiffContinue) {
        gsf_input_seek(stream_.get(), -static_cast<gsf_off_t>(header.size()), G_SEEK_CUR);
        return true;
      }
      record.breaks.push_back(record.data.size());
      if (auto body = append_body(record, static_cast<std::size_t>(header[2] | (header[3] << 8))); !body) return body;
      if (record.data.size() > kMaxMember) return std::unexpected(std::string("a record is too large"));
    }
  }

  std::expected<bool, std::string> append_body(BiffRecord& record, std::size_t size) {
    const std::size_t old = record.data.size();
    record.data.resize(old + size);
    if (size > 0 &&
        gsf_input_read(stream_.get(), size, reinterpret_cast<guint8*>(record.data.data() + old)) == nullptr) {
      return std::unexpected(std::string("a record runs past the end of the workbook"));
    }
    return true;
  }

  // The workbook's own records: the sheets' names and places, and the shared strings.
  std::expected<void, std::string> read_globals() {
    BiffRecord record;
    auto first = read_record(record);
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first || record.type != kBiffBof || record.data.size() < 2 || le16(record.data, 0) != 0x0600) {
      return std::unexpected(std::string("it is not an Excel 97-2003 workbook"));
    }
    for (;;) {
      auto next = read_record(record);
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next || record.type == kBiffEof) return {};
      if (record.type == kBiffBoundSheet) {
        // Worksheets only: charts, macro sheets and modules hold no cells.
        if (record.data.size() < 8) return std::unexpected(std::string("a sheet record is cut short"));
        if (record.data[5] != 0) continue;
        std::string name;
        BiffStrings strings(record, 6);
        if (!strings.text(name, false, false)) return std::unexpected(std::string("a sheet record is cut short"));
        names_.push_back(std::move(name));
        offsets_.push_back(le32(record.data, 0));
      } else if (record.type == kBiffSst) {
        if (record.data.size() < 8) return std::unexpected(std::string("the shared strings are cut short"));
        const std::uint32_t count = le32(record.data, 4);
        BiffStrings strings(record, 8);
        for (std::uint32_t i = 0; i < count && !strings.ended(); ++i) {
          std::string text;
          if (!strings.text(text, true, true)) return std::unexpected(std::string("the shared strings are cut short"));
          shared_.push_back(std::move(text));
        }
      }
    }
  }

  GPtr<GsfInput> stream_;
  std::vector<std::uint32_t> offsets_;  // of each sheet's BOF record in the stream
  std::vector<std::string> shared_;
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

// The format is chosen by the extension as written.
Opened open_workbook(const fs::path& file, std::string_view extension) {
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
  auto source = member_source(archive->get(), "word/document.xml", kMaxMember);
  if (!source) return word_failure(source.error());
  xml_stream::Reader reader(std::move(*source), kMaxMember);
  auto text = word_text(reader);
  if (!text) return word_failure(text.error());
  return text;
}

namespace {

// The workbook's text, its format chosen by `extension` as written.
std::expected<std::string, std::string> sheets_of(const fs::path& file, std::string_view extension,
                                                  std::string_view sheet, std::size_t max_rows) {
  auto book = open_workbook(file, extension);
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
    auto cells = (*book)->sheet(index, max_rows);
    if (!cells) return failed(cells.error());
    out += fmt::format("## {}\n", names[index]);
    if (auto rendered = render(*cells, max_rows, out); !rendered) return failed(rendered.error());
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> sheets_text(const fs::path& file, std::string_view sheet,
                                                    std::size_t max_rows) {
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  return sheets_of(file, extension, sheet, max_rows);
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

std::expected<std::string, std::string> read(const fs::path& file, std::string_view extension, std::string_view sheet,
                                             std::string_view written) {
  if (extension == "docx") return docx_text(file);
  if (extension == "pdf") return pdf_text(file);
  if (extension == "xlsx" || extension == "xlsm" || extension == "xls" || extension == "ods") {
    return sheets_of(file, written, sheet, kMaxSheetRows);
  }
  return std::unexpected(
      std::string("This kind of file cannot be read as text (it reads text, Word, Excel, PDF and pictures)."));
}

}  // namespace quorvia::document_text
