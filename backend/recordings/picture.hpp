#pragma once
// Pictures in memory for the recording animations: PNG and JPEG files decoded to 8-bit RGB (the format is
// told by the content, not the name), and resizing with the Catmull-Rom cubic filter.
//
// The `_into` forms and `Resampler` write into pictures and working rows that the caller keeps, so that a
// loop over frames of one size allocates once.
#include <cstdint>
#include <expected>
#include <memory>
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

// As `decode`, into `out`, whose pixel memory is reused; after a failure `out` holds no picture.
[[nodiscard]] std::expected<void, std::string> decode_into(std::string_view bytes, Rgb& out);

// `source` resampled to `width` x `height` (both at least 1) with the Catmull-Rom filter, widened by the
// scale factor when shrinking so that every source pixel counts.
[[nodiscard]] Rgb resize(const Rgb& source, std::uint32_t width, std::uint32_t height);

// The resampling of `resize`, keeping its filter weights (for the last pair of sizes) and its working rows
// between calls. Works in fixed point: each channel is within one level of the exact filter's value. One
// thread at a time.
class Resampler {
 public:
  Resampler();
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // `source` resampled into `out` (its memory reused).
  void resize(const Rgb& source, std::uint32_t width, std::uint32_t height, Rgb& out);

 private:
  struct Weights;
  struct State;
  std::unique_ptr<State> state_;
};

// Draws `picture` onto `canvas` with its top left corner at (x, y); what falls outside is clipped.
void draw(Rgb& canvas, const Rgb& picture, std::int64_t x, std::int64_t y);

}  // namespace quorvia::picture
