// Time and peak memory of the folder tools' work, each next to the program a person would use for it:
// - folder_find over 50,000 entries, next to `find -iname`;
// - the text of the 5,002-row workbook of tests/fixtures/documents (.xlsx, .ods, .xls), next to
//   `libreoffice --headless --convert-to csv`;
// - the text of an .xlsx of 2.16 million one-digit cells, and the same read by folder_read as a turn calls it
//   (in the document text worker);
// - the time a folder_list takes while twelve folder reads of a slow .xlsx (4 million shared strings) run;
// - the text of a one-page and a 100-page PDF read by folder_read as a turn calls it, next to `pdftotext` on
//   the same files.
// Each run but the PDF reads (timed in this process, whose runtime a turn's call runs on) is its own child
// process, so that its peak resident memory is its own. A program that is not
// installed is skipped with a note (scripts/setup --bench installs pdftotext; LibreOffice is too large to
// install for a benchmark).
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/chat/tool_runner.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/folders/document_text.hpp"
#include "backend/folders/folders.hpp"
#include "bench/child_measure.hpp"
#include "tests/support/build_tree.hpp"
#include "tests/support/pdf_objects.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorvia;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench::in_child;
using bench::Measured;
using bench::program;

bool installed(const std::string& name) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

void report(std::string_view what, const Measured& m) {
  if (!m.ok) {
    std::printf("  %-44s failed\n", std::string(what).c_str());
    return;
  }
  std::printf("  %-44s %9.1f ms  peak %7.1f MiB\n", std::string(what).c_str(), m.millis, m.peak_kib / 1024.0);
}

// A PDF of `pages` pages of a few lines of text each, with a correct cross-reference table.
std::string pdf_of(int pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int page = 0; page < pages; ++page) {
    std::string stream = "BT /F1 11 Tf 40 760 Td 14 TL";
    for (int line = 0; line < 40; ++line) {
      stream += fmt::format(" (Page {} line {}: the quarterly figures rose by {} per cent.) '", page + 1, line + 1,
                            (page * 7 + line) % 23);
    }
    stream += " ET";
    const std::size_t page_object = objects.size() + 1;
    objects.push_back(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                    "/Resources << /Font << /F1 3 0 R >> >> >>",
                    page_object + 1));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream));
    kids += fmt::format("{} 0 R ", page_object);
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  return testing::pdf_of_objects(objects);
}

// An .xlsx of one sheet of `rows` rows of `columns` one-digit numbers, and `unused` shared strings that no
// cell uses (which a reading goes through all the same).
bool write_tall_xlsx(const fs::path& file, int rows, int columns, int unused = 0) {
  std::string sheet =
      R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  for (int row = 1; row <= rows; ++row) {
    sheet += fmt::format(R"(<row r="{}">)", row);
    for (int column = 0; column < columns; ++column) {
      sheet += fmt::format(R"(<c r="{}{}"><v>{}</v></c>)", static_cast<char>('A' + column), row, (row + column) % 10);
    }
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  std::vector<std::pair<std::string, std::string>> members = {
      {"xl/workbook.xml",
       R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Big" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", std::move(sheet)},
  };
  if (unused > 0) {
    std::string strings = R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
    for (int i = 0; i < unused; ++i) strings += "<si><t>unused</t></si>";
    members.emplace_back("xl/sharedStrings.xml", strings + "</sst>");
  }
  int code = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return false;
  for (const auto& [name, content] : members) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) return false;
  }
  return zip_close(archive) == 0;
}

double median(std::vector<double> runs) {
  std::ranges::sort(runs);
  return runs[runs.size() / 2];
}

constexpr int kSlowReads = 12;
constexpr int kBigRounds = 5;

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("quorvia-folder-bench-{}", std::random_device{}());
  fs::create_directories(dir);

  // ---- folder_find over 50,000 entries
  const fs::path tree = dir / "tree";
  for (int d = 0; d < 10; ++d) {
    const fs::path sub = tree / fmt::format("project-{}", d);
    fs::create_directories(sub);
    for (int i = 0; i < 4999; ++i)
      std::ofstream(sub / fmt::format("notes-{:04}-{}.txt", i, i % 7 == 0 ? "q3" : "misc"));
  }
  const Json config{{"folders", Json::array({Json{{"path", tree.string()}, {"mode", "read"}}})}};
  std::printf("folder_find over 50,000 entries (10 folders of 4,999 files)\n");
  // Each side runs five times, the two alternating; the closing line sums the medians of both queries.
  constexpr int kRounds = 5;
  double ours_total = 0;
  double find_total = 0;
  for (const std::string query : {"Q3", "*-q3.TXT"}) {
    const std::string pattern = query.find('*') != std::string::npos ? query : "*" + query + "*";
    std::vector<Measured> ours;
    std::vector<Measured> theirs;
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(in_child([&] {
        return !folders::call(config, "folder_find", Json{{"query", query}}).output.is_error;
      }));
      theirs.push_back(program({"find", tree.string(), "-iname", pattern}));
    }
    const auto median = [](std::vector<Measured> runs) {
      std::ranges::sort(runs, {}, &Measured::millis);
      return runs[runs.size() / 2];
    };
    const Measured our_median = median(ours);
    const Measured their_median = median(theirs);
    report(fmt::format("folder_find \"{}\" (median of {})", query, kRounds), our_median);
    report(fmt::format("find -iname \"{}\" (median of {})", pattern, kRounds), their_median);
    ours_total += our_median.millis;
    find_total += their_median.millis;
  }

  // ---- the 5,002-row workbook in each format
  const fs::path documents = testing::source_dir() / "tests" / "fixtures" / "documents";
  const bool office = installed("libreoffice");
  std::printf("\ntext of the 5,002-row workbook (tests/fixtures/documents)\n");
  for (const char* name : {"book.xlsx", "book.ods", "book.xls"}) {
    const fs::path file = documents / name;
    report(fmt::format("sheets_text {}", name),
           in_child([&] { return document_text::sheets_text(file, "", document_text::kMaxSheetRows).has_value(); }));
    if (office) {
      report(fmt::format("libreoffice --convert-to csv {}", name),
             program({"libreoffice", fmt::format("-env:UserInstallation=file://{}/profile", dir.string()), "--headless",
                      "--convert-to", "csv", "--outdir", (dir / "csv").string(), file.string()}));
    }
  }
  if (!office) std::printf("  (libreoffice is not installed: its comparison is skipped)\n");

  // ---- 2.16 million cells
  const fs::path big = dir / "big.xlsx";
  in_child([&] { return write_tall_xlsx(big, 216000, 10); });
  std::printf("\ntext of an .xlsx of 2.16 million one-digit cells (%.1f MiB)\n",
              static_cast<double>(fs::file_size(big)) / (1024 * 1024));
  report("sheets_text (5,000 rows shown)",
         in_child([&] { return document_text::sheets_text(big, "", document_text::kMaxSheetRows).has_value(); }));

  // ---- workbooks read in a worker and in this process: made here, read last (they start the runtime)
  const fs::path slow_books = dir / "slow";
  fs::create_directories(slow_books);
  in_child([&] { return write_tall_xlsx(slow_books / "slow-0.xlsx", 10, 10, 4'000'000); });
  for (int i = 1; i < kSlowReads; ++i) {
    fs::copy_file(slow_books / "slow-0.xlsx", slow_books / fmt::format("slow-{}.xlsx", i));
  }
  std::printf("\ntext of an .xlsx of 2.16 million cells, in this process and in the worker\n");
  std::vector<double> here;
  for (int round = 0; round < kBigRounds; ++round) {
    const Measured m = in_child([&] {
      return document_text::read_in_process(big, "xlsx", "", "xlsx", document_text::Budget::of(120s)).has_value();
    });
    if (m.ok) here.push_back(m.millis);
  }

  // ---- a one-page and a 100-page PDF, read the way a turn's folder_read reads them (the worker awaited on the
  // runtime), each side nine times in turn; the closing lines compare the medians. Last, since it starts the
  // runtime's threads, and the children above are forked.
  constexpr int kPdfRounds = 9;
  const fs::path papers = dir / "papers";
  fs::create_directories(papers);
  const Json reader{{"folders", Json::array({Json{{"path", papers.string()}, {"mode", "read"}}})}};
  std::vector<std::pair<int, std::pair<double, double>>> pdf_medians;  // pages, (ours, pdftotext) ms
  const bool poppler_utils = installed("pdftotext");
  for (const int pages : {1, 100}) {
    const std::string name = fmt::format("report-{}.pdf", pages);
    std::ofstream(papers / name, std::ios::binary) << pdf_of(pages);
    std::printf("\ntext of a %d-page PDF (%ju KiB)\n", pages,
                static_cast<std::uintmax_t>(fs::file_size(papers / name) / 1024));
    const Json call{{"id", "c"}, {"name", "folder_read"}, {"arguments", {{"folder", 1}, {"path", name}}}};
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int round = 0; round < kPdfRounds; ++round) {
      const auto started = Clock::now();
      const Json answer = runtime::block_on(chat::run_tool(chat::TurnDeps{}, reader, call, "chat", nullptr));
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      if (answer["is_error"] != false) {
        std::printf("  folder_read failed: %s\n", answer["content"].get<std::string>().c_str());
        return 1;
      }
      if (poppler_utils) theirs.push_back(program({"pdftotext", (papers / name).string(), "-"}).millis);
    }
    std::printf("  %-44s %9.1f ms\n", fmt::format("folder_read (median of {})", kPdfRounds).c_str(), median(ours));
    if (poppler_utils) {
      std::printf("  %-44s %9.1f ms\n", fmt::format("pdftotext (median of {})", kPdfRounds).c_str(), median(theirs));
      pdf_medians.push_back({pages, {median(ours), median(theirs)}});
    }
  }
  if (!poppler_utils) std::printf("  (pdftotext is not installed: scripts/setup --bench installs it)\n");

  // ---- the big workbook in the worker, as a folder read reads it
  const Json big_reader{{"folders", Json::array({Json{{"path", dir.string()}, {"mode", "read"}}})}};
  std::vector<double> there;
  for (int round = 0; round < kBigRounds; ++round) {
    const auto started = Clock::now();
    const Json call{{"id", "c"}, {"name", "folder_read"}, {"arguments", {{"folder", 1}, {"path", "big.xlsx"}}}};
    const Json answer = runtime::block_on(chat::run_tool(chat::TurnDeps{}, big_reader, call, "chat", nullptr));
    if (answer["is_error"] == false)
      there.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  const double big_here = here.empty() ? 0.0 : median(here);
  const double big_there = there.empty() ? 0.0 : median(there);
  std::printf("  %-44s %9.1f ms\n", fmt::format("read_in_process (median of {})", kBigRounds).c_str(), big_here);
  std::printf("  %-44s %9.1f ms\n", fmt::format("folder_read in the worker (median of {})", kBigRounds).c_str(),
              big_there);

  // ---- a folder_list while twelve slow workbooks are read (each read takes seconds), each call a turn of its own
  const Json slow_reader{{"folders", Json::array({Json{{"path", slow_books.string()}, {"mode", "read"}}})}};
  std::printf("\nfolder_list while %d reads of an .xlsx of 4 million shared strings run\n", kSlowReads);
  std::vector<runtime::AbortHandle> reads;
  for (int i = 0; i < kSlowReads; ++i) {
    const Json call{
        {"id", i}, {"name", "folder_read"}, {"arguments", {{"folder", 1}, {"path", fmt::format("slow-{}.xlsx", i)}}}};
    reads.push_back(runtime::spawn_on(runtime::home_io(), "slow read", [slow_reader, call]() -> asio::awaitable<void> {
      auto running = chat::run_tool(chat::TurnDeps{}, slow_reader, call, "chat", nullptr);
      (void)co_await std::move(running);
    }));
  }
  std::this_thread::sleep_for(1s);  // every read under way
  const auto listed_at = Clock::now();
  const Json list{{"id", "l"}, {"name", "folder_list"}, {"arguments", {{"folder", 1}}}};
  const Json listed = runtime::block_on(chat::run_tool(chat::TurnDeps{}, slow_reader, list, "chat", nullptr));
  const double list_ms = std::chrono::duration<double, std::milli>(Clock::now() - listed_at).count();
  std::printf("  %-44s %9.1f ms%s\n", "folder_list", list_ms, listed["is_error"] == false ? "" : " (failed)");
  for (const auto& read : reads) read.abort();
  for (const auto& read : reads) runtime::block_on(read.ended());

  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("\nfolders: find 50000 ours %.1f ms, find %.1f ms, ratio %.2f\n", ours_total, find_total,
              find_total > 0 ? ours_total / find_total : 0.0);
  for (const auto& [pages, times] : pdf_medians) {
    const auto [ours, theirs] = times;
    std::printf("folders: pdf %d page%s folder_read %.1f ms, pdftotext %.1f ms, ratio %.2f%s\n", pages,
                pages == 1 ? "" : "s", ours, theirs, theirs > 0 ? ours / theirs : 0.0,
                pages == 1 ? " (goal: at most 1.50)" : "");
  }
  std::printf("folders: xlsx 2.16 million cells in process %.1f ms, in the worker %.1f ms, ratio %.2f\n", big_here,
              big_there, big_here > 0 ? big_there / big_here : 0.0);
  std::printf("folders: folder_list beside %d slow workbook reads %.1f ms\n", kSlowReads, list_ms);
  runtime::shutdown_shared();
  return 0;
}
