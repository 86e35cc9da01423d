#pragma once
// Pictures in memory for the recording animations: PNG and JPEG files decoded to 8-bit RGB (the format is
// told by the content, not the name), and resizing with the Catmull-Rom cubic filter.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::picture {

// 8-bit RGB, three bytes per pixel, rows top to bottom without padding.
struct Rgb {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  [[nodiscard]] static Rgb black(std::uint32_t width, std::uint32_t height);
};

// The picture in `bytes`: a PNG or a JPEG, any bit depth or colour type either supports (grey becomes RGB,
// alpha is dropped, 16-bit samples keep their high byte). Fails with a sentence when the bytes are neither
// or do not decode.
[[nodiscard]] std::expected<Rgb, std::string> decode(std::string_view bytes);

// `source` resampled to `width` x `height` (both at least 1) with the Catmull-Rom filter, widened by the
// scale factor when shrinking so that every source pixel counts.
[[nodiscard]] Rgb resize(const Rgb& source, std::uint32_t width, std::uint32_t height);

// Draws `picture` onto `canvas` with its top left corner at (x, y); what falls outside is clipped.
void draw(Rgb& canvas, const Rgb& picture, std::int64_t x, std::int64_t y);

}  // namespace quorvia::picture
