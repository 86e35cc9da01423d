// OpenDocument spreadsheets (ods): `content.xml` parsed whole, repeated rows and cells counted, never expanded.
#include <algorithm>
#include <pugixml.hpp>

#include "backend/folders/document_text_parts.hpp"

namespace quorvia::document_text::detail {
namespace {

namespace fs = std::filesystem;

// Bounds the recursion of paragraph_text and of rows, whose depth the file decides; past it
// paragraph_text leaves the deeper text out, while rows fails the sheet.
constexpr int kMaxNesting = 32;

void paragraph_text(pugi::xml_node node, std::string& out, int depth) {
  if (depth > kMaxNesting) return;
  for (pugi::xml_node part : node.children()) {
    if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) {
      out += part.value();
      continue;
    }
    const std::string_view name = local_name(part.name());
    if (name == "s") {
      // A missing count means one space; a given one is held to 1..1024, so 0 gives one space and
      // 5000 gives 1024, and the file cannot ask for an arbitrarily long run.
      out.append(std::clamp<std::size_t>(part.attribute("text:c").as_uint(1), 1, 1024), ' ');
    } else if (name == "tab") {
      out += '\t';
    } else if (name == "line-break") {
      out += '\n';
    } else if (name != "annotation") {
      // Elements without a case of their own are entered for the text inside them; an annotation
      // is skipped with all it holds.
      paragraph_text(part, out, depth + 1);
    }
  }
}

// Numbers, dates, times and booleans come from the value attributes, not from the paragraphs that
// show them formatted; other types take their paragraphs.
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

// At least 1, so a count of 0 still takes a place, and at most kSheetRowLimit, which keeps the
// sums in rows small; rows cuts column counts further.
std::uint64_t repeated(pugi::xml_node node, const char* attribute) {
  const std::uint64_t count = node.attribute(attribute).as_ullong(1);
  return std::clamp<std::uint64_t>(count, 1, kSheetRowLimit);
}

// Opening parses all of content.xml but only notes the table nodes; a table's cells are turned
// into text when sheet asks for it. names_ and tables_ grow together, so one index serves both.
class Ods final : public Workbook {
 public:
  static Opened open(const fs::path& file, const Budget& budget) {
    auto archive = open_zip(file);
    if (!archive) return std::unexpected(std::move(archive.error()));
    auto bytes = read_member(archive->get(), "content.xml", budget, kMaxXmlPart);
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
        // Groups share row_number with their parent, so the numbering runs on through them in
        // document order.
        if (auto walked = rows(item, grid, row_number, depth + 1); !walked) return walked;
        continue;
      }
      if (name != "table-row") continue;
      Row row{row_number, repeated(item, "table:number-rows-repeated"), {}};
      std::uint64_t column = 0;
      for (pugi::xml_node cell : item.children()) {
        const std::string_view kind = local_name(cell.name());
        // A covered cell still takes up its columns; passing over it would shift the cells after
        // it to the left.
        if (kind != "table-cell" && kind != "covered-table-cell") continue;
        const std::uint64_t count = repeated(cell, "table:number-columns-repeated");
        if (column < kSheetColumnLimit) {
          const std::string text = ods_cell_text(cell);
          if (!text.empty()) row.add(column, std::min(count, kSheetColumnLimit - column), text);
        }
        // Empty cells move the column on too: "a" repeated 3 times, then 2 empty ones, puts the
        // next cell at column 5.
        column = std::min(column + count, kSheetColumnLimit);
      }
      // Done before the row is moved away, since it reads row.repeat; a row at 10 repeated 4 times
      // puts the next at 14.
      row_number = std::min(row_number + row.repeat, kSheetRowLimit);
      if (auto added = grid.add_rows(std::move(row)); !added) return added;
    }
    return {};
  }

  std::unique_ptr<pugi::xml_document> document_;
  // Handles into document_, not copies, so they are valid only while it lives.
  std::vector<pugi::xml_node> tables_;
};

}  // namespace

Opened open_ods(const fs::path& file, const Budget& budget) { return Ods::open(file, budget); }

}  // namespace quorvia::document_text::detail
