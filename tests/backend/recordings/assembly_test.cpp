/*
 * Checks the making of a WebP and a GIF recording from a folder of numbered pictures. The larger
 * tests write source frames into a temporary folder, call assemble, and then read back the files
 * it leaves there. The WebP is examined in two ways: its bytes are walked by hand to check the
 * container and the frame rectangles, and it is decoded to compare pixels. Further tests cover the
 * listing of frames, the chunk writer and the choice of worker count.
 */
#include "backend/recordings/assembly.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <webp/demux.h>

#include <fstream>
#include <memory>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/crypto/digest.hpp"
#include "backend/recordings/picture.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::recording {
namespace {

namespace fs = std::filesystem;
using testing::make_picture;
using testing::pictures;

// Binary mode keeps the bytes as given. The stream closes on return, so the content is on disk
// before the code under test opens the file.
void write(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
}

// Reads a little-endian number by starting at the highest byte: 03 00 00 00 gives 3. The cast to
// unsigned char stops a byte such as 0x90 from being sign-extended over the upper bits. Nothing
// checks the range, so at + 3 must lie inside bytes.
std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The durations of an animation's frames as Pillow reads them, and its size.
struct Shown {
  std::vector<int> durations;
  int width = 0, height = 0;
};
// Output that does not parse, or that has no size, gives zero dimensions and no durations, so the
// caller's expectations fail instead of the JSON access.
Shown shown(const fs::path& file) {
  const Json read = json::parse(pictures({"frames", file.string()})).value_or(Json::object());
  Shown out;
  if (!read.contains("size")) return out;
  out.width = read["size"][0];
  out.height = read["size"][1];
  for (const auto& frame : read["frames"]) out.durations.push_back(frame["duration"].get<int>());
  return out;
}

TEST(FramePaths, TakesNumberedPngAndJpgFilesInNumberOrder) {
  testing::TempDir dir;
  // Text order would put 10000.png before 9999.png, and 0001.png and 1.png share a number. The
  // names from cover.png on must be left out: no digits, an upper-case or different extension, or
  // a letter after the digits.
  for (const char* name : {"0002.jpg", "10000.png", "9999.png", "0001.png", "1.png", "cover.png", "0001.PNG",
                           "0001.jpeg", "12a.png", "recording.gif", ".png"}) {
    write(dir / name, "x");
  }
  // A directory whose name fits the pattern must not be listed as a frame.
  fs::create_directory(dir / "0004.png");
  const auto listed = frame_paths(dir.path());
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const auto& path : *listed) names.push_back(path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"0001.png", "1.png", "0002.jpg", "9999.png", "10000.png"}));
  // A folder that cannot be listed is an error, not an empty list.
  EXPECT_FALSE(frame_paths(dir / "missing").has_value());
}

TEST(PushChunk, PadsOddPayloadsWithoutCountingThePad) {
  std::string buffer;
  push_chunk(buffer, "ABCD", "xyz");
  push_chunk(buffer, "EFGH", "");
  // The length is explicit because the literal holds zero bytes: 4 + 4 + 3 + 1 pad for the first
  // chunk and 4 + 4 for the empty one make 20. The stored size stays 3.
  EXPECT_EQ(buffer, std::string("ABCD\x03\0\0\0xyz\0EFGH\0\0\0\0", 20));
}

// One ANMF chunk: where its image goes on the canvas and how long it shows.
struct WebpFrame {
  // Offsets and sizes are in canvas pixels, already converted from their stored form; duration is
  // in milliseconds.
  std::uint32_t x, y, width, height, duration;
  bool operator==(const WebpFrame&) const = default;
};

// The whole WebP: RIFF size, the animation header and one ANMF chunk per frame, drawn without blending or
// disposal.
std::vector<WebpFrame> webp_frames(const fs::path& file, std::uint32_t width, std::uint32_t height) {
  const std::string bytes = testing::read_file(file);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own eight bytes of tag and length.
  EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(bytes.substr(8, 8), "WEBPVP8X");
  // The flag byte of VP8X: 0x02 is the animation bit alone, so alpha and metadata are not
  // announced.
  EXPECT_EQ(bytes[20], '\x02');
  // Masks a four-byte read down to three. Canvas sides are stored less one, so a width of 1024
  // appears as 1023.
  const auto u24 = [&](std::size_t at) { return u32_at(bytes, at) & 0xffffff; };
  EXPECT_EQ(u24(24) + 1, width);
  EXPECT_EQ(u24(27) + 1, height);
  // Six bytes of payload: a zero background colour and a loop count of zero, which means repeat
  // for ever.
  EXPECT_EQ(bytes.substr(30, 14), std::string("ANIM\x06\0\0\0\0\0\0\0\0\0", 14));
  std::vector<WebpFrame> frames;
  // The fixed headers end at 30 + 14 = 44, where the first ANMF chunk starts.
  for (std::size_t at = 44; at + 8 <= bytes.size();) {
    const std::uint32_t size = u32_at(bytes, at + 4);
    EXPECT_EQ(bytes.substr(at, 4), "ANMF");
    EXPECT_EQ(bytes.substr(at + 24, 4), "VP8L");
    const std::uint32_t vp8l = u32_at(bytes, at + 28);
    // The ANMF payload is 16 bytes of frame header, 8 of inner chunk header, and the image with
    // its pad. An image of 101 bytes gives 16 + 8 + 101 + 1 = 126.
    EXPECT_EQ(size, 16 + 8 + vp8l + vp8l % 2);
    EXPECT_EQ(bytes[at + 23], '\x02');
    // The format stores offsets halved, so a frame can start only at even coordinates; sides are
    // stored less one.
    frames.push_back({u24(at + 8) * 2, u24(at + 11) * 2, u24(at + 14) + 1, u24(at + 17) + 1, u24(at + 20)});
    at += 8 + size + size % 2;
  }
  return frames;
}

// Goes through webp_frames, so each use also checks the headers and the canvas size.
std::vector<std::uint32_t> webp_durations(const fs::path& file, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint32_t> durations;
  for (const auto& frame : webp_frames(file, width, height)) durations.push_back(frame.duration);
  return durations;
}

// Every frame of an animated WebP as libwebp's animation decoder shows it, in RGB.
std::vector<picture::Rgb> decode_webp(const fs::path& file) {
  const std::string bytes = testing::read_file(file);
  // WebPData only points at the bytes, so they must outlive the decoder. Being declared first,
  // they are destroyed after it.
  WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  WebPAnimDecoderOptions options;
  // Initialising fills in the defaults, so the colour mode has to be set afterwards.
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_RGBA;
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                       WebPAnimDecoderDelete);
  std::vector<picture::Rgb> out;
  WebPAnimInfo info;
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info)) return out;
  while (WebPAnimDecoderHasMoreFrames(decoder.get())) {
    std::uint8_t* rgba = nullptr;
    int timestamp = 0;
    // The decoder owns this buffer and reuses it for the next frame, hence the copy below. It
    // holds the whole canvas, not just the changed rectangle.
    if (!WebPAnimDecoderGetNext(decoder.get(), &rgba, &timestamp)) break;
    picture::Rgb frame{info.canvas_width, info.canvas_height, {}};
    for (std::size_t p = 0; p < std::size_t{info.canvas_width} * info.canvas_height; ++p) {
      // Copies three of each pixel's four bytes, dropping alpha.
      frame.pixels.insert(frame.pixels.end(), rgba + p * 4, rgba + p * 4 + 3);
    }
    out.push_back(std::move(frame));
  }
  return out;
}

TEST(Assemble, FitsLaterFramesInsideTheCanvasOnBlack) {
  struct Case {
    int first_w, first_h, later_w, later_h;
    int canvas_w, canvas_h;
    int left, top, right, bottom;  // the later frame's box on the canvas
  };
  // In the first case 1280x800 shrinks to 1024x640. The 800x800 frame then scales by min(1024/800,
  // 640/800) = 0.8 to 640x640, centred at (1024 - 640) / 2 = 192. Right and bottom are exclusive.
  const Case kCases[] = {
      {1280, 800, 800, 800, 1024, 640, 192, 0, 832, 640},
      {1280, 800, 1600, 500, 1024, 640, 0, 160, 1024, 480},
      {600, 400, 300, 100, 600, 400, 0, 100, 600, 300},  // a small canvas is kept; the frame is scaled up
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.later_w);
    testing::TempDir dir;
    make_picture(dir / "1.png", "PNG", c.first_w, c.first_h, "gradient");
    make_picture(dir / "2.png", "PNG", c.later_w, c.later_h, "200,40,90");
    ASSERT_EQ(assemble(dir.path()), true);
    EXPECT_EQ(webp_durations(dir / "recording.webp", c.canvas_w, c.canvas_h), (std::vector<std::uint32_t>{1000, 3000}));
    // Inside the box's corners, the colour; just outside each side, black.
    std::vector<std::string> args = {"pixel", (dir / "recording.webp").string(), "1"};
    std::string want;
    const auto point = [&](int x, int y, std::string_view colour) {
      // A side that touches the canvas edge has no outside point. Skipping it before both appends
      // keeps the questions and the expected answers in step.
      if (x < 0 || y < 0 || x >= c.canvas_w || y >= c.canvas_h) return;
      args.push_back(fmt::format("{},{}", x, y));
      want += fmt::format("{}{}", want.empty() ? "" : "\n", colour);
    };
    point(c.left, c.top, "200,40,90");
    point(c.right - 1, c.bottom - 1, "200,40,90");
    point(c.left - 1, c.top, "0,0,0");
    point(c.right, c.top, "0,0,0");
    point(c.left, c.top - 1, "0,0,0");
    point(c.left, c.bottom, "0,0,0");
    EXPECT_EQ(pictures(args), want);
  }
}

TEST(Assemble, WebpFramesAreTheSourcePixelsAndTheGifShowsTheSameTiming) {
  testing::TempDir dir;
  make_picture(dir / "0001.png", "PNG", 600, 400, "noise");
  make_picture(dir / "0002.png", "PNG", 600, 400, "gradient");
  make_picture(dir / "0003.png", "PNG", 600, 400, "10,20,30");
  ASSERT_EQ(assemble(dir.path()), true);
  EXPECT_EQ(pictures({"same", (dir / "recording.webp").string(), (dir / "0001.png").string(),
                      (dir / "0002.png").string(), (dir / "0003.png").string()}),
            "same");
  const Shown gif = shown(dir / "recording.gif");
  EXPECT_EQ(gif.width, 600);
  EXPECT_EQ(gif.durations, (std::vector<int>{1000, 1000, 3000}));
  // A frame of few colours keeps them exactly in the GIF too.
  EXPECT_EQ(pictures({"pixel", (dir / "recording.gif").string(), "2", "5,5"}), "10,20,30");
}

// Each WebP frame replaces only the rectangle that changed since the frame before, yet every frame decodes to
// the source frame resized to the canvas, exactly.
TEST(Assemble, WebpFramesHoldWhatChangedAndDecodeToTheResizedFrames) {
  struct Case {
    std::string name;
    std::vector<std::string> fills;  // of 1400x700 frames; "screen N" is the Nth screenshot-like frame
    // At most one of the two is set. With neither, a later frame must cover less than a quarter of
    // the canvas.
    bool whole, unchanged;           // whether later frames take the whole canvas, or one pixel
  };
  const Case kCases[] = {
      {"a box moves", {"screen 1", "screen 2", "broken", "screen 3", "screen 5"}, false, false},
      {"nothing changes", {"gradient", "gradient", "broken", "gradient"}, false, true},
      {"everything changes", {"noise", "200,40,90", "noise", "gradient"}, true, false},
  };
  testing::TempDir screens;
  ASSERT_EQ(pictures({"screens", screens.path().string(), "5", "1400", "700"}), "");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::vector<picture::Rgb> wanted;
    for (std::size_t i = 0; i < c.fills.size(); ++i) {
      const fs::path file = dir / fmt::format("{}.png", i + 1);
      const std::string& fill = c.fills[i];
      if (fill == "broken") {
        write(file, "not a picture");
        // A broken file adds nothing to wanted, so the next good frame has to be compared with the
        // last good one before it.
        continue;
      }
      if (fill.starts_with("screen ")) {
        fs::copy_file(screens / fmt::format("{:04}.png", std::stoi(fill.substr(7))), file);
      } else {
        make_picture(file, "PNG", 1400, 700, fill);
      }
      auto source = picture::decode(testing::read_file(file));
      ASSERT_TRUE(source.has_value());
      // The expected pixels come from the same decode and resize functions, so this test judges
      // the assembly and not the quality of the scaling. 1400x700 becomes 1024x512.
      wanted.push_back(picture::resize(*source, 1024, 512));
    }
    ASSERT_EQ(assemble(dir.path(), 2), true);

    const auto frames = webp_frames(dir / "recording.webp", 1024, 512);
    ASSERT_EQ(frames.size(), wanted.size());
    EXPECT_EQ(frames[0], (WebpFrame{0, 0, 1024, 512, 1000}));
    for (std::size_t i = 1; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const WebpFrame& f = frames[i];
      EXPECT_EQ(f.duration, i + 1 == frames.size() ? 3000u : 1000u);
      if (c.whole) {
        // Takes the duration from the frame itself, so that this compares the rectangle alone.
        EXPECT_EQ(f, (WebpFrame{0, 0, 1024, 512, f.duration}));
      } else if (c.unchanged) {
        // A frame cannot have an empty rectangle, yet its time still has to be shown, so an
        // unchanged frame shrinks to one pixel.
        EXPECT_EQ(f, (WebpFrame{0, 0, 1, 1, f.duration}));
      } else {
        EXPECT_LT(f.width * f.height, 1024u * 512 / 4);
      }
      EXPECT_LE(f.x + f.width, 1024u);
      EXPECT_LE(f.y + f.height, 512u);
    }
    const auto shown = decode_webp(dir / "recording.webp");
    ASSERT_EQ(shown.size(), wanted.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(shown[i].pixels, wanted[i].pixels);
    }
  }
}

TEST(Assemble, SkipsUnreadableFramesAndWritesNothingWhenNoneDecodes) {
  testing::TempDir dir;
  // Begins with a valid PNG signature, so it fails after the format is recognised; the next file
  // has no signature at all.
  write(dir / "0001.png", "\x89PNG\r\n\x1a\nbroken");
  write(dir / "0002.jpg", "not a picture");
  write(dir / "recording.gif", "older");
  log::Capture capture;
  EXPECT_EQ(assemble(dir.path()), false);
  // With nothing decoded, the earlier recording must survive untouched.
  EXPECT_EQ(testing::read_file(dir / "recording.gif"), "older");
  EXPECT_FALSE(fs::exists(dir / "recording.webp"));
  const auto unreadable = capture.named("recording_frame_unreadable");
  ASSERT_EQ(unreadable.size(), 2u);
  EXPECT_EQ(unreadable[0].field("frame"), "0001.png");

  // The first frame that decodes fixes the canvas; a single frame shows for three seconds.
  make_picture(dir / "0003.jpg", "JPEG", 2048, 512, "gradient");
  // The two bad files are still in the folder, so this also shows that they do not stop a good
  // frame. 2048x512 halves to 1024x256.
  ASSERT_EQ(assemble(dir.path()), true);
  EXPECT_EQ(webp_durations(dir / "recording.webp", 1024, 256), (std::vector<std::uint32_t>{3000}));
  const Shown gif = shown(dir / "recording.gif");
  EXPECT_EQ(gif.durations, (std::vector<int>{3000}));
  EXPECT_EQ(gif.width, 1024);
  EXPECT_FALSE(fs::exists(dir / "recording.webp.part"));
}

// Frames of the canvas size are not resampled, so the GIF is fixed by the colour reduction and its encoder:
// the digest is that of the GIF written one frame at a time before the work was spread over threads. Any
// number of workers writes the same two files.
TEST(Assemble, FilesAreTheSameWhateverTheWorkers) {
  testing::TempDir dir;
  make_picture(dir / "0001.png", "PNG", 600, 400, "noise");
  make_picture(dir / "0002.png", "PNG", 600, 400, "gradient");
  make_picture(dir / "0003.png", "PNG", 600, 400, "10,20,30");
  write(dir / "0004.png", "unreadable");
  make_picture(dir / "0005.png", "PNG", 600, 400, "gradient");
  std::string webp;
  // The GIF is held to a fixed digest, while the WebP is compared with the one from the first,
  // single-worker run. Each run overwrites the files in the same folder.
  for (unsigned workers : {1u, 4u, 3u}) {
    SCOPED_TRACE(workers);
    ASSERT_EQ(assemble(dir.path(), workers), true);
    EXPECT_EQ(digest::sha256_hex(testing::read_file(dir / "recording.gif")),
              "9684cd7e34f9f589806dd12723669986f2a11f72ced292cba3740f45bebb43fc");
    if (webp.empty()) webp = testing::read_file(dir / "recording.webp");
    EXPECT_EQ(testing::read_file(dir / "recording.webp"), webp);
  }
}

TEST(AssemblyWorkers, OnePerCpuThisThreadMayRunOnUpToTheMaximum) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  const int cpus = CPU_COUNT(&before);
  EXPECT_EQ(assembly_workers(), std::min<unsigned>(cpus, kMaxAssemblyWorkers));
  cpu_set_t one;
  CPU_ZERO(&one);
  // Picks the lowest CPU in the current mask, since CPU 0 may not be among those allowed.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(assembly_workers(), 1u);
  // Restores the mask, or later tests on this thread would stay pinned to one CPU.
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

TEST(Assemble, AnUnlistableFolderIsAnError) {
  testing::TempDir dir;
  const auto made = assemble(dir / "missing");
  // Differs from the false result, which means that the folder was read but no frame decoded. The
  // check must come first because error() needs a failed result.
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().code, ImageErrorCode::io);
}

}  // namespace
}  // namespace quorvia::recording
