#pragma once
// Zip archives and workbooks written for the readers' tests and benchmarks.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quorvia::testing {

// A zip archive of these members (name, content), each deflated, in the order given.
using ZipMembers = std::vector<std::pair<std::string, std::string>>;
void write_zip(const std::filesystem::path& file, const ZipMembers& members);

// An .xlsx whose first sheet "First" holds the one cell "first" and whose `sheets` further sheets ("Tall 1",
// "Tall 2" ...) all name one part of `rows` rows of ten one-digit numbers: each of them costs the reading the
// whole part again, so the reading takes as long as wanted while the file stays small.
void write_workbook_sharing_one_part(const std::filesystem::path& file, int sheets, int rows);

// The text a reading gives of one of the tall sheets of that workbook, its heading line included.
[[nodiscard]] std::string tall_sheet_text(int sheet, int rows);

}  // namespace quorvia::testing
