#pragma once
// A PDF file laid out from its objects, for the tests and the benchmarks (header-only, so that benchmarks
// that link none of the tests' support can write one too).
#include <fmt/format.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace quorvia::testing {

// A PDF file of these objects, numbered from 1 in their order (object 1 the catalog), with its
// cross-reference table and trailer.
[[nodiscard]] inline std::string pdf_of_objects(std::span<const std::string> objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (const std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

}  // namespace quorvia::testing
