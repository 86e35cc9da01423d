/*
 * Checks picture decoding, resizing and colour reduction against independent references: Pillow's
 * pixels for the decoder, a floating-point filter for the resampler, and the plain loop for the
 * vector kernels. Inputs are generated from fixed seeds and formulas or drawn by the test helper,
 * so a failure repeats. Resizing may differ from its reference by one level, while decoding at the
 * sampled points and the kernels must match exactly.
 */
#include "backend/recordings/picture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "backend/recordings/neuquant.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::picture {
namespace {

// Pixels lie row by row, three bytes each: at width 97, point (13, 47) starts at byte (47 * 97 +
// 13) * 3 = 13716. Nothing checks the range, so x and y must lie inside the picture.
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
    // A width of 97 is 12 * 8 + 1, so the rows of the one-bit PNG end in a partly used byte.
    testing::make_picture(file, format, 97, 61, "gradient");
    const auto decoded = decode(testing::read_file(file));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, 97u);
    EXPECT_EQ(decoded->height, 61u);
    std::vector<std::string> args = {"pixel", file.string(), "0"};
    std::string ours;
    // The first and the last pixel catch a shifted or cut picture; the two inner points catch
    // mistakes within rows.
    for (auto [x, y] : {std::pair{0u, 0u}, {96u, 60u}, {50u, 30u}, {13u, 47u}}) {
      args.push_back(fmt::format("{},{}", x, y));
      // One line per point, without a final line break, is the form in which the helper prints its
      // pixels.
      ours += (ours.empty() ? "" : "\n") + rgb_at(*decoded, x, y);
    }
    EXPECT_EQ(ours, testing::pictures(args));
  }
  for (std::string_view bad :
       {std::string_view(""), std::string_view("GIF89a"), std::string_view("\xff\xd8\xff\xe0")}) {
    // Empty input, another format and a JPEG that stops after four bytes must all come back as an
    // error value.
    EXPECT_FALSE(decode(bad).has_value());
  }
}

TEST(Resize, KeepsFlatColourAndAveragesWhenShrinking) {
  Rgb flat = Rgb::black(40, 30);
  for (std::size_t i = 0; i < flat.pixels.size(); i += 3) flat.pixels[i] = 200;
  // One size shrinks, one enlarges and one leaves a single pixel. A flat colour survives each of
  // them only if the filter's weights add up to one.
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
  // Column 16 is centred at 16.5 * 2 = 33 in the source, the border between black column 32 and
  // white column 33. Each black column has a white one at the same distance, so the result is
  // 127.5, rounded to 128. Column 16 is also far enough from the edges for no weight to be cut
  // off.
  EXPECT_EQ(rgb_at(resize(stripes, 32, 4), 16, 2), "128,128,128");
}

// The float resampler the fixed-point one replaced, kept as the reference it must stay within one level of.
Rgb float_resize(const Rgb& source, std::uint32_t width, std::uint32_t height) {
  // The curve is 1 at distance 0, falls to 0 at 1 and 2, and is slightly negative in between: at
  // 1.5 it gives -0.0625. Those negative weights let results overshoot at hard edges.
  const auto catmull_rom = [](double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1) return ((a + 2) * x - (a + 3)) * x * x + 1;
    if (x < 2) return (((x - 5) * x + 8) * x - 4) * a;
    return 0.0;
  };
  // For output position i, count[i] source positions from first[i] on are summed, with weights
  // starting at i * stride. Rows of weights have a fixed length, so unused places stay zero.
  struct Taps {
    std::vector<std::uint32_t> first, count;
    std::size_t stride = 0;
    std::vector<float> weights;
  };
  const auto taps = [&](std::uint32_t in, std::uint32_t out) {
    const double scale = static_cast<double>(in) / out;
    // Shrinking stretches the filter so that no source pixel is skipped; enlarging leaves it at
    // its natural width. From 1280 to 1024 the scale is 1.25, the support 2.5 and the stride 3 * 2
    // + 1 = 7.
    const double widen = std::max(scale, 1.0);
    const double support = 2.0 * widen;
    Taps t;
    t.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
    t.first.resize(out);
    t.count.resize(out);
    t.weights.assign(std::size_t{out} * t.stride, 0.0f);
    for (std::uint32_t i = 0; i < out; ++i) {
      // Pixel centres lie at halves. With a scale of 1.25, output 0 is centred at 0.625; its
      // window would run from -2 to 3 and is cut to source pixels 0, 1 and 2.
      const double centre = (i + 0.5) * scale;
      const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support + 0.5)));
      const auto hi = static_cast<std::int64_t>(std::min<double>(in, std::floor(centre + support + 0.5)));
      const auto n =
          static_cast<std::size_t>(std::clamp<std::int64_t>(hi - lo, 1, static_cast<std::int64_t>(t.stride)));
      double total = 0;
      std::vector<double> w(n);
      for (std::size_t k = 0; k < n; ++k) {
        w[k] = catmull_rom((static_cast<double>(lo) + k - centre + 0.5) / widen);
        total += w[k];
      }
      for (std::size_t k = 0; k < n; ++k) {
        // Dividing by the total makes up for taps cut off at the borders, which would otherwise
        // darken the edges. Should the total be zero, the first pixel gets the whole weight.
        t.weights[i * t.stride + k] = static_cast<float>(total != 0 ? w[k] / total : (k == 0 ? 1 : 0));
      }
      // Keeps first + count within the source, so the summing loops below need no bounds checks.
      t.first[i] = static_cast<std::uint32_t>(std::min<std::int64_t>(lo, in - 1));
      t.count[i] = static_cast<std::uint32_t>(std::min<std::size_t>(n, in - t.first[i]));
    }
    return t;
  };
  const Taps across = taps(source.width, width);
  const Taps down = taps(source.height, height);
  // Holds the new width at the old height, in floats, so that values are rounded once only, after
  // the second pass.
  std::vector<float> wide(std::size_t{width} * source.height * 3);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    const std::uint8_t* row = source.pixels.data() + std::size_t{y} * source.width * 3;
    float* out = wide.data() + std::size_t{y} * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0;
      const float* w = across.weights.data() + x * across.stride;
      const std::uint8_t* p = row + std::size_t{across.first[x]} * 3;
      for (std::uint32_t k = 0; k < across.count[x]; ++k, p += 3) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      out[x * 3] = r;
      out[x * 3 + 1] = g;
      out[x * 3 + 2] = b;
    }
  }
  Rgb result{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  const std::size_t line = std::size_t{width} * 3;
  std::vector<float> sum(line);
  for (std::uint32_t y = 0; y < height; ++y) {
    // The sums are reused for each output row and must start from zero, or rows would add up down
    // the picture.
    std::fill(sum.begin(), sum.end(), 0.0f);
    const float* w = down.weights.data() + y * down.stride;
    for (std::uint32_t k = 0; k < down.count[y]; ++k) {
      const float* in = wide.data() + (std::size_t{down.first[y]} + k) * line;
      for (std::size_t i = 0; i < line; ++i) sum[i] += w[k] * in[i];
    }
    std::uint8_t* out = result.pixels.data() + y * line;
    for (std::size_t i = 0; i < line; ++i) {
      // Overshoot can leave 0 to 255, and a plain cast would then wrap round: without the clamp,
      // 260 would become 4.
      out[i] = static_cast<std::uint8_t>(std::clamp(std::lround(sum[i]), 0L, 255L));
    }
  }
  return result;
}

TEST(Resize, StaysWithinOneLevelOfTheFloatFilter) {
  // Noise and hard black-and-white edges push the filter's overshoot furthest; a gradient is a screenshot's
  // smooth parts.
  struct Case {
    const char* fill;
    std::uint32_t from_w, from_h, to_w, to_h;
  };
  const Case kCases[] = {
      {"noise", 1280, 800, 1024, 640}, {"edges", 1280, 800, 1024, 640}, {"gradient", 800, 800, 640, 640},
      {"edges", 1600, 500, 1024, 320}, {"noise", 300, 100, 600, 200},   {"edges", 97, 61, 1000, 13},
      {"noise", 12, 12, 4, 4},         {"noise", 4000, 30, 1024, 8},    {"edges", 64, 64, 1, 1},
  };
  Resampler resampler;  // one for all cases: changing sizes must not reuse stale weights
  Rgb ours;
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}x{} to {}x{}", c.fill, c.from_w, c.from_h, c.to_w, c.to_h));
    Rgb source = Rgb::black(c.from_w, c.from_h);
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < source.pixels.size(); ++i) {
      const std::size_t pixel = i / 3, x = pixel % c.from_w, y = pixel / c.from_w;
      // Unsigned overflow is the generator's modulus. Noise takes the top byte because the low
      // bits of such a generator repeat after short periods.
      seed = seed * 1664525u + 1013904223u;
      // Edges are a checkerboard of cells 3 wide and 2 high: at x = 3, y = 0 the sum is 1, hence
      // white. In the gradient each channel climbs down the picture at its own speed.
      source.pixels[i] = std::string_view(c.fill) == "noise"   ? static_cast<std::uint8_t>(seed >> 24)
                         : std::string_view(c.fill) == "edges" ? ((x / 3 + y / 2) % 2 ? 255 : 0)
                                                               : static_cast<std::uint8_t>((x + y * (i % 3)) % 256);
    }
    resampler.resize(source, c.to_w, c.to_h, ours);
    const Rgb reference = float_resize(source, c.to_w, c.to_h);
    // The output picture is reused from case to case, so its size must be right before the loop
    // indexes both pictures.
    ASSERT_EQ(ours.pixels.size(), reference.pixels.size());
    int worst = 0;
    for (std::size_t i = 0; i < ours.pixels.size(); ++i) {
      worst = std::max(worst, std::abs(int(ours.pixels[i]) - int(reference.pixels[i])));
    }
    EXPECT_LE(worst, 1);
  }
}

TEST(Neuquant, KeepsFewColoursExactlyAndMapsManyToNearOnes) {
  std::vector<std::uint8_t> few = {1, 2, 3, 9, 9, 9, 1, 2, 3};
  const auto exact = neuquant::reduce(few, 10);
  EXPECT_EQ(exact.colours.size(), 2u);
  // Entries are numbered by first appearance: the first colour is 0, the second 1, and the repeat
  // gets 0 again.
  EXPECT_EQ(exact.indices, (std::vector<std::uint8_t>{0, 1, 0}));

  // 4096 colours, each on 16 pixels: 256 entries, each pixel near its own colour.
  std::vector<std::uint8_t> many;
  // Steps of 17 run from 0 to 15 * 17 = 255, so the colours form an even grid over the whole cube.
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
    // Distance is the sum of the three channel differences, so it can reach 765.
    for (int k = 0; k < 3; ++k) distance += std::abs(int(c[k]) - int(many[p * 3 + k]));
    worst = std::max(worst, distance);
    total += distance;
  }
  EXPECT_LT(worst, 96);
  EXPECT_LT(total / static_cast<long>(reduced.indices.size()), 48);  // a single colour for all would be about 190
}

TEST(Neuquant, TheVectorSearchLearnsTheSamePaletteAsTheLoop) {
  // Noise spreads the network over the whole cube; a picture of few hues in many shades makes ties between
  // neurons, where the order of the search decides.
  struct Case {
    const char* name;
    // Selects the input: 0 is noise on 64,000 pixels, 1 replaces it with shades, 2 is noise on 700
    // pixels only.
    std::uint32_t salt;
    int sampling;
  };
  constexpr Case kCases[] = {{"noise", 0, 10}, {"shades", 1, 10}, {"shades every pixel", 1, 1}, {"small", 2, 10}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t pixels = c.salt == 2 ? 700 : 320 * 200;
    std::vector<std::uint8_t> rgb(pixels * 3);
    std::uint32_t seed = 11;
    for (std::size_t p = 0; p < pixels; ++p) {
      for (int k = 0; k < 3; ++k) {
        seed = seed * 1664525u + 1013904223u;
        rgb[p * 3 + k] = static_cast<std::uint8_t>(seed >> 24);
      }
      if (c.salt == 1) {
        // Pixel 1650 is column 50 of row 8, so it gets red 50, green 8 % 7 * 30 = 30 and blue 25.
        // Only seven greens occur, and blue follows red.
        rgb[p * 3] = static_cast<std::uint8_t>(p % 200);
        rgb[p * 3 + 1] = static_cast<std::uint8_t>(p / 200 % 7 * 30);
        rgb[p * 3 + 2] = static_cast<std::uint8_t>(p % 200 / 2);
      }
    }
    const auto portable = neuquant::reduce(rgb, c.sampling, neuquant::Kernel::portable);
    for (const auto kernel : {neuquant::Kernel::fastest, neuquant::Kernel::avx2}) {
      const auto vector = neuquant::reduce(rgb, c.sampling, kernel);
      // Equality has to be exact: had a kernel settled one tie differently, the learning after it
      // would drift and change the palette.
      EXPECT_EQ(vector.colours, portable.colours);
      EXPECT_EQ(vector.indices, portable.indices);
    }
  }
}

}  // namespace
}  // namespace quorvia::picture
