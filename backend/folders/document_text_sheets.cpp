// A workbook's cells gathered into a grid and written out as rows of tab-separated text, and the cell values
// the formats share.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "backend/folders/document_text_parts.hpp"

namespace quorvia::document_text::detail {

std::string megabytes(std::size_t bytes) { return fmt::format("{} MB", bytes / (1024 * 1024)); }

std::string out_of_time(const Budget& budget) {
  return fmt::format("\u2026[Reading stopped here: this document takes longer than {} s to read.]\n",
                     budget.time.count());
}

// A limit of 0 is raised to 1, because `render` writes nothing for a sheet without rows, not even
// the count of the rows left out.
Grid::Grid(std::uint64_t max_rows) : max_rows_(std::max<std::uint64_t>(max_rows, 1)) {}

// Answers with an error for a cell outside the limits, null for one below the shown rows, and
// otherwise its row in `loose_`, made on first use. A map keeps that pointer good while other rows
// are added, until the row itself is dropped.
std::expected<Row*, std::string> Grid::place(std::uint64_t row, std::uint64_t column, std::size_t bytes) {
  if (row >= kSheetRowLimit || column >= kSheetColumnLimit) {
    return std::unexpected(std::string("a cell lies outside the largest possible sheet"));
  }
  // Must be worked out before `widen`, which moves `first_row`.
  const bool earlier = seen_ && row < sheet_.first_row;
  widen(row, row, column, column);
  // A new first row shifts the window of shown rows up, so rows kept at its far end fall out. With
  // 3 rows shown and rows 5 to 7 kept, a cell in row 4 makes the window 4 to 6 and drops row 7.
  if (earlier) loose_.erase(loose_.lower_bound(sheet_.first_row + max_rows_), loose_.end());
  if (row >= sheet_.first_row + max_rows_) return nullptr;
  if (auto kept = keep(bytes); !kept) return std::unexpected(std::move(kept.error()));
  Row& line = loose_[row];
  line.row = row;
  return &line;
}

std::expected<void, std::string> Grid::add(std::uint64_t row, std::uint64_t column, std::string_view text) {
  // An empty cell doesn't even widen the rectangle, so blank cells around the data add no rows or
  // columns to the output.
  if (text.empty()) return {};
  auto line = place(row, column, text.size());
  if (!line) return std::unexpected(std::move(line.error()));
  if (*line != nullptr) (*line)->add(column, 1, text);
  return {};
}

std::expected<void, std::string> Grid::add_shared(std::uint64_t row, std::uint64_t column, std::uint32_t index) {
  // The length of the string isn't known yet, so only the cell is counted here; `fill_shared`
  // counts the bytes.
  auto line = place(row, column, 0);
  if (!line) return std::unexpected(std::move(line.error()));
  if (*line == nullptr) return {};
  (*line)->shared.emplace_back(static_cast<std::uint32_t>((*line)->cells.size()), index);
  (*line)->add(column, 1, {});
  return {};
}

// Call this once every cell has been added and before `fill_shared`, which clears the lists it
// reads.
std::vector<std::uint32_t> Grid::shared_used() const {
  std::vector<std::uint32_t> used;
  for (const auto& [number, line] : loose_) {
    for (const auto& [cell, index] : line.shared) used.push_back(index);
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  return used;
}

std::expected<void, std::string> Grid::fill_shared(const std::function<std::string_view(std::uint32_t)>& text) {
  for (auto& [number, line] : loose_) {
    for (const auto& [cell, index] : line.shared) {
      const std::string_view shared = text(index);
      // Counts bytes but no cell, as `place` already counted the cell. A string used by several
      // cells is counted and copied for each of them.
      if (auto kept = keep(shared.size(), 0); !kept) return kept;
      line.cells[cell].offset = static_cast<std::uint32_t>(line.text.size());
      line.cells[cell].length = static_cast<std::uint32_t>(shared.size());
      line.text += shared;
    }
    line.shared.clear();
  }
  return {};
}

// Relies on the rows coming in order: the first run fixes `first_row`, so the window never moves
// and nothing kept has to be dropped later.
std::expected<void, std::string> Grid::add_rows(Row row) {
  if (row.cells.empty() || row.row >= kSheetRowLimit) return {};
  // Cuts a run off at the sheet's end: 100 rows from row 1048570 become 6.
  row.repeat = std::min(row.repeat, kSheetRowLimit - row.row);
  const Cell& last = row.cells.back();
  widen(row.row, row.row + row.repeat - 1, row.cells.front().column, last.column + last.repeat - 1);
  if (row.row >= sheet_.first_row + max_rows_) return {};
  // A repeated cell or row is stored and counted once here; `render` bounds the text once the
  // repeats are written out.
  for (const Cell& cell : row.cells) {
    if (auto kept = keep(cell.length); !kept) return kept;
  }
  rows_.push_back(std::move(row));
  return {};
}

// Shared strings must be filled in before this, since they find their cells by position and the
// sort below changes the positions.
Sheet Grid::take() && {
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

void Grid::widen(std::uint64_t first_row, std::uint64_t last_row, std::uint64_t first_column,
                 std::uint64_t last_column) {
  // The first cells set the rectangle outright; taking the minimum with the initial zeros would
  // pin it to row 0 and column 0.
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
std::expected<void, std::string> Grid::keep(std::size_t bytes, std::size_t cells) {
  kept_text_ += bytes;
  kept_cells_ += cells;
  if (kept_text_ > kMaxMember) {
    return std::unexpected(fmt::format("the sheet holds more than {} of cell text", megabytes(kMaxMember)));
  }
  if (kept_text_ + kept_cells_ > kMaxText) {
    return std::unexpected(fmt::format("its text is larger than {}", megabytes(kMaxText)));
  }
  return {};
}

// `max_rows` should not exceed the limit the `Grid` was built with, or rows it did not keep would
// be missing without a word.
std::expected<void, std::string> render(const Sheet& sheet, std::size_t max_rows, std::string& out) {
  if (sheet.rows.empty()) return {};
  const std::uint64_t first_row = sheet.first_row;
  const std::uint64_t first_column = sheet.first_column;
  const std::uint64_t width = sheet.last_column - first_column + 1;
  const std::string empty_line = std::string(width - 1, '\t') + '\n';
  // `tabs` counts the tabs written so far. With columns 2 to 5 in the rectangle, "a" in column 2
  // and "b" in column 4, the line is "a", two tabs, "b", then one tab to fill the width.
  const auto line_of = [&](const Row& row) {
    std::string line;
    std::uint64_t tabs = 0;
    for (const Cell& cell : row.cells) {
      for (std::uint64_t column = cell.column; column < std::uint64_t{cell.column} + cell.repeat; ++column) {
        const std::uint64_t before = column - first_column;
        line.append(before - tabs, '\t');
        tabs = before;
        line += row.text_of(cell);
        // Repeats can make a line far longer than its stored text, so it is given up unfinished
        // here; the size check after it is appended then fails the whole sheet.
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
    // The gap before this row may have used up the shown rows.
    if (row_number >= first_row + shown) break;
    const std::string line = line_of(row);
    for (; row_number < row.row + row.repeat && row_number < first_row + shown; ++row_number) {
      out += line;
      if (out.size() > kMaxText) return too_long();
    }
  }
  // For rows 2 to 11 with 4 shown, this says 6 more rows.
  if (total > shown) out += fmt::format("\u2026[{} more rows]\n", total - shown);
  return {};
}

// Takes the shortest digits from scientific notation and places the decimal point itself. The
// value must be finite, as infinity and NaN are written without the exponent looked for here.
std::string number_text(double value) {
  std::array<char, 64> buffer{};
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view shortest(buffer.data(), written.ptr);
  const std::size_t e = shortest.find('e');
  std::string_view mantissa = shortest.substr(0, e);
  int exponent = 0;
  // `from_chars` does not accept a plus sign, so it is stepped over; a minus sign is left for it
  // to read.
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
  // 2.5e-03 has digits 25 and point -2, giving 0.0025. In the branches below, 1.5e+03 has point 4
  // and gives 1500, and 1.25e+01 has point 2 and gives 12.5.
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
  // Negative zero is written as plain 0.
  return out == "-0" ? "0" : out;
}

std::string number_text(std::string_view stored) {
  double value = 0;
  const auto [end, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), value);
  // The whole text has to be a number: "1E3" becomes 1000, while "12 kg", "1e999" and an empty
  // text stay as they are. "inf" and "nan" do parse, hence the check for a finite value.
  if (ec != std::errc() || end != stored.data() + stored.size() || !std::isfinite(value)) return std::string(stored);
  return number_text(value);
}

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
      // An unlisted code is shown in decimal, so 0x42 gives "#ERR66".
      return fmt::format("#ERR{}", code);
  }
}

double rk_value(std::uint32_t rk) {
  double value = 0;
  if ((rk & 2) != 0) {
    // The shift is done on a signed value so that negative numbers keep their sign. 49383 is 12345
    // shifted left by two with both flag bits set, which gives 123.45.
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    // The two flag bits are masked out and the other 30 become the top of the double, the rest
    // being zero: 0x3FF00000 gives 1, and 0x3FF00001 gives 0.01.
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 1) != 0 ? value / 100 : value;
}

}  // namespace quorvia::document_text::detail
