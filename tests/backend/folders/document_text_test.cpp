#include "backend/folders/document_text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/process.hpp"
#include "backend/folders/folders.hpp"
#include "tests/support/build_tree.hpp"
#include "tests/support/pdfs.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/workbooks.hpp"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using document_text::Budget;
using document_text::docx_text;
using document_text::sheets_text;

using Members = testing::ZipMembers;

void put(const fs::path& file, std::string_view bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// The documents of tests/fixtures/documents, made by tests/fixtures/make-documents.
fs::path fixture(std::string_view name) { return testing::source_dir() / "tests" / "fixtures" / "documents" / name; }

// A zip archive holding `members`, written with the same library a document's maker would use.
using testing::write_zip;

std::string word_xml(std::string_view body) {
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>{}</w:body></w:document>)",
      body);
}

// ----------------------------------------------------------------------------------------------- Word

TEST(DocxText, KeepsRunTextWithParagraphsTabsAndBreaks) {
  testing::TempDir dir;
  write_zip(dir / "a.docx",
            {{"word/document.xml",
              "<?xml version=\"1.0\"?>\n<!-- made by hand --><!DOCTYPE w:document [<!ENTITY x \"y>\">]>" +
                  word_xml("<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:tab/><w:t xml:space=\"preserve\"> world </w:t>"
                           "</w:r></w:p>\n"
                           "<w:p/>\n"
                           "<w:p><w:r><w:t>a&lt;b&gt;&amp;&apos;&quot;&#233;&#x1F600;&nbsp;&x;!</w:t><w:br/>"
                           "<w:t><![CDATA[cdata]]>x</w:t></w:r></w:p>"
                           "<w:p><w:r><w:delText>gone</w:delText><w:instrText> PAGE </w:instrText></w:r></w:p>"
                           "<w:p><w:r><w:tab></w:tab><w:br></w:br><w:t>2</w:t></w:r></w:p>")
                      .substr(std::string_view(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)").size())},
             {"word/other.xml", "<w:t>not this</w:t>"}});
  auto text = docx_text(dir / "a.docx");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Hello\t world \na<b>&'\"\u00e9\U0001F600!\nx\n\n2\n");
}

TEST(DocxText, TabStopsAreNotText) {
  testing::TempDir dir;
  write_zip(dir / "tabs.docx",
            {{"word/document.xml",
              word_xml("<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"2880\"/><w:tab w:val=\"right\" "
                       "w:pos=\"9000\"/></w:tabs></w:pPr><w:r><w:t>Name</w:t></w:r><w:r><w:tab/><w:t>Total</w:t>"
                       "</w:r></w:p>")}});
  auto text = docx_text(dir / "tabs.docx");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Name\tTotal\n");
}

TEST(DocxText, DamagedFilesAnswerOneSentence) {
  testing::TempDir dir;
  put(dir / "tiny.docx", "PK");
  write_zip(dir / "no-document.docx", {{"../word/document.xml", word_xml("<w:p/>")},
                                       {"/word/document.xml", word_xml("<w:p/>")},
                                       {"word/Document.xml", word_xml("<w:p/>")}});
  struct Case {
    std::string name;
    std::string xml;  // word/document.xml, or empty for the files made above
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"missing.docx", "", "This Word file could not be read: "},
      {"tiny.docx", "", "This Word file could not be read: "},
      {"no-document.docx", "", "This Word file could not be read: the archive has no member word/document.xml"},
      {"mismatched.docx", word_xml("<w:p><w:r><w:t>x</w:r></w:p>"),
       "This Word file could not be read: mismatched end tag </w:r>"},
      {"unclosed.docx", word_xml("<w:p><w:r><w:t>x").substr(0, 60), "This Word file could not be read: "},
      {"entity.docx", word_xml("<w:p><w:r><w:t>a &amp b</w:t></w:r></w:p>"),
       "This Word file could not be read: unterminated entity reference"},
      {"reference.docx", word_xml("<w:p><w:r><w:t>&#0;</w:t></w:r></w:p>"),
       "This Word file could not be read: invalid character reference"},
      {"empty.docx", "<?xml version=\"1.0\"?>", "This Word file could not be read: no root element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.xml.empty()) write_zip(dir / c.name, {{"word/document.xml", c.xml}});
    auto text = docx_text(dir / c.name);
    ASSERT_FALSE(text) << *text;
    EXPECT_TRUE(text.error().starts_with(c.expected_start)) << text.error();
    EXPECT_GT(text.error().size(), std::string_view("This Word file could not be read: ").size());
  }
}

TEST(DocxText, RefusesAMemberThatUnpacksPastTheBound) {
  testing::TempDir dir;
  write_zip(dir / "bomb.docx", {{"word/document.xml", std::string(document_text::kMaxMember + 1, ' ')}});
  ASSERT_LT(fs::file_size(dir / "bomb.docx"), 2u * 1024 * 1024);
  auto text = docx_text(dir / "bomb.docx");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "This Word file could not be read: word/document.xml unpacks to more than 256 MB");
}

// ---------------------------------------------------------------------------------------------- sheets

using testing::in_child;

constexpr std::string_view kXmlHead = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

std::string sheet_xml(std::string_view rows) {
  return fmt::format(
      R"({}<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>{}</sheetData></worksheet>)",
      kXmlHead, rows);
}

// A workbook with the sheets "Sales" (cells B2:D4, one styled empty cell below) and "Notes 2" (empty);
// `sales` replaces the first sheet's XML.
Members xlsx_members(std::string sales = "") {
  if (sales.empty()) {
    sales = sheet_xml(
        R"(<row r="2"><c r="B2" t="s"><v>0</v></c><c r="C2" t="s"><v>1</v></c><c r="D2" t="inlineStr"><is><t>inline</t></is></c></row>)"
        R"(<row r="3"><c r="B3"><v>3.0</v></c><c r="C3"><v>0.1</v></c><c r="D3"><v>1E+20</v></c></row>)"
        R"(<row r="4"><c r="B4" t="b"><v>1</v></c><c r="C4" t="str"><f>A1</f><v> padded </v></c><c r="D4" t="e"><v>#DIV/0!</v></c></row>)"
        R"(<row r="5"><c r="C5" s="1"/></row>)");
  }
  return {
      {"[Content_Types].xml", std::string(kXmlHead) + "<Types/>"},
      {"xl/workbook.xml",
       std::string(kXmlHead) +
           R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
           R"(<sheets><sheet name="Sales" sheetId="1" r:id="rId1"/><sheet name="Notes 2" sheetId="2" r:id="rId2"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       std::string(kXmlHead) +
           R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
           R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
           R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet2.xml"/>)"
           R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
           R"(</Relationships>)"},
      {"xl/sharedStrings.xml",
       std::string(kXmlHead) +
           R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>Item</t></si>)"
           R"(<si><r><t xml:space="preserve">Big </t></r><r><t>box</t></r><rPh><t>hint</t></rPh></si></sst>)"},
      {"xl/worksheets/sheet1.xml", sales},
      {"xl/worksheets/sheet2.xml", sheet_xml("")},
  };
}

constexpr std::string_view kSalesText =
    "## Sales\nItem\tBig box\tinline\n3\t0.1\t100000000000000000000\ntrue\t padded \t#DIV/0!\n";

TEST(SheetsText, XlsxGivesEverySheetOrTheOneNamed) {
  testing::TempDir dir;
  write_zip(dir / "book.xlsx", xlsx_members());
  fs::copy_file(dir / "book.xlsx", dir / "BOOK.XLSX");  // an extension not known as written: tried format by format

  for (const char* name : {"book.xlsx", "BOOK.XLSX"}) {
    SCOPED_TRACE(name);
    auto all = sheets_text(dir / name, "", 5000);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(*all, std::string(kSalesText) + "## Notes 2\n");
  }
  auto one = sheets_text(dir / "book.xlsx", "Notes 2", 5000);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, "## Notes 2\n");
  auto none = sheets_text(dir / "book.xlsx", "notes 2", 5000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "There is no sheet 'notes 2'. The sheets: Sales, Notes 2.");
}

TEST(SheetsText, ShowsAtMostMaxRowsAndCountsTheRest) {
  testing::TempDir dir;
  std::string rows;
  for (int row = 1; row <= 7; ++row) {
    if (row == 3) continue;  // a gap inside the range keeps its empty row
    rows += fmt::format(
        R"(<row r="{0}"><c r="A{0}"><v>{0}</v></c><c r="C{0}" t="inlineStr"><is><t>r{0}</t></is></c></row>)", row);
  }
  write_zip(dir / "long.xlsx", xlsx_members(sheet_xml(rows)));
  auto text = sheets_text(dir / "long.xlsx", "Sales", 4);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "## Sales\n1\t\tr1\n2\t\tr2\n\t\t\n4\t\tr4\n\u2026[3 more rows]\n");
  auto whole = sheets_text(dir / "long.xlsx", "Sales", 7);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->contains("more rows"));
}

// An .xlsx of `rows` rows of `columns` one-digit numbers, made in a child so that this process stays small.
void write_tall_xlsx(const fs::path& file, int rows, int columns) {
  in_child([&] {
    std::string cells;
    cells.reserve(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns) * 24);
    for (int row = 1; row <= rows; ++row) {
      cells += fmt::format(R"(<row r="{}">)", row);
      for (int column = 0; column < columns; ++column) {
        cells += fmt::format(R"(<c r="{}{}"><v>{}</v></c>)", static_cast<char>('A' + column), row, (row + column) % 10);
      }
      cells += "</row>";
    }
    Members members = xlsx_members(sheet_xml(cells));
    write_zip(file, members);
    return std::string();
  });
}

// 2.16 million cells of 6.5 MB of text: the rows past the shown ones are counted, not kept, and the sheet's
// XML is never held whole.
TEST(SheetsText, ABigSheetIsReadInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory is not measured under the address sanitizer";
#endif
  testing::TempDir dir;
  write_tall_xlsx(dir / "big.xlsx", 216000, 10);
  ASSERT_TRUE(fs::exists(dir / "big.xlsx"));
  const std::string answer = in_child([&] {
    auto text = sheets_text(dir / "big.xlsx", "Sales", 5000);
    if (!text) return text.error();
    if (!text->ends_with("\u2026[211000 more rows]\n")) return text->substr(text->size() - 100);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return fmt::format("peak {}", usage.ru_maxrss / 1024);  // MiB
  });
  ASSERT_TRUE(answer.starts_with("peak ")) << answer;
  EXPECT_LE(std::stol(answer.substr(5)), 100) << "MiB";
}

// Sets the unpacked size that both headers of the archive's first member claim.
void claim_size(const fs::path& file, std::string_view little_endian) {
  std::string bytes = testing::read_file(file);
  for (const auto& [signature, offset] : {std::pair{std::string_view("PK\x03\x04"), 22}, {"PK\x01\x02", 24}}) {
    const std::size_t at = bytes.find(signature);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at + offset, 4, little_endian);
  }
  put(file, bytes);
}

// The peak memory of `work`, in MiB, measured in a child; or what went wrong.
std::string peak_of(const std::function<std::string()>& work) {
  return in_child([&] {
    if (std::string wrong = work(); !wrong.empty()) return wrong;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return fmt::format("peak {}", usage.ru_maxrss / 1024);
  });
}

// A Word file whose document part claims 1000 bytes and unpacks to 256 MB of one run of text (made in a
// child, so that building it leaves no peak in this process).
void write_understated_docx(const fs::path& file) {
  in_child([&] {
    write_zip(file, {{"word/document.xml", word_xml("<w:p><w:r><w:t>" + std::string(document_text::kMaxMember, 'x') +
                                                    "</w:t></w:r></w:p>")}});
    return std::string();
  });
  claim_size(file, std::string("\xE8\x03\x00\x00", 4));
}

// A document part whose headers claim 1000 bytes and which unpacks to 256 MB of one run of text: the text
// comes out of the reader in pieces and stops at its bound, so the part is never held whole.
TEST(DocxText, AMemberThatUnderstatesItsSizeIsReadInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory is not measured under the address sanitizer";
#endif
  testing::TempDir dir;
  write_understated_docx(dir / "understated.docx");
  const std::string answer = peak_of([&]() -> std::string {
    auto text = docx_text(dir / "understated.docx");
    if (!text) return text.error();
    const std::string_view end = "\n\u2026[The text stops here: it is longer than 64 MB.]\n";
    if (text->size() != document_text::kMaxText + end.size() || !text->ends_with(end)) return "not cut at its bound";
    return "";
  });
  ASSERT_TRUE(answer.starts_with("peak ")) << answer;
  EXPECT_LE(std::stol(answer.substr(5)), 200) << "MiB";
}

// A stop reaches the reading of a Word file's part at its next small step, wherever it is in the part:
// here one that claims 1000 bytes and unpacks to 256 MB.
TEST(DocxText, AStopEndsTheReadingOfALongPartAtOnce) {
  testing::TempDir dir;
  write_understated_docx(dir / "understated.docx");
  testing::OpenWatch watch(dir / "understated.docx");
  process::Stop stop;
  auto reading =
      std::async(std::launch::async, [&] { return docx_text(dir / "understated.docx", Budget::of(600s, &stop)); });
  ASSERT_TRUE(watch.opened(10s));
  stop.request();
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  auto text = reading.get();
  ASSERT_FALSE(text) << text->size();
  EXPECT_EQ(text.error(), document_text::kStopped);
}

// Four million shared strings, of which the sheet uses two: only those two are kept.
TEST(SheetsText, ASheetKeepsOnlyTheSharedStringsItUses) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory is not measured under the address sanitizer";
#endif
  testing::TempDir dir;
  in_child([&] {
    Members members = xlsx_members();
    for (auto& [name, content] : members) {
      if (name != "xl/sharedStrings.xml") continue;
      std::string unused;
      for (int i = 0; i < 4'000'000; ++i) unused += "<si><t>unused</t></si>";
      content.insert(content.size() - std::string_view("</sst>").size(), unused);
    }
    write_zip(dir / "shared.xlsx", members);
    return std::string();
  });
  const std::string answer = peak_of([&]() -> std::string {
    auto text = sheets_text(dir / "shared.xlsx", "Sales", 5000);
    if (!text) return text.error();
    if (*text != kSalesText) return *text;
    return "";
  });
  ASSERT_TRUE(answer.starts_with("peak ")) << answer;
  EXPECT_LE(std::stol(answer.substr(5)), 100) << "MiB";
}

// Every reader looks at its budget: a spent one answers what was read (here nothing) and says why; a
// stopped one answers the stop.
TEST(DocumentText, EveryReaderEndsWhenItsBudgetIsSpentOrStopped) {
  testing::TempDir dir;
  write_zip(dir / "letter.docx", {{"word/document.xml", word_xml("<w:p><w:r><w:t>Dear reader</w:t></w:r></w:p>")}});
  write_zip(dir / "book.xlsx", xlsx_members());
  struct Case {
    fs::path file;
    std::string spent;  // the answer past the time
  };
  const std::string sentence = "\u2026[Reading stopped here: this document takes longer than 0 s to read.]\n";
  const std::vector<Case> cases = {
      {dir / "letter.docx", "\n" + sentence},
      {dir / "book.xlsx", sentence},
      {fixture("book.ods"), sentence},
      {fixture("book.xls"), sentence},
  };
  process::Stop stop;
  stop.request();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    std::string extension = c.file.extension().string().substr(1);
    auto late = document_text::read(c.file, extension, "", extension, Budget::of(0s));
    ASSERT_TRUE(late) << late.error();
    EXPECT_EQ(*late, c.spent);
    auto stopped = document_text::read(c.file, extension, "", extension, Budget::of(30s, &stop));
    ASSERT_FALSE(stopped) << *stopped;
    EXPECT_EQ(stopped.error(), document_text::kStopped);
  }
}

// A member that says it unpacks to more than the bound is refused before it is inflated: here its data is
// not even there, and inflating it would fail differently.
TEST(SheetsText, AMemberDeclaredTooLargeIsNotInflated) {
  testing::TempDir dir;
  write_zip(dir / "large.docx", {{"word/document.xml", word_xml("<w:p/>")}});
  claim_size(dir / "large.docx", std::string("\x00\x00\x00\x40", 4));  // 1 GiB
  auto text = docx_text(dir / "large.docx");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "This Word file could not be read: word/document.xml unpacks to more than 256 MB");
}

TEST(SheetsText, DamagedWorkbooksAndSheetsAnswerOneSentence) {
  testing::TempDir dir;
  put(dir / "notes.txt", "just text");
  put(dir / "book.xlsb", "PK");
  Members no_workbook = xlsx_members();
  no_workbook.erase(no_workbook.begin() + 1);
  write_zip(dir / "no-workbook.xlsx", no_workbook);
  write_zip(dir / "broken-sheet.xlsx", xlsx_members(sheet_xml("<row><c><v>1</c></row>")));
  write_zip(dir / "bad-index.xlsx", xlsx_members(sheet_xml(R"(<row r="1"><c r="A1" t="s"><v>9</v></c></row>)")));
  write_zip(dir / "too-wide.xlsx", xlsx_members(sheet_xml(R"(<row r="1"><c r="XFE1"><v>1</v></c></row>)")));

  struct Case {
    std::string name;
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"notes.txt", "This spreadsheet could not be read: it is not an Excel or OpenDocument workbook"},
      {"book.xlsb", "This spreadsheet could not be read: "},
      {"missing.xls", "This spreadsheet could not be read: "},
      {"no-workbook.xlsx", "This spreadsheet could not be read: the archive has no member xl/workbook.xml"},
      {"broken-sheet.xlsx", "Sheet 'Sales' could not be read: xl/worksheets/sheet1.xml: "},
      {"bad-index.xlsx", "Sheet 'Sales' could not be read: shared string 9 does not exist"},
      {"too-wide.xlsx", "Sheet 'Sales' could not be read: a cell lies outside the largest possible sheet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = sheets_text(dir / c.name, "", 5000);
    ASSERT_FALSE(text) << *text;
    EXPECT_TRUE(text.error().starts_with(c.expected_start)) << text.error();
  }
  // The failing sheet is only read when chosen.
  auto other = sheets_text(dir / "broken-sheet.xlsx", "Notes 2", 5000);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, "## Notes 2\n");
}

// Pieces of the binary workbook format: little-endian numbers, UTF-16 strings and records.
std::string u32(std::uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}
std::string f64(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return u32(static_cast<std::uint32_t>(bits)) + u32(static_cast<std::uint32_t>(bits >> 32));
}
std::string wide(std::u16string_view text) {
  std::string out = u32(static_cast<std::uint32_t>(text.size()));
  for (const char16_t unit : text) out += std::string{static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
  return out;
}
std::string record(std::uint32_t type, const std::string& data) {
  std::string out;
  for (std::uint32_t rest = type;; rest >>= 7) {
    if (rest < 0x80) {
      out += static_cast<char>(rest);
      break;
    }
    out += static_cast<char>((rest & 0x7F) | 0x80);
  }
  for (auto rest = static_cast<std::uint32_t>(data.size());; rest >>= 7) {
    if (rest < 0x80) {
      out += static_cast<char>(rest);
      break;
    }
    out += static_cast<char>((rest & 0x7F) | 0x80);
  }
  return out + data;
}
std::string cell(std::uint32_t column) { return u32(column) + u32(0); }

Members xlsb_members(std::string data_sheet) {
  return {
      {"xl/workbook.bin", record(156, u32(0) + u32(1) + wide(u"rId1") + wide(u"Data")) +
                              record(156, u32(0) + u32(2) + wide(u"rId2") + wide(u"Summe \u00e4"))},
      {"xl/_rels/workbook.bin.rels",
       std::string(kXmlHead) +
           R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
           R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.bin"/>)"
           R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.bin"/>)"
           R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.bin"/>)"
           R"(</Relationships>)"},
      {"xl/sharedStrings.bin", record(159, u32(1) + u32(1)) + record(19, std::string(1, '\0') + wide(u"Item"))},
      {"xl/worksheets/sheet1.bin", std::move(data_sheet)},
      {"xl/worksheets/sheet2.bin", record(145, "") + record(146, "")},
  };
}

TEST(SheetsText, XlsbRecordsGiveTheirCells) {
  testing::TempDir dir;
  const std::string sheet =
      record(129, "") + record(145, "") +                                                     //
      record(0, u32(0) + std::string(8, '\0')) + record(7, cell(0) + u32(0)) +                // "Item"
      record(2, cell(1) + u32((42u << 2) | 2)) + record(2, cell(2) + u32((150u << 2) | 3)) +  // 42, 1.50
      record(0, u32(1)) + record(5, cell(0) + f64(2.5)) + record(4, cell(1) + std::string(1, '\1')) +
      record(3, cell(2) + std::string(1, '\x07')) +                                             // #DIV/0!
      record(0, u32(2)) + record(1, cell(0)) + record(6, cell(2) + wide(u"zwei \U0001F600")) +  //
      record(146, "") + record(130, "");
  write_zip(dir / "book.xlsb", xlsb_members(sheet));
  fs::copy_file(dir / "book.xlsb", dir / "book.XLSB");
  for (const char* name : {"book.xlsb", "book.XLSB"}) {
    SCOPED_TRACE(name);
    auto text = sheets_text(dir / name, "", 5000);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "## Data\nItem\t42\t1.5\n2.5\ttrue\t#DIV/0!\n\t\tzwei \U0001F600\n## Summe \u00e4\n");
  }

  write_zip(dir / "cut.xlsb",
            xlsb_members(record(145, "") + record(0, u32(0)) + record(7, cell(0) + u32(0)).substr(0, 6)));
  auto cut = sheets_text(dir / "cut.xlsb", "", 5000);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Sheet 'Data' could not be read: a record runs past the end of xl/worksheets/sheet1.bin");
}

std::string ods_content(std::string_view tables) {
  return fmt::format(
      R"({}<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
      R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">)"
      R"(<office:body><office:spreadsheet>{}</office:spreadsheet></office:body></office:document-content>)",
      kXmlHead, tables);
}

TEST(SheetsText, OdsCountsRepeatedRowsAndCellsWithoutSpellingOutEmptyOnes) {
  testing::TempDir dir;
  write_zip(
      dir / "plan.ods",
      {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
       {"content.xml",
        ods_content(
            R"(<table:table table:name="Plan"><table:table-column table:number-columns-repeated="3"/>)"
            R"(<table:table-row><table:table-cell office:value-type="string"><text:p>a<text:s text:c="2"/>b<text:span> c</text:span></text:p><text:p>second</text:p></table:table-cell>)"
            R"(<table:table-cell table:number-columns-repeated="2" office:value-type="float" office:value="2.50"><text:p>2,5</text:p></table:table-cell></table:table-row>)"
            R"(<table:table-row-group><table:table-row table:number-rows-repeated="2"><table:table-cell office:value-type="boolean" office:boolean-value="true"/>)"
            R"(<table:table-cell/><table:table-cell office:value-type="date" office:date-value="2024-01-15"/></table:table-row></table:table-row-group>)"
            R"(<table:table-row table:number-rows-repeated="1048573"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>)"
            R"(</table:table>)"
            R"(<table:table table:name="Empty"><table:table-row table:number-rows-repeated="1048576"><table:table-cell table:number-columns-repeated="1024"/></table:table-row></table:table>)")}});
  auto text = sheets_text(dir / "plan.ods", "", 5000);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "## Plan\na  b c\nsecond\t2.5\t2.5\ntrue\t\t2024-01-15\ntrue\t\t2024-01-15\n## Empty\n");
  auto cut = sheets_text(dir / "plan.ods", "Plan", 2);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(*cut, "## Plan\na  b c\nsecond\t2.5\t2.5\ntrue\t\t2024-01-15\n\u2026[1 more rows]\n");
}

// Numbers are written with the shortest digits that read back as the same value, never the exact binary
// value and never an exponent; xlsx and ods store them as text, xlsb as a double.
TEST(SheetsText, NumbersShowTheDigitsThatWereTyped) {
  struct Case {
    std::string_view stored;
    double value;
    std::string_view want;
  };
  constexpr Case kCases[] = {
      {"6.02214076E+23", 6.02214076E+23, "602214076000000000000000"},
      {"1E+23", 1E+23, "100000000000000000000000"},
      {"0.30000000000000004", 0.30000000000000004, "0.30000000000000004"},
      {"1E-7", 1E-7, "0.0000001"},
      {"-2.50", -2.5, "-2.5"},
      {"123456789012345", 123456789012345.0, "123456789012345"},
      {"-0", -0.0, "0"},
  };
  testing::TempDir dir;
  std::string xlsx_cells;
  std::string ods_cells;
  std::string xlsb_cells;
  std::string want;
  std::uint32_t row = 0;
  for (const Case& c : kCases) {
    xlsx_cells += fmt::format(R"(<row r="{0}"><c r="A{0}"><v>{1}</v></c></row>)", row + 1, c.stored);
    ods_cells += fmt::format(
        R"(<table:table-row><table:table-cell office:value-type="float" office:value="{}"/></table:table-row>)",
        c.stored);
    xlsb_cells += record(0, u32(row)) + record(5, cell(0) + f64(c.value));
    want += fmt::format("{}\n", c.want);
    ++row;
  }
  write_zip(dir / "n.xlsx", xlsx_members(sheet_xml(xlsx_cells)));
  write_zip(dir / "n.ods",
            {{"content.xml", ods_content(R"(<table:table table:name="Sales">)" + ods_cells + "</table:table>")}});
  write_zip(dir / "n.xlsb", xlsb_members(record(145, "") + xlsb_cells + record(146, "")));
  for (const auto& [name, sheet] :
       {std::pair{"n.xlsx", "Sales"}, std::pair{"n.ods", "Sales"}, std::pair{"n.xlsb", "Data"}}) {
    SCOPED_TRACE(name);
    auto text = sheets_text(dir / name, sheet, 5000);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, fmt::format("## {}\n{}", sheet, want));
  }
}

TEST(SheetsText, XlsGivesNumbersTextAndDateSerials) {
  if (std::system("/usr/bin/python3 -c 'import xlwt' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-xlwt is not installed";
  testing::TempDir dir;
  put(dir / "make.py",
      "import sys, datetime, xlwt\n"
      "book = xlwt.Workbook()\n"
      "data = book.add_sheet('Data')\n"
      "data.write(0, 0, 'name'); data.write(0, 1, 'count')\n"
      "data.write(1, 0, 'apples'); data.write(1, 1, 3)\n"
      "data.write(2, 0, 'pears'); data.write(2, 1, 2.5)\n"
      "data.write(3, 1, datetime.date(2024, 1, 15), xlwt.easyxf(num_format_str='YYYY-MM-DD'))\n"
      "book.add_sheet('Empty')\n"
      "book.save(sys.argv[1])\n");
  ASSERT_EQ(
      std::system(
          fmt::format("/usr/bin/python3 '{}' '{}'", (dir / "make.py").string(), (dir / "old.xls").string()).c_str()),
      0);
  auto text = sheets_text(dir / "old.xls", "", 5000);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "## Data\nname\tcount\napples\t3\npears\t2.5\n\t45306\n## Empty\n");
}

// ------------------------------------------------------------------------------------------------- PDF

// A one-page PDF showing `words`, with a correct cross-reference table.
std::string pdf_with(std::string_view words) {
  const std::string stream = fmt::format("BT /F1 18 Tf 20 100 Td ({}) Tj ET", words);
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 144] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  return testing::pdf_of_objects(objects);
}

TEST(PdfText, GivesThePageTextOrOneSentence) {
  testing::TempDir dir;
  put(dir / "memo.pdf", pdf_with("Quarterly memo"));
  put(dir / "broken.pdf", "%PDF-1.4\nnothing else");
  auto text = document_text::pdf_text(dir / "memo.pdf");
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(text->contains("Quarterly memo")) << *text;
  auto broken = document_text::pdf_text(dir / "broken.pdf");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "This PDF could not be read: it is damaged or not a PDF file.");
}

// Pages whose /Contents all name one stream that inflates to megabytes of comment lines: every page costs the
// whole stream again. The reading answers the pages it read whole within its time, and says where it stopped.
// On a busy machine the worker may not have counted the pages within a short time; the time then grows.
TEST(PdfText, PagesSharingOneHugeStreamEndWithTheBudgetsTime) {
  struct Case {
    int pages;
    std::size_t shared;
  };
  for (const Case c : {Case{1000, 16u << 20}, Case{100, 64u << 20}}) {
    SCOPED_TRACE(c.pages);
    testing::TempDir dir;
    put(dir / "shared.pdf", testing::pdf_sharing_one_stream(c.pages, c.shared));
    std::expected<std::string, std::string> text;
    std::chrono::seconds time = 2s;
    for (;; time *= 2) {
      text = document_text::pdf_text(dir / "shared.pdf", Budget::of(time));
      if (text || time >= 64s) break;
      EXPECT_EQ(text.error(),
                fmt::format("This PDF could not be read: it takes longer than {} s to open.", time.count()));
    }
    ASSERT_TRUE(text) << text.error();
    const std::string_view mark = "\u2026[Reading stopped after page ";
    const std::size_t cut = text->rfind(mark);
    ASSERT_NE(cut, std::string::npos) << text->substr(0, 300);
    const int done = std::atoi(text->c_str() + cut + mark.size());
    EXPECT_EQ(text->substr(cut),
              fmt::format("{}{} of {}: this PDF takes longer than {} s to read.]", mark, done, c.pages, time.count()));
    for (int page = 1; page <= done; ++page) EXPECT_TRUE(text->contains(fmt::format("Page {}\n", page))) << page;
    EXPECT_FALSE(text->contains(fmt::format("Page {}\n", done + 1)));
  }
}

// A time that has passed before the worker starts: nothing was read, and the answer says so.
TEST(PdfText, NoTimeLeftIsAFailure) {
  testing::TempDir dir;
  put(dir / "memo.pdf", pdf_with("Quarterly memo"));
  auto text = document_text::pdf_text(dir / "memo.pdf", Budget::of(0s));
  ASSERT_FALSE(text) << *text;
  EXPECT_EQ(text.error(), "This PDF could not be read: it takes longer than 0 s to open.");
}

TEST(PdfText, AStopEndsTheReadingAtOnce) {
  testing::TempDir dir;
  put(dir / "shared.pdf", testing::pdf_sharing_one_stream(100, 64u << 20));
  testing::OpenWatch watch(dir / "shared.pdf");
  process::Stop stop;
  auto reading = std::async(std::launch::async,
                            [&] { return document_text::pdf_text(dir / "shared.pdf", Budget::of(600s, &stop)); });
  ASSERT_TRUE(watch.opened(10s));
  stop.request();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << "the whole reading takes about 40 s";
  auto text = reading.get();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), document_text::kStopped);
}

// A reader that ends in the middle of a page that takes minutes (the desktop killed by the system, say) takes
// its worker with it at once.
TEST(PdfText, TheWorkerDiesWithTheProgramThatStartedIt) {
  testing::TempDir dir;
  put(dir / "slow.pdf", testing::pdf_sharing_one_stream(1, 16u << 20, 2000));
  // Only the worker reads the file: the reader opens it to hand it over.
  testing::OpenWatch read(dir / "slow.pdf", true);
  const pid_t reader = ::fork();
  if (reader == 0) {
    (void)document_text::pdf_text(dir / "slow.pdf", Budget::of(600s));
    ::_exit(0);
  }
  ASSERT_GT(reader, 0);
  ASSERT_TRUE(read.opened(30s));
  pid_t worker = -1;
  std::ifstream(fmt::format("/proc/{0}/task/{0}/children", reader)) >> worker;
  ASSERT_GT(worker, 0);
  ::kill(reader, SIGKILL);
  ::waitpid(reader, nullptr, 0);
  const bool ended = testing::ends_within(worker, 30s);
  EXPECT_TRUE(ended) << "the page alone takes minutes";
  if (!ended) ::kill(worker, SIGKILL);
}

// ----------------------------------------------------------------------------------------- folder read

TEST(DocumentText, FolderReadGivesDocumentsAsText) {
  testing::TempDir dir;
  write_zip(dir / "letter.docx", {{"word/document.xml", word_xml("<w:p><w:r><w:t>Dear reader</w:t></w:r></w:p>")}});
  write_zip(dir / "book.xlsx", xlsx_members());
  const Json config{
      {"folders", Json::array({Json{{"path", dir.path().string()}, {"description", ""}, {"mode", "read"}}})}};
  const auto read = [&](Json arguments) { return folders::call(config, "folder_read", arguments).output; };

  const auto letter = read(Json{{"folder", 1}, {"path", "letter.docx"}});
  EXPECT_FALSE(letter.is_error) << letter.text;
  EXPECT_EQ(letter.text, "Dear reader\n");
  const auto sheet = read(Json{{"folder", 1}, {"path", "book.xlsx"}, {"sheet", "Sales"}});
  EXPECT_FALSE(sheet.is_error) << sheet.text;
  EXPECT_EQ(sheet.text, kSalesText);
  const auto missing = read(Json{{"folder", 1}, {"path", "book.xlsx"}, {"sheet", " Sales"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "There is no sheet ' Sales'. The sheets: Sales, Notes 2.");
}

// ----------------------------------------------------------------------------------------------- worker

// The open file at `file`, as a folder read hands it to the worker.
Fd opened(const fs::path& file) { return Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)); }

// The worker gives every Word document and workbook the answer its reader gives in this process, its failures
// included.
TEST(DocumentWorker, AnswersAsTheReaderInThisProcess) {
  testing::TempDir dir;
  write_zip(dir / "letter.docx", {{"word/document.xml", word_xml("<w:p><w:r><w:t>Dear\freader</w:t></w:r></w:p>")}});
  write_zip(dir / "book.xlsx", xlsx_members());
  fs::copy_file(dir / "book.xlsx", dir / "BOOK.XLSX");
  put(dir / "tiny.docx", "PK");
  put(dir / "notes.xlsx", "just text");
  write_zip(dir / "bad-index.xlsx", xlsx_members(sheet_xml(R"(<row r="1"><c r="A1" t="s"><v>9</v></c></row>)")));
  struct Case {
    fs::path file;
    document_text::Kind kind;
  };
  const std::vector<Case> cases = {
      {fixture("letter.docx"), {"docx", "", "docx"}},   {fixture("book.xlsx"), {"xlsx", "", "xlsx"}},
      {fixture("book.ods"), {"ods", "Ledger", "ods"}},  {fixture("book.xls"), {"xls", "", "xls"}},
      {dir / "letter.docx", {"docx", "", "docx"}},      {dir / "book.xlsx", {"xlsx", "Notes 2", "xlsx"}},
      {dir / "book.xlsx", {"xlsx", "notes 2", "xlsx"}}, {dir / "BOOK.XLSX", {"xlsx", "", "XLSX"}},
      {dir / "tiny.docx", {"docx", "", "docx"}},        {dir / "notes.xlsx", {"xlsx", "", "xlsx"}},
      {dir / "bad-index.xlsx", {"xlsx", "", "xlsx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.file.filename().string(), c.kind.sheet));
    const auto here = document_text::read_in_process(c.file, c.kind.extension, c.kind.sheet, c.kind.written);
    const Fd file = opened(c.file);
    const auto there = document_text::read_in_worker(file.get(), c.kind);
    if (c.file.filename() == "letter.docx" && c.file.parent_path() == dir.path()) {
      // The worker writes a space for the one character that ends its pieces.
      ASSERT_TRUE(there) << there.error();
      EXPECT_EQ(*there, "Dear reader\n");
      continue;
    }
    ASSERT_EQ(there.has_value(), here.has_value()) << (there ? *there : there.error());
    if (here) {
      EXPECT_EQ(*there, *here);
    } else {
      EXPECT_EQ(there.error(), here.error());
    }
    auto async = runtime::block_on(document_text::read_of(opened(c.file), c.kind));
    EXPECT_EQ(async, there);
  }
}

// A workbook cut short by its time in the worker answers the sheets read whole and says where it stopped, as
// its reader does in this process. On a busy machine the first sheets may not be read within a short time;
// the time then grows.
TEST(DocumentWorker, AWorkbookCutShortAnswersTheSheetsReadWhole) {
  constexpr int kRows = 100000;
  testing::TempDir dir;
  testing::write_workbook_sharing_one_part(dir / "tall.xlsx", 2000, kRows);
  std::expected<std::string, std::string> text;
  std::chrono::seconds time = 2s;
  std::string whole;
  for (;; time *= 2) {
    text = runtime::block_on(document_text::read_of(opened(dir / "tall.xlsx"), {"xlsx", "", "xlsx"}, time));
    ASSERT_TRUE(text) << text.error();
    if (text->contains("## Tall 1\n") || time >= 64s) break;
  }
  const std::string sentence =
      fmt::format("\u2026[Reading stopped here: this document takes longer than {} s to read.]\n", time.count());
  ASSERT_TRUE(text->ends_with(sentence)) << text->substr(0, 200);
  std::string expected = "## First\nfirst\n";
  for (int sheet = 1; expected.size() + sentence.size() < text->size(); ++sheet) {
    expected += testing::tall_sheet_text(sheet, kRows);
  }
  EXPECT_EQ(*text, expected + sentence);
  EXPECT_TRUE(text->contains("## Tall 1\n"));
}

// Cancelling the reading of a workbook that takes minutes kills its worker at once.
TEST(DocumentWorker, AStopKillsTheWorkerOfAWorkbookAtOnce) {
  testing::TempDir dir;
  testing::write_workbook_sharing_one_part(dir / "tall.xlsx", 2000, 100000);
  testing::OpenWatch read(dir / "tall.xlsx", true);
  auto task = testing::spawn_watched([](Fd file) -> asio::awaitable<void> {
    // Named first: g++ 12 destroys a braced temporary inside a co_await twice.
    auto reading = document_text::read_of(std::move(file), {"xlsx", "", "xlsx"}, 600s);
    (void)co_await std::move(reading);
  }(opened(dir / "tall.xlsx")));
  ASSERT_TRUE(read.opened(30s));
  const std::vector<pid_t> running = testing::children_running(document_worker::kProgram);
  ASSERT_EQ(running.size(), 1u);
  testing::expect_abort_ends_group(task, running.front());
}

// A folder read in a program whose document text worker is missing, or may not be run, says so; a worker put
// back in place is found by the next read.
TEST(DocumentWorker, AMissingWorkerIsSaidAndLookedForAgain) {
  testing::TempDir dir;
  write_zip(dir / "letter.docx", {{"word/document.xml", word_xml("<w:p><w:r><w:t>Dear reader</w:t></w:r></w:p>")}});
  const fs::path worker = testing::build_dir() / "desktop" / document_worker::kProgram;
  // The program elsewhere, alone: readings look for the worker beside it and in the folder "desktop" beside
  // its own. A hard link keeps its name; a copy where the build tree's file system is another.
  const auto program_in = [&](std::string_view folder) {
    fs::create_directories(dir / folder);
    const fs::path program = dir / folder / "folder_read_child";
    std::error_code ec;
    fs::create_hard_link(testing::build_dir() / "tests" / "folder_read_child", program, ec);
    if (ec) fs::copy_file(testing::build_dir() / "tests" / "folder_read_child", program);
    return program.string();
  };
  const std::string missing = program_in("missing");
  EXPECT_EQ(testing::output_of(missing, {dir.path().string(), "letter.docx", worker.string()}),
            "Quorvia's document reader is missing or cannot run (No such file or directory); install Quorvia "
            "again.\n--\nDear reader\n");

  const std::string locked = program_in("locked");
  fs::copy_file(worker, dir / "locked" / document_worker::kProgram);
  fs::permissions(dir / "locked" / document_worker::kProgram, fs::perms::owner_read | fs::perms::owner_write);
  if (::access((dir / "locked" / document_worker::kProgram).c_str(), X_OK) == 0) {
    GTEST_SKIP() << "this user may run any file";
  }
  EXPECT_EQ(testing::output_of(locked, {dir.path().string(), "letter.docx"}),
            "Quorvia's document reader is missing or cannot run (Permission denied); install Quorvia again.");
}

// ------------------------------------------------------------------------ documents made by an office suite

TEST(MadeDocuments, WordKeepsTabsBreaksTablesAndEveryCharacter) {
  auto text = docx_text(fixture("letter.docx"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "Item\tCount\tPrice\nTea & cake\t2\t7.50\nFirst line\nsecond line\n"
            "Clef \U0001D11E and smile \U0001F600\nNorth\n12\nSouth\n30\nThe end\n");
}

TEST(MadeDocuments, PdfGivesEveryPage) {
  auto text = document_text::pdf_text(fixture("pages.pdf"));
  ASSERT_TRUE(text) << text.error();
  for (int page = 1; page <= 3; ++page) {
    EXPECT_TRUE(text->contains(fmt::format("Page {} of the quarterly memo.", page))) << *text;
  }
}

// The sheet's lines after its heading, each split at its tabs.
std::vector<std::vector<std::string>> sheet_lines(std::string_view text, std::string_view sheet) {
  const std::string heading = fmt::format("## {}\n", sheet);
  std::size_t at = text.find(heading);
  EXPECT_NE(at, std::string_view::npos) << sheet;
  if (at == std::string_view::npos) return {};
  at += heading.size();
  std::vector<std::vector<std::string>> lines;
  while (at < text.size() && !text.substr(at).starts_with("## ")) {
    const std::size_t end = text.find('\n', at);
    std::vector<std::string> cells;
    std::string_view line = text.substr(at, end - at);
    for (;;) {
      const std::size_t tab = line.find('\t');
      cells.emplace_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    lines.push_back(std::move(cells));
    at = end + 1;
  }
  return lines;
}

// One workbook saved by the office suite as .xlsx, .ods and .xls gives the same rows, but where the formats
// store a value differently:
// - dates and times: .xlsx and .xls store the serial number (45366, 0.57…), .ods the ISO text it was typed
//   as (2024-03-15, PT13H45M30S);
// - a time's fraction: .xls keeps the double itself (0.5732638888888889), .xlsx the 15 significant digits the
//   suite writes into its XML (0.573263888888889);
// - booleans agree: all three formats have a boolean type, and the suite uses it (t="b", BOOLERR,
//   office:boolean-value).
// Formula cells (Twice, Said, Broken, every Balance) give the value the suite computed, in every format.
TEST(MadeDocuments, OneWorkbookReadsAlikeInEveryFormat) {
  std::map<std::string, std::string> texts;
  for (const char* name : {"book.xlsx", "book.ods", "book.xls"}) {
    auto text = sheets_text(fixture(name), "", 5000);
    ASSERT_TRUE(text) << name << ": " << text.error();
    texts[name] = *text;
  }
  constexpr std::string_view kSummary =
      "## Summary\nWhat\tValue\nDate\t{}\nTime\t{}\nCount\t21\nTwice\t42\nSaid\t21 pears\nYes\ttrue\nNo\tfalse\n"
      "Broken\t#DIV/0!\n"
      "Code\t00123\nAvogadro\t602214076000000000000000\n## Ledger\n";
  EXPECT_TRUE(texts["book.xlsx"].starts_with(fmt::format(kSummary, "45366", "0.573263888888889")));
  EXPECT_TRUE(texts["book.xls"].starts_with(fmt::format(kSummary, "45366", "0.5732638888888889")));
  EXPECT_TRUE(texts["book.ods"].starts_with(fmt::format(kSummary, "2024-03-15", "PT13H45M30S")));

  const auto xlsx = sheet_lines(texts["book.xlsx"], "Ledger");
  ASSERT_EQ(xlsx.size(), 5001u);  // the heading, 4,999 entries, the note of what was left out
  EXPECT_EQ(xlsx[0], (std::vector<std::string>{"Day", "Entry", "Amount", "Balance"}));
  EXPECT_EQ(xlsx[1], (std::vector<std::string>{"43831", "Entry 1", "-53", "-53"}));
  EXPECT_EQ(xlsx.back(), std::vector<std::string>{"\u2026[2 more rows]"});
  EXPECT_EQ(sheet_lines(texts["book.xls"], "Ledger"), xlsx);
  const auto ods = sheet_lines(texts["book.ods"], "Ledger");
  ASSERT_EQ(ods.size(), xlsx.size());
  EXPECT_EQ(ods[1][0], "2020-01-01");
  for (std::size_t i = 0; i < xlsx.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(ods[i].size(), xlsx[i].size());
    for (std::size_t column = i == 0 || i + 1 == xlsx.size() ? 0 : 1; column < xlsx[i].size(); ++column) {
      EXPECT_EQ(ods[i][column], xlsx[i][column]);
    }
    if (i > 0 && i + 1 < xlsx.size()) {
      EXPECT_FALSE(xlsx[i][3].empty());  // every balance has its value
    }
  }
}

}  // namespace
}  // namespace quorvia
