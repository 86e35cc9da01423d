#pragma once
// The pieces the document readers share: zip members read within bounds, the XML helpers of the zip-based
// formats, and a workbook's sheets gathered into a grid and written out as text. Only the document_text
// sources include this header; everything else goes through document_text.hpp.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/folders/document_text.hpp"
#include "backend/folders/xml_stream.hpp"

typedef struct zip zip_t;  // as <zip.h> declares it

namespace pugi {
class xml_node;
class xml_document;
}  // namespace pugi

namespace quorvia::document_text::detail {

inline constexpr std::uint64_t kSheetRowLimit = 1048576;  // the largest sheet any of these formats holds
inline constexpr std::uint64_t kSheetColumnLimit = 16384;

// "{n} MB", rounded down.
[[nodiscard]] std::string megabytes(std::size_t bytes);

// ------------------------------------------------------------------------------------------------ zip

struct ZipDiscard {
  void operator()(zip_t* archive) const;
};
using Zip = std::unique_ptr<zip_t, ZipDiscard>;

// Opens a zip archive for reading; fails with libzip's reason.
[[nodiscard]] std::expected<Zip, std::string> open_zip(const std::filesystem::path& file);
[[nodiscard]] bool has_member(zip_t* archive, const std::string& name);
// The member's bytes piece by piece. The size the archive claims is not trusted: reading fails once more
// than `limit` bytes came out, and a member that says it unpacks to more is refused before anything is
// inflated. Reading also fails, with `kSpent`, once `budget` is spent; the budget is borrowed for as long as
// the source lives.
[[nodiscard]] std::expected<xml_stream::Source, std::string> member_source(zip_t* archive, const std::string& name,
                                                                           std::size_t limit, const Budget& budget);
// The member named exactly `name`, unpacked into memory, bounded as `member_source` bounds it.
[[nodiscard]] std::expected<std::string, std::string> read_member(zip_t* archive, const std::string& name,
                                                                  const Budget& budget,
                                                                  std::size_t limit = kMaxHeldMember);

// The text of the Word document at `file`, as `docx_text` answers it, handed to `pieces` as it is read.
[[nodiscard]] std::expected<std::string, std::string> word_text_of(const std::filesystem::path& file,
                                                                   const Budget& budget, const Pieces& pieces);

// Why a reading failed once its budget was spent; the caller asks the budget which way it was.
inline constexpr std::string_view kSpent = "the reading ran out of time";
// The sentence that ends the text of a reading cut short by its time.
[[nodiscard]] std::string out_of_time(const Budget& budget);

// ------------------------------------------------------------------------------------------------ XML

// "x:name" -> "name".
[[nodiscard]] std::string_view local_name(std::string_view name);
// The first child whose local name is `local`; an empty node when there is none.
[[nodiscard]] pugi::xml_node child(pugi::xml_node node, std::string_view local);
// A whole XML member parsed; fails with "{member}: {reason} at byte {n}".
[[nodiscard]] std::expected<std::unique_ptr<pugi::xml_document>, std::string> parse_xml(const std::string& bytes,
                                                                                        std::string_view member);

// The members a workbook's relationships name by id, and its shared strings member (`shared` when none is named).
struct Relationships {
  std::map<std::string, std::string, std::less<>> targets;
  std::string shared;
};
[[nodiscard]] std::expected<Relationships, std::string> relationships(zip_t* archive, const std::string& member,
                                                                      std::string shared, const Budget& budget);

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
  // Cells whose text is a workbook's shared string, still to be filled in: (position in `cells`, string).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> shared;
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
  explicit Grid(std::uint64_t max_rows);

  // Cells in any order; a cell seen twice keeps its first text.
  [[nodiscard]] std::expected<void, std::string> add(std::uint64_t row, std::uint64_t column, std::string_view text);
  // A cell whose text is the workbook's shared string `index`, which is not empty; its text is given to
  // `fill_shared` once the sheet has been read, so that only the strings of the kept cells are looked up.
  [[nodiscard]] std::expected<void, std::string> add_shared(std::uint64_t row, std::uint64_t column,
                                                            std::uint32_t index);
  // The shared strings the kept cells use, in order, each once.
  [[nodiscard]] std::vector<std::uint32_t> shared_used() const;
  // Fills in the text of every shared cell kept; `text` answers each string of `shared_used()`.
  [[nodiscard]] std::expected<void, std::string> fill_shared(
      const std::function<std::string_view(std::uint32_t)>& text);
  // A run of rows as ODS writes them: in order, after every row given before, cells in column order.
  [[nodiscard]] std::expected<void, std::string> add_rows(Row row);
  [[nodiscard]] Sheet take() &&;

 private:
  void widen(std::uint64_t first_row, std::uint64_t last_row, std::uint64_t first_column, std::uint64_t last_column);
  // The row of a cell at `row`, `column` that is kept; none for a cell that only widens the rectangle.
  std::expected<Row*, std::string> place(std::uint64_t row, std::uint64_t column, std::size_t bytes);
  std::expected<void, std::string> keep(std::size_t bytes, std::size_t cells = 1);

  std::uint64_t max_rows_;
  bool seen_ = false;
  Sheet sheet_;
  std::size_t kept_text_ = 0;
  std::size_t kept_cells_ = 0;
  std::map<std::uint64_t, Row> loose_;
  std::vector<Row> rows_;
};

// Appends one sheet's rows: the rectangle of its cells with text, at most `max_rows` of its rows.
[[nodiscard]] std::expected<void, std::string> render(const Sheet& sheet, std::size_t max_rows, std::string& out);

// A number as text: whole numbers as integers, others in decimal, never an exponent. The digits are the
// shortest that read back as the same double, padded with zeros to the decimal point (6.02214076E+23 gives
// 602214076000000000000000, not the exact binary value 602214075999999987023872).
[[nodiscard]] std::string number_text(double value);
// A number stored as text in the file, written as `number_text` writes it; the text as it is when it is not
// a finite number.
[[nodiscard]] std::string number_text(std::string_view stored);
// The text of a cell error code of the binary formats ("#DIV/0!" ...).
[[nodiscard]] std::string error_code_text(std::uint8_t code);
// A number stored in 30 bits: a whole number or the top of a double, possibly times 100.
[[nodiscard]] double rk_value(std::uint32_t rk);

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

// One opener per format; each fails with the reason the file cannot be read as that format. The workbook
// borrows `budget` for its life and fails with `kSpent` once it is spent.
[[nodiscard]] Opened open_xls(const std::filesystem::path& file, const Budget& budget);
[[nodiscard]] Opened open_xlsx(const std::filesystem::path& file, const Budget& budget);
[[nodiscard]] Opened open_xlsb(const std::filesystem::path& file, const Budget& budget);
[[nodiscard]] Opened open_ods(const std::filesystem::path& file, const Budget& budget);

}  // namespace quorvia::document_text::detail
