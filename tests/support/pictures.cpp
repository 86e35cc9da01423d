/*
 * Runs outside programs to their end and hands back what they printed. Pictures go through the
 * Python script in the source tree, which is found at run time by way of the build tree.
 */
#include "tests/support/pictures.hpp"

#include <variant>

#include "backend/common/process.hpp"
#include "tests/support/build_tree.hpp"

namespace quorvia::testing {

Printed run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& folder, std::chrono::seconds limit) {
  const auto ran = process::run_blocking(program, args, folder, limit);
  Printed printed;
  // Any other outcome, such as a run that never started, leaves the defaults: code -1 and both
  // texts empty.
  if (const auto* finished = std::get_if<process::Finished>(&ran)) {
    printed.code = finished->exit_code.value_or(-1);
    printed.out = finished->out;
    printed.err = finished->err;
    while (!printed.out.empty() && (printed.out.back() == '\n' || printed.out.back() == ' ')) printed.out.pop_back();
  }
  return printed;
}

std::string pictures(const std::vector<std::string>& args) {
  std::vector<std::string> all = {(source_dir() / "tests/support/pictures.py").string()};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("/usr/bin/python3", all).out;
}

// The script gets the numbers as decimal text after the word "make", and whatever it prints is
// dropped.
void make_picture(const std::filesystem::path& file, std::string_view format, int width, int height,
                  std::string_view fill) {
  (void)pictures(
      {"make", file.string(), std::string(format), std::to_string(width), std::to_string(height), std::string(fill)});
}

}  // namespace quorvia::testing
