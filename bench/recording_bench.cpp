// Time and peak memory of assembling a recording's animations from 100 screenshot-like frames of 1280x800,
// next to the programs a person would use for each animation on the same frames:
// - ImageMagick `convert -resize 1024x -delay 100 -loop 0` for the GIF;
// - `img2webp -lossless -d 1000` for the animated WebP (it does not resize, so it encodes larger frames).
// The assembly writes both animations in one pass, so it is measured once for both. It runs again on 300
// frames: its peak memory does not grow with the number of frames.
// Each run is its own child process, so that its peak resident memory is its own.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/recordings/assembly.hpp"
#include "bench/child_measure.hpp"
#include "tests/support/build_tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvia;

using bench::in_child;
using bench::Measured;
using bench::program;

void report(std::string_view what, const Measured& m, const fs::path& output = {}) {
  if (!m.ok) {
    fmt::print("{:<58} failed\n", what);
    return;
  }
  std::string size;
  std::error_code ec;
  if (!output.empty()) size = fmt::format("  {:>8.1f} MiB", static_cast<double>(fs::file_size(output, ec)) / (1 << 20));
  fmt::print("{:<58} {:>9.0f} ms  {:>8.1f} MiB peak{}\n", what, m.millis, m.peak_kib / 1024.0, size);
}

std::vector<std::string> frames_in(const fs::path& folder, int count) {
  std::vector<std::string> out;
  for (int n = 1; n <= count; ++n) out.push_back((folder / fmt::format("{:04}.png", n)).string());
  return out;
}

}  // namespace

int main() {
  const fs::path work = fs::temp_directory_path() / fmt::format("recording_bench_{}", ::getpid());
  const fs::path frames = work / "20261214-090000";
  fs::create_directories(frames);
  const auto made = program({"/usr/bin/python3", (testing::source_dir() / "tests/support/pictures.py").string(),
                             "screens", frames.string(), "100", "1280", "800"});
  if (!made.ok) {
    fmt::print("could not make the frames\n");
    return 1;
  }
  fmt::print("100 frames of 1280x800 (time, peak resident memory, output size)\n");

  report("assemble: recording.gif + recording.webp, one pass",
         in_child([&] { return recording::assemble(frames) == true; }), frames / "recording.gif");
  fmt::print("{:<58} {:>35.1f} MiB\n", "  of which recording.webp",
             static_cast<double>(fs::file_size(frames / "recording.webp")) / (1 << 20));

  std::vector<std::string> convert = {"/usr/bin/convert", "-resize", "1024x", "-delay", "100", "-loop", "0"};
  for (auto& f : frames_in(frames, 100)) convert.push_back(f);
  convert.push_back((work / "convert.gif").string());
  report("ImageMagick convert -resize 1024x -delay 100 -loop 0 (GIF)", program(convert), work / "convert.gif");

  std::vector<std::string> img2webp = {"/usr/bin/img2webp", "-lossless", "-d", "1000"};
  for (auto& f : frames_in(frames, 100)) img2webp.push_back(f);
  img2webp.insert(img2webp.end(), {"-o", (work / "img2webp.webp").string()});
  report("img2webp -lossless -d 1000 (WebP, not resized)", program(img2webp), work / "img2webp.webp");

  // Three times the frames: the same memory, three times the time.
  for (int n = 101; n <= 300; ++n) {
    fs::copy_file(frames / fmt::format("{:04}.png", (n - 1) % 100 + 1), frames / fmt::format("{:04}.png", n));
  }
  report("assemble, 300 frames", in_child([&] { return recording::assemble(frames) == true; }),
         frames / "recording.gif");

  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
