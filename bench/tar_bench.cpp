// Tar figures of the container file tools, next to GNU tar on the same streams:
// - `tar_children` (limit 500) over a folder's stream as the listing reads it: a folder of 50,000 entries
//   (400 sub-folders of 124 files each, two levels down) cut at the 16 MiB read limit, vs `tar -tvf`;
// - `untar_file` of a 1 MiB file's stream, vs `tar -xOf`.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/docker/docker.hpp"

namespace {

using namespace quorvia;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEntries = 50'000;
constexpr std::size_t kFolderLimit = 16 * 1024 * 1024;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The header block of one empty entry named `name` (the packed stream without its two end blocks).
std::string header_of(const std::string& name) {
  std::string one = docker::tar_one(name, "", 0);
  one.resize(one.size() - 1024);
  return one;
}

std::string folder_stream() {
  std::string stream = header_of("big/");
  std::size_t entries = 1;
  for (int d = 0; entries < kEntries; ++d) {
    stream += header_of(fmt::format("big/d{:03}/", d));
    ++entries;
    for (int f = 0; f < 124 && entries < kEntries; ++f, ++entries)
      stream += header_of(fmt::format("big/d{:03}/f{:03}", d, f));
  }
  stream.resize(std::min(stream.size(), kFolderLimit));  // as much as a listing reads
  return stream;
}

std::filesystem::path write_temp(const std::string& name, const std::string& bytes) {
  const auto file = std::filesystem::temp_directory_path() / name;
  std::FILE* out = std::fopen(file.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  return file;
}

// Milliseconds per run of `command`, or a negative number when it could not run.
double command_ms(const std::string& command, int runs) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    if (std::system(command.c_str()) == -1) return -1;
  }
  return millis_since(start) / runs;
}

template <typename F>
double ours_ms(F f, int runs) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return millis_since(start) / runs;
}

}  // namespace

int main() {
  constexpr int kRuns = 10;
  const std::string folder = folder_stream();
  std::size_t listed = 0;
  bool incomplete = false;
  const double list_ms = ours_ms(
      [&] {
        const auto listing = docker::tar_children(folder, 500);
        listed = listing.entries.size();
        incomplete = listing.incomplete;
      },
      kRuns);
  const auto folder_file = write_temp("quorvia_tar_bench_folder.tar", folder);
  const double tar_list_ms = command_ms(fmt::format("tar -tvf '{}' >/dev/null 2>&1", folder_file.string()), kRuns);
  fmt::print("tar_children: {:.1f} MiB stream of {} entries (cut at 16 MiB) -> {} listed, incomplete {}: {:.2f} ms\n",
             folder.size() / 1048576.0, kEntries, listed, incomplete, list_ms);
  fmt::print("tar -tvf on the same stream: {:.2f} ms\n", tar_list_ms);

  const std::string content(1024 * 1024, 'q');
  const std::string file = docker::tar_one("file.bin", content, 0);
  std::size_t got = 0;
  const double untar_ms =
      ours_ms([&] { got = docker::untar_file(file, content.size()).value_or("").size(); }, kRuns * 10);
  const auto file_file = write_temp("quorvia_tar_bench_file.tar", file);
  const double tar_x_ms = command_ms(fmt::format("tar -xOf '{}' >/dev/null 2>&1", file_file.string()), kRuns);
  fmt::print("untar_file: 1 MiB file ({} bytes out): {:.3f} ms\n", got, untar_ms);
  fmt::print("tar -xOf on the same stream: {:.2f} ms\n", tar_x_ms);

  std::filesystem::remove(folder_file);
  std::filesystem::remove(file_file);
  return 0;
}
