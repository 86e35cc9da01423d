#pragma once
// Pictures for the recording suites, made and read by Pillow (tests/support/pictures.py), and a way to run
// the outside image tools that check what recordings write.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::testing {

// How a program ended: its exit code (-1 when it did not end by itself or could not start) and what it
// printed, standard output trimmed at the end.
struct Printed {
  int code = -1;
  std::string out;
  std::string err;
};
[[nodiscard]] Printed run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const std::filesystem::path& folder = std::filesystem::temp_directory_path(),
                                  std::chrono::seconds limit = std::chrono::seconds(120));

// pictures.py with `args` (see its usage); what it printed.
[[nodiscard]] std::string pictures(const std::vector<std::string>& args);

// Writes a picture: `format` "PNG" or "JPEG", `fill` "noise", "gradient" or "r,g,b".
void make_picture(const std::filesystem::path& file, std::string_view format, int width, int height,
                  std::string_view fill);

}  // namespace quorvia::testing
