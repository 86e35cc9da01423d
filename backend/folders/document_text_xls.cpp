// Excel 97-2003 workbooks (xls): BIFF8 records in the "Workbook" stream of a compound file, which libgsf opens.
// A formula cell keeps the value it last had (a number, a boolean, an error, or the text of the STRING
// record after it), and that value is its text, as for every other format.
#include <fmt/format.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-utils.h>

#include <array>
#include <cstring>

#include "backend/common/text.hpp"
#include "backend/folders/document_text_parts.hpp"

namespace quorvia::document_text::detail {
namespace {

namespace fs = std::filesystem;

// Gives back one reference instead of deleting, because GObject instances are reference counted
// and others may still hold the same object. Taking void* lets one deleter serve GsfInput and
// GsfInfile alike.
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

// The casts through std::uint8_t matter where char is signed: a byte of 0xFF would otherwise widen
// to -1 and set every higher bit. The bytes 0x09 0x08 give 0x0809. The caller must already know
// that two bytes exist at `at`; le32 needs four in the same way, and le64_double eight.
std::uint16_t le16(std::string_view data, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(data[at]) |
                                    (static_cast<std::uint8_t>(data[at + 1]) << 8));
}
std::uint32_t le32(std::string_view data, std::size_t at) {
  return static_cast<std::uint32_t>(le16(data, at)) | (static_cast<std::uint32_t>(le16(data, at + 2)) << 16);
}
// The low half is stored first. The bits are copied with memcpy because reading an integer through
// a double pointer would break the aliasing rules.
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
  // Keeps a reference, not a copy, so the record must stay alive and unchanged while its strings
  // are read. `at` must not lie past the end of the data: skip() and left() subtract it from the
  // size without a sign.
  explicit BiffStrings(const BiffRecord& record, std::size_t at = 0) : record_(record), at_(at) {}

  [[nodiscard]] bool ended() const { return at_ >= record_.data.size(); }
  // Compares the count with what is left instead of adding it to at_, so a huge count cannot wrap
  // round and pass.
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
    // Both sizes stand before the characters, the run count first, although the blocks they
    // measure come after them. Without `extended` the two bits are ignored and both sizes stay 0,
    // so reading stops right after the last character.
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
      // Tested only between characters. A string whose count begins exactly at a break has no
      // additional flags byte there, and at_break() passes over that break once at_ has moved on.
      // The width may change here, so one string can begin with single bytes and go on with
      // two-byte units.
      if (at_break()) {
        if (1 > left()) return false;
        wide = (static_cast<std::uint8_t>(record_.data[at_++]) & 0x01) != 0;
      }
      const std::size_t size = wide ? 2 : 1;
      if (size > left()) return false;
      const auto unit =
          static_cast<char16_t>(wide ? le16(record_.data, at_) : static_cast<std::uint8_t>(record_.data[at_]));
      at_ += size;
      // Because `pending` lives outside the steps of the loop, a pair may be split by a break. The
      // units 0xD83D 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate
      // without its low half becomes U+FFFD, and the current unit is then handled afresh below.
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
    // A run takes 4 bytes. The two blocks are passed over in the joined data, across any break,
    // and only by landing exactly behind them can the next shared string be read from the right
    // place.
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

// open() finds the stream and runs read_globals() once, which fills names_, offsets_ and shared_;
// after that sheet() may be called for the sheets in any order. Both move the position of stream_
// and count in records_, so two reads of one book must not overlap. The budget is held by
// reference and has to outlive the book.
class Xls final : public Workbook {
 public:
  explicit Xls(const Budget& budget) : budget_(budget) {}

  static Opened open(const fs::path& file, const Budget& budget) {
    // A static local is initialised once, even when several threads open their first workbook at
    // the same moment.
    static const bool ready = [] {
      gsf_init();
      return true;
    }();
    static_cast<void>(ready);
    GError* error = nullptr;
    GPtr<GsfInput> input(gsf_input_stdio_new(file.c_str(), &error));
    if (!input) {
      // The message has to be copied before g_error_free, which releases it together with the
      // error.
      std::string reason = error != nullptr ? error->message : "the file cannot be opened";
      if (error != nullptr) g_error_free(error);
      return std::unexpected(std::move(reason));
    }
    GPtr<GsfInfile> compound(gsf_infile_msole_new(input.get(), &error));
    if (!compound) {
      if (error != nullptr) g_error_free(error);
      return std::unexpected(std::string("it is not an Excel 97-2003 workbook"));
    }
    auto book = std::make_unique<Xls>(budget);
    book->stream_.reset(gsf_infile_child_by_name(compound.get(), "Workbook"));
    if (!book->stream_) {
      // The "Book" stream is looked up only to give a more exact reason for the failure; nothing
      // is read from it.
      GPtr<GsfInput> older(gsf_infile_child_by_name(compound.get(), "Book"));
      return std::unexpected(
          std::string(older ? "it is an Excel 5.0/95 workbook, which is not read" : "it holds no workbook"));
    }
    if (auto read = book->read_globals(); !read) return std::unexpected(std::move(read.error()));
    return book;
  }

  std::expected<Sheet, std::string> sheet(std::size_t index, std::size_t max_rows) override {
    // The index is not checked here, so it must be below the number of sheets found by
    // read_globals(). The offset counts from the start of the stream, which makes it irrelevant
    // where the previous read stopped.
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
      // The sheet's own BOF raises the depth to 1 and that of an embedded chart to 2. The chart's
      // records are then passed over by the depth test below, and its EOF only brings the depth
      // back to 1 instead of ending the sheet.
      if (record.type == kBiffBof) {
        ++depth;
        continue;
      }
      if (record.type == kBiffEof) {
        if (--depth <= 0) break;
        continue;
      }
      if (depth != 1) continue;
      // A view into the record, good until the next read_record() refills it. The cell records
      // start with row, column and format index of 2 bytes each, so the value begins at offset 6:
      // a double needs 14 bytes in all, an RK number 10.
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
          // After row and first column come 6 bytes a cell (format index, RK number), and the last
          // 2 bytes hold the last column. With three cells the size is 24: the ends 10, 16 and 22
          // fit within 22, and the next, 28, does not. The size check above keeps the subtraction
          // from wrapping.
          for (std::size_t i = 0; 4 + 6 * i + 6 <= data.size() - 2 && added; ++i) {
            added = add(row, first + i, number_text(rk_value(le32(data, 4 + 6 * i + 2))));
          }
          break;
        }
        case kBiffLabelSst: {
          if (data.size() < 10) return cut_short();
          const std::uint32_t index = le32(data, 6);
          // The index comes from the file and shared_ may hold fewer strings than that, so it is
          // checked before use.
          if (index >= shared_.size()) return std::unexpected(fmt::format("shared string {} does not exist", index));
          added = add(le16(data, 0), le16(data, 2), shared_[index]);
          break;
        }
        case kBiffLabel:
        case kBiffRString: {
          if (data.size() < 6) return cut_short();
          std::string text;
          // The count of the string follows the three leading fields. Formatting runs behind the
          // characters are left unread, since nothing after the text is needed.
          BiffStrings strings(record, 6);
          if (!strings.text(text, true, false)) return cut_short();
          added = add(le16(data, 0), le16(data, 2), text);
          break;
        }
        case kBiffBoolErr:
          if (data.size() < 8) return cut_short();
          // Byte 7 says how to read byte 6: as an error code if it is not 0, otherwise as a
          // boolean.
          added = add(le16(data, 0), le16(data, 2),
                      data[7] != 0 ? error_code_text(static_cast<std::uint8_t>(data[6]))
                                   : std::string(data[6] != 0 ? "true" : "false"));
          break;
        case kBiffFormula: {
          if (data.size() < 14) return cut_short();
          const std::uint16_t row = le16(data, 0);
          const std::uint16_t column = le16(data, 2);
          // Ends a wait left over from an earlier formula, so that a later STRING record cannot be
          // put into the wrong cell.
          awaiting = false;
          // The result fills bytes 6 to 13. If its top two bytes are both 0xFF it is not a number
          // (as a double it would be a NaN); byte 6 then gives the kind and byte 8 the boolean or
          // error code. Kinds other than 0, 1 and 2 add no cell.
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
          // A STRING record that no formula waits for is passed over. Records of types not handled
          // here may stand between the formula and its text, as they leave `awaiting` set.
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
  // The next record, joined with the records that continue it; nothing at the end of the stream. Fails
  // with kSpent once the budget is spent (looked at every few thousand records).
  std::expected<bool, std::string> read_record(BiffRecord& record) {
    // The count is raised after the test, so the very first record checks the budget, and then
    // each 4096th after it.
    if (records_++ % 4096 == 0 && budget_.spent()) return std::unexpected(std::string(kSpent));
    std::array<guint8, 4> header{};
    // The read also gives null when fewer than 4 bytes are left, so a short tail counts as the end
    // of the stream.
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
      // The end of the stream here still leaves a complete record, hence true; the next call
      // reports the end.
      if (gsf_input_read(stream_.get(), header.size(), header.data()) == nullptr) return true;
      if ((header[0] | (header[1] << 8)) != kBiffContinue) {
        // The header just read belongs to the next record, so the position goes back by its 4
        // bytes. The size is cast to the signed offset type first, because negating an unsigned
        // value would give a huge positive one.
        gsf_input_seek(stream_.get(), -static_cast<gsf_off_t>(header.size()), G_SEEK_CUR);
        return true;
      }
      // Noted before the body is appended, while the size is still the offset at which the
      // continuation will begin.
      record.breaks.push_back(record.data.size());
      if (auto body = append_body(record, static_cast<std::size_t>(header[2] | (header[3] << 8))); !body) return body;
      // A body is at most 65535 bytes long, so the data can pass the limit by no more than one
      // body before this stops it.
      if (record.data.size() > kMaxHeldMember) return std::unexpected(std::string("a record is too large"));
    }
  }

  std::expected<bool, std::string> append_body(BiffRecord& record, std::size_t size) {
    const std::size_t old = record.data.size();
    record.data.resize(old + size);
    // gsf_input_read returns null for a read of 0 bytes as well, so without this test an empty
    // record would look like a truncated one.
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
    // The first record must be a BOF whose version field is 0x0600, the mark of BIFF8; the offsets
    // used for the other records hold for that layout.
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
        // Skipped before anything is stored, so a sheet index counts worksheets only and not the
        // other kinds between them.
        if (record.data[5] != 0) continue;
        std::string name;
        BiffStrings strings(record, 6);
        if (!strings.text(name, false, false)) return std::unexpected(std::string("a sheet record is cut short"));
        names_.push_back(std::move(name));
        // Stored together with the name, and only once that has been read, so that names_ and
        // offsets_ keep the same index for the same sheet.
        offsets_.push_back(le32(record.data, 0));
      } else if (record.type == kBiffSst) {
        if (record.data.size() < 8) return std::unexpected(std::string("the shared strings are cut short"));
        const std::uint32_t count = le32(record.data, 4);
        BiffStrings strings(record, 8);
        // The loop ends with the data as well as with the count. A count higher than the strings
        // present leaves shared_ shorter, and a cell pointing past its end fails in sheet().
        for (std::uint32_t i = 0; i < count && !strings.ended(); ++i) {
          std::string text;
          if (!strings.text(text, true, true)) return std::unexpected(std::string("the shared strings are cut short"));
          shared_.push_back(std::move(text));
        }
      }
    }
  }

  const Budget& budget_;
  std::uint64_t records_ = 0;
  GPtr<GsfInput> stream_;
  std::vector<std::uint32_t> offsets_;  // of each sheet's BOF record in the stream
  std::vector<std::string> shared_;
};

}  // namespace

Opened open_xls(const fs::path& file, const Budget& budget) { return Xls::open(file, budget); }

}  // namespace quorvia::document_text::detail
