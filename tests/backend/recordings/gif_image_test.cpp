#include "backend/recordings/gif_image.hpp"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <memory>

namespace quorvia::gif_image {
namespace {

using Colours = std::vector<std::array<std::uint8_t, 3>>;

int append_bytes(GifFileType* gif, const GifByteType* bytes, int count) {
  static_cast<std::string*>(gif->UserData)
      ->append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
  return count;
}

// The same image as giflib's encoder writes it, from its image descriptor to the end of its data.
std::string giflib_image(const Colours& colours, std::vector<std::uint8_t> indices, int width, int height) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, append_bytes, &error);
  EXPECT_NE(gif, nullptr);
  const int bits = std::max(1, GifBitSize(static_cast<int>(colours.size())));
  std::vector<GifColorType> palette(std::size_t{1} << bits, GifColorType{0, 0, 0});
  for (std::size_t i = 0; i < colours.size(); ++i) palette[i] = {colours[i][0], colours[i][1], colours[i][2]};
  std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(
      GifMakeMapObject(static_cast<int>(palette.size()), palette.data()), GifFreeMapObject);
  EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, width, height, false, map.get()), GIF_OK);
  for (int y = 0; y < height; ++y) EXPECT_EQ(EGifPutLine(gif, indices.data() + y * width, width), GIF_OK);
  const std::size_t image = out.size();
  EGifCloseFile(gif, &error);  // adds the file's trailer, which is not the image's
  return out.substr(0, image);
}

TEST(GifImage, WritesTheBytesGiflibWrites) {
  // Noise over 256 colours fills the code table again and again; long runs make long codes; few colours
  // start from the smallest code sizes; odd sizes end the data anywhere in a sub-block.
  struct Case {
    const char* name;
    int colours, width, height;
    int run;  // each index repeats this often
  };
  constexpr Case kCases[] = {
      {"noise of 256 colours", 256, 640, 400, 1},
      {"runs of 256 colours", 256, 1024, 640, 37},
      {"one colour", 1, 300, 200, 1},
      {"two colours", 2, 333, 97, 3},
      {"five colours", 5, 211, 113, 2},
      {"one pixel", 3, 1, 1, 1},
      {"129 colours", 129, 64, 2000, 1},
  };
  Coder coder;  // one for all cases: a table left from a larger image must not leak into the next
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Colours colours;
    for (int i = 0; i < c.colours; ++i) {
      colours.push_back(
          {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(i * 7)});
    }
    std::vector<std::uint8_t> indices(std::size_t(c.width) * c.height);
    std::uint32_t seed = 5;
    for (std::size_t p = 0; p < indices.size(); ++p) {
      if (p % c.run == 0) seed = seed * 1664525u + 1013904223u;
      indices[p] = static_cast<std::uint8_t>((seed >> 16) % c.colours);
    }
    std::string ours = "kept";
    coder.append(colours, indices, c.width, c.height, ours);
    EXPECT_EQ(ours, "kept" + giflib_image(colours, indices, c.width, c.height));
  }
}

}  // namespace
}  // namespace quorvia::gif_image
