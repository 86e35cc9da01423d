// Office Open XML workbooks (xlsx, xlsm, xlam): the sheets' XML read as a stream, the shared strings before them.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <pugixml.hpp>
#include <system_error>
#include <utility>

#include "backend/folders/document_text_parts.hpp"

namespace quorvia::document_text::detail {
namespace {

namespace fs = std::filesystem;

// "B12" as a zero-based row and column.
std::optional<std::pair<std::uint64_t, std::uint64_t>> cell_reference(std::string_view reference) {
  // Letters count in base 26 with A as 1, so "B12" gives column 2 and row 12, answered as {11, 1},
  // and "AA1" gives 1 * 26 + 1 = 27, answered as column 26. At most four letters are taken; a
  // fifth is left for the number parser, which rejects it.
  std::uint64_t column = 0;
  std::size_t i = 0;
  for (; i < reference.size() && reference[i] >= 'A' && reference[i] <= 'Z' && i < 4; ++i) {
    column = column * 26 + static_cast<std::uint64_t>(reference[i] - 'A' + 1);
  }
  std::uint64_t row = 0;
  const auto [end, ec] = std::from_chars(reference.data() + i, reference.data() + reference.size(), row);
  // The whole text must be used up, so "B12x", "B" and "12" are refused, as is a number too large
  // for 64 bits. Row 0 is refused because subtracting 1 from it would wrap round.
  if (i == 0 || ec != std::errc() || end != reference.data() + reference.size() || row == 0) return std::nullopt;
  return std::pair{row - 1, column - 1};
}

// open() lists the sheets and makes a first pass over the shared strings that keeps just one bit
// for each. sheet() streams the cells into a Grid, storing the index of a shared string in place
// of its text, and then makes a second pass to fetch the texts needed. This keeps memory small at
// the price of reading that part again. The budget is held by reference and must outlive the book.
class Xlsx final : public Workbook {
 public:
  explicit Xlsx(const Budget& budget) : budget_(budget) {}

  static Opened open(const fs::path& file, const Budget& budget) {
    auto archive = open_zip(file);
    if (!archive) return std::unexpected(std::move(archive.error()));
    auto book = std::make_unique<Xlsx>(budget);
    book->zip_ = std::move(*archive);
    auto workbook_bytes = read_member(book->zip_.get(), "xl/workbook.xml", budget, kMaxXmlPart);
    if (!workbook_bytes) return std::unexpected(std::move(workbook_bytes.error()));
    auto workbook = parse_xml(*workbook_bytes, "xl/workbook.xml");
    if (!workbook) return std::unexpected(std::move(workbook.error()));
    auto rels = relationships(book->zip_.get(), "xl/_rels/workbook.xml.rels", "xl/sharedStrings.xml", budget);
    if (!rels) return std::unexpected(std::move(rels.error()));
    auto& [targets, shared_part] = *rels;
    for (pugi::xml_node sheet : child(child(**workbook, "workbook"), "sheets").children()) {
      if (local_name(sheet.name()) != "sheet") continue;
      std::string id;
      for (pugi::xml_attribute attribute : sheet.attributes()) {
        const std::string_view name = attribute.name();
        // The relationship id is a namespaced attribute whose prefix the file may choose, usually
        // "r:id". It is therefore matched by its local name, while a plain "id" is not accepted.
        if (name != "id" && local_name(name) == "id") id = attribute.value();
      }
      const auto target = targets.find(id);
      book->names_.emplace_back(sheet.attribute("name").value());
      // Added even when there is no target, so that names_ and parts_ stay in step; sheet()
      // reports the empty part.
      book->parts_.push_back(target == targets.end() ? std::string() : target->second);
    }
    if (has_member(book->zip_.get(), shared_part)) {
      book->shared_part_ = shared_part;
      // The empty list selects the pass that fills empty_. It must run once only, since a second
      // run would append the same bits again and shift the count of known strings.
      if (auto read = book->read_shared({}); !read) return std::unexpected(std::move(read.error()));
    }
    return book;
  }

  // The sheet's XML is read as a stream, so that a sheet of millions of cells is never held whole.
  std::expected<Sheet, std::string> sheet(std::size_t index, std::size_t max_rows) override {
    const std::string& part = parts_[index];
    if (part.empty()) return std::unexpected(std::string("the workbook does not say where it is stored"));
    auto source = member_source(zip_.get(), part, kMaxMember, budget_);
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
        // Appended, not assigned, because the text of an inline string can be spread over several
        // runs.
        if (into != Into::nothing) value += event->text;
        if (value.size() > kMaxXmlPart)
          return std::unexpected(fmt::format("a cell holds more than {}", megabytes(kMaxXmlPart)));
        continue;
      }
      if (name == "sheetData") {
        // The end tag and an empty element both give false, so a sheet without rows never enters
        // the cell handling.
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
        // The number in the file counts from 1, so "5" gives 4. A missing, zero or unreadable
        // number comes out as 0 and means the row after the previous one, or row 0 for the first.
        row_number = given > 0 ? given - 1 : (first_row ? 0 : row_number + 1);
        first_row = false;
        column = 0;
        first_cell = true;
      } else if (name == "c" && opens) {
        // The cell's own reference may name another row. That applies to this cell alone:
        // row_number stays unchanged for later cells without a reference.
        cell_row = row_number;
        if (auto reference = xml_stream::attribute(event->attributes, "r"); reference && !reference->empty()) {
          const auto place = cell_reference(*reference);
          if (!place) return std::unexpected(fmt::format("bad cell reference {}", *reference));
          cell_row = place->first;
          column = place->second;
        } else if (!first_cell) {
          // Without a reference a cell stands to the right of the one before: after "C4" (column
          // 2) it gets column 3. The first cell of a row stays at column 0, which is why
          // first_cell is needed.
          ++column;
        }
        first_cell = false;
        type = xml_stream::attribute(event->attributes, "t").value_or("");
        // Cleared at the start of the cell, because a cell without a value would otherwise take
        // over the text of the previous one.
        value.clear();
        in_inline = false;
        // An empty element has no end event to finish it, so the cell is completed here.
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
        // Only text inside a `t` element is collected, so white space between the runs stays out.
        // The end tag comes through here too and stops the collecting.
        into = event->kind == xml_stream::Kind::start && !in_hint ? Into::inline_text : Into::nothing;
      }
    }
    // Only the shared strings of the kept cells are read, however many the workbook holds.
    const std::vector<std::uint32_t> used = grid.shared_used();
    // The test does more than save a pass: read_shared() takes an empty list as the request to
    // note empty items, and would add to empty_ again.
    if (!used.empty()) {
      auto texts = read_shared(used);
      if (!texts) return std::unexpected(std::move(texts.error()));
      const auto text_of = [&](std::uint32_t index) -> std::string_view {
        // read_shared() answers in the order of `used`, so the position of an index in that sorted
        // list is also the position of its text. This holds for the indexes listed in `used` and
        // no others.
        return (*texts)[static_cast<std::size_t>(std::lower_bound(used.begin(), used.end(), index) - used.begin())];
      };
      if (auto filled = grid.fill_shared(text_of); !filled) return std::unexpected(std::move(filled.error()));
    }
    return std::move(grid).take();
  }

 private:
  // The shared strings, read as a stream: each item's text and the text of its runs, phonetic hints left out.
  // With `wanted` empty, notes only which items are empty (as `empty_`, one bit an item); else answers the
  // text of each item of `wanted` (in order), within the bound of a sheet's kept text.
  std::expected<std::vector<std::string>, std::string> read_shared(const std::vector<std::uint32_t>& wanted) {
    const std::string& part = shared_part_;
    auto source = member_source(zip_.get(), part, kMaxMember, budget_);
    if (!source) return std::unexpected(std::move(source.error()));
    xml_stream::Reader reader(std::move(*source), kMaxXmlPart);
    std::vector<std::string> texts;
    std::size_t kept = 0;
    std::uint64_t index = 0;  // of the item being read
    bool in_item = false;
    bool in_hint = false;
    bool in_text = false;
    bool empty = true;
    std::string item;
    // texts.size() doubles as the cursor into `wanted`. With {3, 7} it waits for item 3, and once
    // that text is stored, for item 7. The list must therefore be ascending and without repeats,
    // or the cursor would wait for an item already passed.
    const auto want = [&] { return texts.size() < wanted.size() && wanted[texts.size()] == index; };
    for (;;) {
      auto event = reader.next();
      if (!event) return std::unexpected(fmt::format("{}: {}", part, event.error()));
      if (event->kind == xml_stream::Kind::done) return texts;
      if (event->kind == xml_stream::Kind::text || event->kind == xml_stream::Kind::cdata) {
        if (!in_text) continue;
        // Noted for every item, before the test for wanted ones, as the first pass wants none and
        // needs just this.
        empty = empty && event->text.empty();
        if (!want()) continue;
        item += event->text;
        // `kept` counts the finished texts and `item` the one in progress, so a single long string
        // is stopped while it grows and not only at its end.
        if (kept + item.size() > kMaxHeldMember) {
          return std::unexpected(fmt::format("the sheet holds more than {} of cell text", megabytes(kMaxHeldMember)));
        }
        continue;
      }
      const std::string_view name = xml_stream::local_name(event->name);
      const bool starts = event->kind == xml_stream::Kind::start;
      if (name == "si") {
        // An empty `si` element passes through both this block and the next, being opened and
        // closed in one event. It must still be counted, or the indexes of all later strings would
        // be off by one.
        if (event->kind != xml_stream::Kind::end) {
          item.clear();
          empty = true;
        }
        if (event->kind != xml_stream::Kind::start) {
          if (wanted.empty()) {
            empty_.push_back(empty);
          } else if (want()) {
            kept += item.size();
            texts.push_back(std::move(item));
          }
          // Raised only after want() has been asked, which compares against the item just
          // finished.
          ++index;
        }
        in_item = starts;
      } else if (name == "rPh") {
        in_hint = starts;
      } else if (name == "t") {
        // Text counts only within an item and outside its phonetic hints; the end of the `t`
        // element sets this back to false.
        in_text = starts && in_item && !in_hint;
      }
    }
  }

  std::expected<void, std::string> finish_cell(Grid& grid, std::uint64_t row, std::uint64_t column,
                                               const std::string& type, const std::string& value) const {
    if (type == "s") {
      std::size_t index = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
      // The value must be a whole number and lie below the number of items seen in the first pass.
      // This check also makes sure that the second pass finds a text for each index handed to the
      // grid.
      if (ec != std::errc() || end != value.data() + value.size() || index >= empty_.size()) {
        return std::unexpected(fmt::format("shared string {} does not exist", value));
      }
      // A cell whose shared string is empty is dropped here, before it reaches the grid, so its
      // index is not among those fetched later.
      if (empty_[index]) return {};
      return grid.add_shared(row, column, static_cast<std::uint32_t>(index));
    }
    auto text = cell_text(type, value);
    if (!text) return std::unexpected(std::move(text.error()));
    // The other cells have their text at hand and are added directly, with no later filling.
    return grid.add(row, column, *text);
  }

  // `value` is the cell's <v>, or its inline string; a shared string's index is the caller's.
  std::expected<std::string, std::string> cell_text(std::string_view type, std::string_view value) const {
    if (type == "inlineStr") return std::string(value);
    // A boolean other than "1" or "0" is kept as written instead of failing the sheet.
    if (type == "b")
      return value == "1" ? std::string("true") : value == "0" ? std::string("false") : std::string(value);
    if (type == "str" || type == "e" || type == "d") return std::string(value);
    // Cells without a type, or with one not named above, hold numbers. An empty value is answered
    // before number_text() is asked, as there is no number to format.
    return value.empty() ? std::string() : number_text(value);
  }

  const Budget& budget_;
  Zip zip_;
  std::vector<std::string> parts_;  // the member holding each sheet, in the order of names_
  std::string shared_part_;
  std::vector<bool> empty_;  // of each shared string, whether its text is empty
};

}  // namespace

Opened open_xlsx(const fs::path& file, const Budget& budget) { return Xlsx::open(file, budget); }

}  // namespace quorvia::document_text::detail
