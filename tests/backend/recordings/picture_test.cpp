#include "backend/recordings/picture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/recordings/neuquant.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::picture {
namespace {

std::string rgb_at(const Rgb& picture, std::uint32_t x, std::uint32_t y) {
  const auto* p = picture.pixels.data() + (std::size_t{y} * picture.width + x) * 3;
  return fmt::format("{},{},{}", p[0], p[1], p[2]);
}

TEST(Decode, ReadsEveryKindOfPngAndJpegAsPillowDoes) {
  // Each kind of file, decoded by us, against Pillow's RGB of the same file.
  for (const char* format : {"PNG", "PNG:L", "PNG:LA", "PNG:P", "PNG:RGBA", "PNG:1", "JPEG", "JPEG:L"}) {
    SCOPED_TRACE(format);
    testing::TempDir dir;
    const auto file = dir / "picture";
    testing::make_picture(file, format, 97, 61, "gradient");
    const auto decoded = decode(testing::read_file(file));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, 97u);
    EXPECT_EQ(decoded->height, 61u);
    std::vector<std::string> args = {"pixel", file.string(), "0"};
    std::string ours;
    for (auto [x, y] : {std::pair{0u, 0u}, {96u, 60u}, {50u, 30u}, {13u, 47u}}) {
      args.push_back(fmt::format("{},{}", x, y));
      ours += (ours.empty() ? "" : "\n") + rgb_at(*decoded, x, y);
    }
    EXPECT_EQ(ours, testing::pictures(args));
  }
  for (std::string_view bad :
       {std::string_view(""), std::string_view("GIF89a"), std::string_view("\xff\xd8\xff\xe0")}) {
    EXPECT_FALSE(decode(bad).has_value());
  }
}

TEST(Resize, KeepsFlatColourAndAveragesWhenShrinking) {
  Rgb flat = Rgb::black(40, 30);
  for (std::size_t i = 0; i < flat.pixels.size(); i += 3) flat.pixels[i] = 200;
  for (auto [w, h] : {std::pair{13u, 9u}, {80u, 60u}, {1u, 1u}}) {
    const Rgb out = resize(flat, w, h);
    ASSERT_EQ(out.pixels.size(), std::size_t{w} * h * 3);
    EXPECT_EQ(rgb_at(out, 0, 0), "200,0,0");
    EXPECT_EQ(rgb_at(out, w - 1, h - 1), "200,0,0");
  }
  // Alternating black and white columns halve to grey.
  Rgb stripes = Rgb::black(64, 4);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 1; x < 64; x += 2) std::fill_n(stripes.pixels.data() + (y * 64 + x) * 3, 3, 255);
  }
  EXPECT_EQ(rgb_at(resize(stripes, 32, 4), 16, 2), "128,128,128");
}

TEST(Neuquant, KeepsFewColoursExactlyAndMapsManyToNearOnes) {
  std::vector<std::uint8_t> few = {1, 2, 3, 9, 9, 9, 1, 2, 3};
  const auto exact = neuquant::reduce(few, 10);
  EXPECT_EQ(exact.colours.size(), 2u);
  EXPECT_EQ(exact.indices, (std::vector<std::uint8_t>{0, 1, 0}));

  // 4096 colours, each on 16 pixels: 256 entries, each pixel near its own colour.
  std::vector<std::uint8_t> many;
  for (int copy = 0; copy < 16; ++copy)
    for (int r = 0; r < 16; ++r) {
      for (int g = 0; g < 16; ++g) {
        for (int b = 0; b < 16; ++b)
          many.insert(many.end(), {std::uint8_t(r * 17), std::uint8_t(g * 17), std::uint8_t(b * 17)});
      }
    }
  const auto reduced = neuquant::reduce(many, 10);
  ASSERT_EQ(reduced.colours.size(), 256u);
  ASSERT_EQ(reduced.indices.size(), many.size() / 3);
  int worst = 0;
  long total = 0;
  for (std::size_t p = 0; p < reduced.indices.size(); ++p) {
    const auto& c = reduced.colours[reduced.indices[p]];
    int distance = 0;
    for (int k = 0; k < 3; ++k) distance += std::abs(int(c[k]) - int(many[p * 3 + k]));
    worst = std::max(worst, distance);
    total += distance;
  }
  EXPECT_LT(worst, 96);
  EXPECT_LT(total / static_cast<long>(reduced.indices.size()), 48);  // a single colour for all would be about 190
}

}  // namespace
}  // namespace quorvia::picture
