#pragma once
// What the PDF text worker (`worker/pdf_text_worker.cpp`, a program of its own) and its reader
// (`document_text_pdf.cpp`) agree on. The worker is started with the reader's process number as its one
// argument and the PDF as its standard input. It writes the page count and a newline, then each page's text
// followed by `kPageEnd` (which the text itself never holds); its exit code says why it read nothing or where
// it stopped.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvia::pdf_worker {

// The worker's file name, beside the program that starts it.
inline constexpr std::string_view kProgram = "quorvia-pdf-text";
inline constexpr char kPageEnd = '\f';
inline constexpr int kDamaged = 3;
inline constexpr int kLocked = 4;
// Bytes of text the worker writes at most; it stops in the page that passes them.
inline constexpr std::size_t kMaxText = 3 * 1024 * 1024;
inline constexpr int kCut = 5;  // the text reached kMaxText
// The worker's address space: text extraction needs a small part of it.
inline constexpr std::uint64_t kMemory = std::uint64_t{1} << 30;

}  // namespace quorvia::pdf_worker
