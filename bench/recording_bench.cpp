// Time and peak memory of assembling a recording's animations from 100 frames of 1280x800, on two sets:
// - realistic: screenshots of Chromium scrolling and searching a long local page (recording_frames.mjs,
//   made at bench time), where most of each frame changes and text edges bring thousands of colours;
// - synthetic: screenshot-like pictures of nine colours where a box moves (tests/support/pictures.py).
// Each set is assembled with the default workers and with one, and beside it the programs a person would use
// on the same frames: `img2webp -lossless -d 1000` for the animated WebP (it does not resize, so it encodes
// larger frames; on the realistic set it also encodes the fitted frames ours encodes, for sizes of the same
// pictures) and, on the synthetic set, ImageMagick `convert -resize 1024x -delay 100 -loop 0` for the
// GIF. The GIF's quality is its PSNR against the WebP's frames, which are the fitted source frames exactly.
// Last, the synthetic set runs again on 300 frames: its peak memory does not grow with the number of frames.
// Each run is its own child process, so that its peak resident memory is its own, and ours runs with the
// allocator settings the program sets at start. The closing lines sum up the realistic set: the WebP's size
// against img2webp's on the source frames, then the WebP's size and peak memory against img2webp's on the
// same fitted frames ours encodes, then the time.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/common/memory.hpp"
#include "backend/recordings/assembly.hpp"
#include "bench/child_measure.hpp"
#include "tests/support/build_tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvia;

using bench::in_child;
using bench::Measured;
using bench::program;

constexpr int kFrames = 100;

double mib(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<double>(size) / (1 << 20);
}

void report(std::string_view what, const Measured& m, std::string_view sizes = {}) {
  if (!m.ok) {
    fmt::print("{:<58} failed\n", what);
    return;
  }
  fmt::print("{:<58} {:>8.0f} ms {:>7.1f} MiB peak  {}\n", what, m.millis, m.peak_kib / 1024.0, sizes);
}

std::vector<std::string> frames_in(const fs::path& folder, int count) {
  std::vector<std::string> out;
  for (int n = 1; n <= count; ++n) out.push_back((folder / fmt::format("{:04}.png", n)).string());
  return out;
}

// What pictures.py prints for `args` (paths of our own, without quotes), its last line break cut.
std::string pictures(const std::string& args) {
  const std::string command =
      fmt::format("/usr/bin/python3 '{}' {}", (testing::source_dir() / "tests/support/pictures.py").string(), args);
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out.empty() ? "failed" : out;
}

struct SetResult {
  Measured ours;
  double webp_mib = 0;
  Measured img2webp;
  double img2webp_mib = 0;
  // img2webp on the frames ours encodes: the source frames fitted to the canvas
  Measured img2webp_fitted;
  double img2webp_fitted_mib = 0;
};

// `assemble` in a child process that first tunes the allocator as the program does.
Measured assemble_in_child(const fs::path& frames, unsigned workers) {
  return in_child([&] {
    memory::tune();
    return recording::assemble(frames, workers) == true;
  });
}

double ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0.0; }

// With `same_frames`, img2webp also encodes the frames ours encodes (it takes minutes on the realistic set).
SetResult run_set(std::string_view name, const fs::path& frames, const fs::path& work, bool same_frames) {
  fmt::print("\n{}: {} frames of 1280x800 (time, peak resident memory, output sizes)\n", name, kFrames);
  SetResult out;
  out.ours = assemble_in_child(frames, recording::assembly_workers());
  out.webp_mib = mib(frames / "recording.webp");
  report(fmt::format("assemble, {} workers: recording.gif + recording.webp", recording::assembly_workers()), out.ours,
         fmt::format("gif {:.1f} MiB, webp {:.1f} MiB", mib(frames / "recording.gif"), out.webp_mib));
  fmt::print("  GIF against the fitted frames: {}\n",
             pictures(fmt::format("psnr '{}' '{}'", (frames / "recording.gif").string(),
                                  (frames / "recording.webp").string())));
  report("assemble, 1 worker", assemble_in_child(frames, 1));

  std::vector<std::string> img2webp = {"/usr/bin/img2webp", "-lossless", "-d", "1000"};
  for (auto& f : frames_in(frames, kFrames)) img2webp.push_back(f);
  const fs::path webp = work / fmt::format("{}_img2webp.webp", name);
  img2webp.insert(img2webp.end(), {"-o", webp.string()});
  out.img2webp = program(img2webp);
  out.img2webp_mib = mib(webp);
  report("img2webp -lossless -d 1000 (WebP, not resized)", out.img2webp,
         fmt::format("webp {:.1f} MiB", out.img2webp_mib));
  if (!same_frames) return out;

  // The same encoder on the same pictures as ours: resampling gives text edges colours of their own, which
  // no lossless encoder packs as tightly as the sharp source frames.
  const fs::path fitted = work / fmt::format("{}_fitted", name);
  fs::create_directories(fitted);
  pictures(fmt::format("unpack '{}' '{}'", (frames / "recording.webp").string(), fitted.string()));
  std::vector<std::string> same = {"/usr/bin/img2webp", "-lossless", "-d", "1000"};
  for (auto& f : frames_in(fitted, kFrames)) same.push_back(f);
  const fs::path same_webp = work / fmt::format("{}_img2webp_fitted.webp", name);
  same.insert(same.end(), {"-o", same_webp.string()});
  out.img2webp_fitted = program(same);
  out.img2webp_fitted_mib = mib(same_webp);
  report("img2webp -lossless -d 1000 on the fitted frames", out.img2webp_fitted,
         fmt::format("webp {:.1f} MiB", out.img2webp_fitted_mib));
  return out;
}

}  // namespace

int main() {
  const fs::path work = fs::temp_directory_path() / fmt::format("recording_bench_{}", ::getpid());
  const fs::path synthetic = work / "20261214-090000";
  const fs::path realistic = work / "20261214-100000";
  fs::create_directories(synthetic);
  fs::create_directories(realistic);
  const auto synthetic_made =
      program({"/usr/bin/python3", (testing::source_dir() / "tests/support/pictures.py").string(), "screens",
               synthetic.string(), std::to_string(kFrames), "1280", "800"});
  const auto realistic_made =
      program({testing::node_program().string(), (testing::source_dir() / "bench/recording_frames.mjs").string(),
               realistic.string(), std::to_string(kFrames)});
  if (!synthetic_made.ok || !realistic_made.ok) {
    fmt::print("could not make the frames (Pillow for the synthetic ones, Node and Chromium for the realistic)\n");
    return 1;
  }
  fmt::print("realistic frames made in {:.1f} s\n", realistic_made.millis / 1000);

  const SetResult real = run_set("realistic", realistic, work, true);
  run_set("synthetic", synthetic, work, false);

  std::vector<std::string> convert = {"/usr/bin/convert", "-resize", "1024x", "-delay", "100", "-loop", "0"};
  for (auto& f : frames_in(synthetic, kFrames)) convert.push_back(f);
  convert.push_back((work / "convert.gif").string());
  const Measured converted = program(convert);  // before its output's size is read
  report("ImageMagick convert -resize 1024x -delay 100 -loop 0 (GIF)", converted,
         fmt::format("gif {:.1f} MiB", mib(work / "convert.gif")));

  // Three times the frames: the same memory, three times the time.
  for (int n = kFrames + 1; n <= 3 * kFrames; ++n) {
    fs::copy_file(synthetic / fmt::format("{:04}.png", (n - 1) % kFrames + 1), synthetic / fmt::format("{:04}.png", n));
  }
  report("synthetic, assemble 300 frames", assemble_in_child(synthetic, recording::assembly_workers()));

  const double ours_peak = real.ours.peak_kib / 1024.0;
  const double fitted_peak = real.img2webp_fitted.peak_kib / 1024.0;
  fmt::print(
      "\nrecordings size on the source frames: webp {:.1f} MiB, img2webp {:.1f} MiB (1280 px, not resized), "
      "ratio {:.2f}\n",
      real.webp_mib, real.img2webp_mib, ratio(real.webp_mib, real.img2webp_mib));
  fmt::print(
      "recordings size: webp {:.1f} MiB, img2webp {:.1f} MiB on the same fitted frames, ratio {:.2f}; peak ours "
      "{:.1f} MiB, img2webp {:.1f} MiB, ratio {:.2f}\n",
      real.webp_mib, real.img2webp_fitted_mib, ratio(real.webp_mib, real.img2webp_fitted_mib), ours_peak, fitted_peak,
      ratio(ours_peak, fitted_peak));
  fmt::print("recordings: ours {:.2f} s {:.1f} MiB, img2webp {:.2f} s, ratio {:.2f}\n", real.ours.millis / 1000,
             ours_peak, real.img2webp.millis / 1000, ratio(real.ours.millis, real.img2webp.millis));
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
