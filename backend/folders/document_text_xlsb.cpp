// Binary Office workbooks (xlsb): records of a type and a size, in the same zip package as xlsx.
#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "backend/common/text.hpp"
#include "backend/folders/document_text_parts.hpp"

namespace quorvia::document_text::detail {
namespace {

namespace fs = std::filesystem;

// The fields of one binary workbook record, read front to back; every read checks what is left.
class Fields {
 public:
  explicit Fields(std::string_view data) : data_(data) {}

  // at_ never passes the end of the data, so the subtraction cannot wrap, and a count of any size
  // is compared correctly.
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
  // Least significant byte first: the loop starts at the top byte and shifts it up. The bytes 2C
  // 01 00 00 give 300. Nothing is consumed when fewer than 4 bytes are left.
  bool u32(std::uint32_t& value) {
    if (4 > data_.size() - at_) return false;
    value = 0;
    for (int i = 3; i >= 0; --i)
      value = (value << 8) | static_cast<std::uint8_t>(data_[at_ + static_cast<std::size_t>(i)]);
    at_ += 4;
    return true;
  }
  // The low half comes first. If only that half is present, at_ has already moved by 4, so the
  // caller must give up on the record after a failure.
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
    // An absent string counts as success and leaves `out` as it was, which is empty for the
    // callers here.
    if (count == 0xFFFFFFFF) return true;
    // Halves what is left instead of doubling the count: doubled in 32 bits, 0x80000001 would wrap
    // to 2 and pass.
    if (count > (data_.size() - at_) / 2) return false;
    const auto unit = [&](std::size_t i) {
      return static_cast<char16_t>(static_cast<std::uint8_t>(data_[at_ + 2 * i]) |
                                   (static_cast<std::uint8_t>(data_[at_ + 2 * i + 1]) << 8));
    };
    for (std::size_t i = 0; i < count; ++i) {
      const char16_t first = unit(i);
      char32_t c = first;
      // The next unit is looked at only if it still belongs to the string. A valid pair becomes
      // one character and uses up both units; a surrogate without its partner becomes U+FFFD, and
      // the unit after it is read on its own.
      if (first >= 0xD800 && first <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
        c = 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
        ++i;
      } else if (first >= 0xD800 && first <= 0xDFFF) {
        c = 0xFFFD;
      }
      text::append_utf8(c, out);
    }
    // Moved only after the loop, because unit() counts from at_.
    at_ += 2 * static_cast<std::size_t>(count);
    return true;
  }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

// `data` is a view into the part the record was read from, so it is usable only as long as those
// bytes are kept.
struct Record {
  std::uint32_t type = 0;
  std::string_view data;
};

// Reads a binary workbook part record by record: a type of up to 2 and a size of up to 4 seven-bit groups.
class Records {
 public:
  // Both arguments are kept as views and must outlive the reader; `member` serves only to name the
  // part in an error.
  Records(std::string_view part, std::string_view member) : part_(part), member_(member) {}

  // The next record, nullopt at the end; fails on a record that runs past the end of the part.
  std::expected<std::optional<Record>, std::string> next() {
    if (at_ >= part_.size()) return std::nullopt;
    Record record;
    std::uint32_t size = 0;
    // The type must be read before the size, as both calls move at_. Only then does at_ stand at
    // the body, so that the size can be held against what is left.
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
      // The low seven bits carry the value, lowest group first, and the top bit says that another
      // group follows. The bytes 0x91 0x01 give 0x11 + (1 << 7) = 145, which is kBeginSheetData.
      value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    // Reached when the last permitted group still has its top bit set; the number ends there all
    // the same.
    return true;
  }

  std::string_view part_;
  std::string_view member_;
  std::size_t at_ = 0;
};

// open() reads the sheet list and all shared strings up front, so that sheet() only has to load
// one part and look its strings up by index. names_ and parts_ are filled in step and share the
// sheet index. The zip stays open for later calls, and the budget, held by reference, must outlive
// the book.
class Xlsb final : public Workbook {
 public:
  explicit Xlsb(const Budget& budget) : budget_(budget) {}

  static Opened open(const fs::path& file, const Budget& budget) {
    auto archive = open_zip(file);
    if (!archive) return std::unexpected(std::move(archive.error()));
    auto book = std::make_unique<Xlsb>(budget);
    book->zip_ = std::move(*archive);
    auto workbook = read_member(book->zip_.get(), "xl/workbook.bin", budget);
    if (!workbook) return std::unexpected(std::move(workbook.error()));
    auto rels = relationships(book->zip_.get(), "xl/_rels/workbook.bin.rels", "xl/sharedStrings.bin", budget);
    if (!rels) return std::unexpected(std::move(rels.error()));
    // The records are views into *workbook, which therefore has to stay in place until the loop is
    // done.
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
      // Eight bytes of other fields come before the relationship id, and the name follows the id.
      if (!fields.skip(8) || !fields.wide(id) || !fields.wide(name)) {
        return std::unexpected(std::string("xl/workbook.bin: a sheet record is cut short"));
      }
      const auto target = rels->targets.find(id);
      book->names_.push_back(std::move(name));
      // A sheet whose id has no target is still listed, with an empty part; only an attempt to
      // read that sheet fails, not the opening of the workbook.
      book->parts_.push_back(target == rels->targets.end() ? std::string() : target->second);
    }
    // A workbook without this member opens normally with shared_ empty, and a cell that refers to
    // a shared string then fails.
    if (has_member(book->zip_.get(), rels->shared)) {
      auto bytes = read_member(book->zip_.get(), rels->shared, budget);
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
        // One flags byte precedes the text. Whatever follows the text in the record is left
        // unread.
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
    auto bytes = read_member(zip_.get(), parts_[index], budget_);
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
      // Records outside the sheet data are ignored, which matters because the row and cell types
      // are told apart by small numbers alone.
      if (record.type == kBeginSheetData || record.type == kEndSheetData) {
        in_data = record.type == kBeginSheetData;
        continue;
      }
      // The types 0 to 11 are the row header and the cells, so a single comparison drops the rest.
      if (!in_data || record.type > kFormulaError) continue;
      Fields fields(record.data);
      const auto cut_short = [&] {
        return std::unexpected(fmt::format("{}: a cell record is cut short", parts_[index]));
      };
      if (record.type == kRowHeader) {
        // Cells carry no row of their own: the number stays in `row` for the cells after it, until
        // the next row header.
        if (!fields.u32(row)) return cut_short();
        continue;
      }
      std::uint32_t column = 0;
      // Each cell starts with its column and 4 bytes of formatting, which are passed over to reach
      // the value.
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
          // Copied, since the same shared string may be used by other cells and other sheets.
          text = shared_[word];
          break;
        // Type 1 ends up here: a cell without a value, which goes on with empty text.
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

  const Budget& budget_;
  Zip zip_;
  std::vector<std::string> parts_;
  std::vector<std::string> shared_;
};

}  // namespace

Opened open_xlsb(const fs::path& file, const Budget& budget) { return Xlsb::open(file, budget); }

}  // namespace quorvia::document_text::detail
