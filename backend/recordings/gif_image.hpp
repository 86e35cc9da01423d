#pragma once
// One image of a GIF as the file holds it: the image descriptor, the local palette and the LZW-compressed
// indices in sub-blocks, byte for byte what giflib's encoder (EGifPutImageDesc and EGifPutLine) writes for
// the same image, but with a table lookup that costs a few instructions per pixel.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorvia::gif_image {

// Keeps the coder's table between images, so that a loop over frames allocates once. One thread at a time.
class Coder {
 public:
  // Appends the image to `out`: at position (0, 0), `width` x `height` (each 1 to 65535), not interlaced,
  // with `colours` (1 to 256 entries; the palette is padded with black to a power of two, at least 2) and
  // `indices` (width x height entries, each below the number of colours).
  void append(std::span<const std::array<std::uint8_t, 3>> colours, std::span<const std::uint8_t> indices,
              std::uint32_t width, std::uint32_t height, std::string& out);

 private:
  std::vector<std::uint32_t> table_;
  std::vector<std::uint16_t> last_child_;
  std::vector<std::uint8_t> last_index_;
};

}  // namespace quorvia::gif_image
