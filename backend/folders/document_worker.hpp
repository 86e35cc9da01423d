#pragma once
// What the document text worker (`worker/document_text_worker.cpp`, a program of its own) and its reader
// (`document_text_worker.cpp`) agree on. The worker is started with four arguments: the reader's process
// number (it dies with that process), the document's kind as `document_text::read` takes it, the sheet asked
// for (or "") and the extension as the document's name has it; the document itself is its standard input.
//
// What it writes on its standard output, by kind:
// - a PDF: the page count and a newline, then each page's text followed by `kPageEnd`;
// - a workbook: each sheet's text (its "## name" line and its rows) followed by `kPageEnd`, once it is read whole;
// - a Word document: its text as it is read, followed by `kPageEnd` once it is read whole.
// The text itself never holds `kPageEnd` (the worker writes a space for it). Its exit code says why it read
// nothing or where it stopped.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvia::document_worker {

// The worker's file name, beside the program that starts it.
inline constexpr std::string_view kProgram = "quorvia-document-text";
inline constexpr char kPageEnd = '\f';
inline constexpr int kUsage = 2;    // not started as agreed (or its reader had already gone)
inline constexpr int kDamaged = 3;  // a PDF that is damaged or not a PDF
inline constexpr int kLocked = 4;   // a PDF protected by a password
// Bytes of text the worker writes at most; it stops in the page (or sheet) that passes them.
inline constexpr std::size_t kMaxText = 3 * 1024 * 1024;
inline constexpr int kCut = 5;       // the text reached kMaxText
inline constexpr int kFailed = 6;    // a Word document or workbook that could not be read: the sentence is on stderr
inline constexpr int kNoMemory = 7;  // the reading needed more than kMemory
// The worker's address space. Ordinary documents need a small part of it (about 75 MiB: a PDF's pages are
// read one at a time, a workbook keeps only the rows it shows, a Word document's part is streamed); the
// largest reading the readers' own bounds allow, an OpenDocument workbook whose 64 MB content is parsed whole,
// needs about 360 MiB. At most `budget::kDocumentReaders` workers run at once, so together they stay under
// 2 GiB whatever the files ask for.
inline constexpr std::uint64_t kMemory = std::uint64_t{640} << 20;

}  // namespace quorvia::document_worker
