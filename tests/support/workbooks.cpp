/*
 * Builds small .xlsx files by hand, as XML strings packed into a zip, together with the text
 * expected from reading them. The workbook writer collects the sheet list, the relationships and
 * the cell data, then hands all parts to write_zip. The expected text is computed from the same
 * row and column formula rather than read back from the file, so the two functions have to change
 * together.
 */
#include "tests/support/workbooks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvia::testing {

namespace {

constexpr std::string_view kHead = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::size_t kShown = 5000;  // rows a reading shows of a sheet
constexpr int kColumns = 10;

std::string sheet_xml(std::string_view rows) {
  return fmt::format(
      R"({}<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>{}</sheetData></worksheet>)",
      kHead, rows);
}

}  // namespace

void write_zip(const std::filesystem::path& file, const ZipMembers& members) {
  int code = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  // The ASSERT macros return from the function on failure, which they can do just in one that
  // returns void; the caller itself runs on.
  ASSERT_NE(archive, nullptr) << code;
  for (const auto& [name, content] : members) {
    // The final 0 leaves the buffer with the caller. libzip reads it when zip_close writes the
    // archive, so `members` must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << zip_strerror(archive);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

void write_workbook_sharing_one_part(const std::filesystem::path& file, int sheets, int rows) {
  std::string tall;
  for (int row = 1; row <= rows; ++row) {
    tall += fmt::format(R"(<row r="{}">)", row);
    for (int column = 0; column < kColumns; ++column) {
      // The digit runs diagonally: row 3, column 9 is cell J3 with (3 + 9) % 10 = 2.
      tall += fmt::format(R"(<c r="{}{}"><v>{}</v></c>)", static_cast<char>('A' + column), row, (row + column) % 10);
    }
    tall += "</row>";
  }
  std::string names = R"(<sheet name="First" sheetId="1" r:id="rId1"/>)";
  std::string rels =
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/first.xml"/>)";
  for (int sheet = 1; sheet <= sheets; ++sheet) {
    // "First" holds id 1, so the tall sheets start at 2: "Tall 1" gets sheetId 2 and rId2, which
    // the relationship below must repeat.
    names += fmt::format(R"(<sheet name="Tall {}" sheetId="{}" r:id="rId{}"/>)", sheet, sheet + 1, sheet + 1);
    rels += fmt::format(
        R"(<Relationship Id="rId{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/tall.xml"/>)",
        sheet + 1);
  }
  const ZipMembers members = {
      {"[Content_Types].xml", std::string(kHead) + "<Types/>"},
      {"xl/workbook.xml",
       fmt::format(
           R"({}<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>{}</sheets></workbook>)",
           kHead, names)},
      {"xl/_rels/workbook.xml.rels",
       fmt::format(
           R"({}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{}</Relationships>)",
           kHead, rels)},
      {"xl/worksheets/first.xml", sheet_xml(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>first</t></is></c></row>)")},
      {"xl/worksheets/tall.xml", sheet_xml(tall)},
  };
  write_zip(file, members);
}

std::string tall_sheet_text(int sheet, int rows) {
  std::string text = fmt::format("## Tall {}\n", sheet);
  const int shown = std::min(rows, static_cast<int>(kShown));
  for (int row = 1; row <= shown; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      if (column > 0) text += '\t';
      text += static_cast<char>('0' + (row + column) % 10);
    }
    text += '\n';
  }
  // With 5003 rows, 5000 are listed and this line says "[3 more rows]"; at 5000 or fewer it is
  // left out.
  if (rows > shown) text += fmt::format("\u2026[{} more rows]\n", rows - shown);
  return text;
}

}  // namespace quorvia::testing
