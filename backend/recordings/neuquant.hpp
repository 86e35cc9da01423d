#pragma once
// Colour reduction for GIF frames: a frame of at most 256 colours keeps exactly its own colours; a frame of
// more is reduced with Dekker's NeuQuant network (a self-organising map of 256 colours trained on a
// sample of the pixels).
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvia::neuquant {

struct Indexed {
  std::vector<std::array<std::uint8_t, 3>> colours;  // 1 to 256 entries, RGB
  std::vector<std::uint8_t> indices;                 // one per pixel, into `colours`
};

// How the network's training looks for the neuron nearest a colour: `fastest` uses the widest vector
// instructions this CPU has (AVX-512 or AVX2), `avx2` at most AVX2, `portable` one neuron at a time. All
// give the same answer.
enum class Kernel { fastest, avx2, portable };

// `rgb` (three bytes per pixel, at least one pixel) as palette indices. `sampling` is 1 (every pixel
// trains the network, best) to 30 (every 30th, fastest).
[[nodiscard]] Indexed reduce(std::span<const std::uint8_t> rgb, int sampling, Kernel kernel = Kernel::fastest);

// As `reduce`, into `out`, whose memory is reused.
void reduce_into(std::span<const std::uint8_t> rgb, int sampling, Indexed& out, Kernel kernel = Kernel::fastest);

}  // namespace quorvia::neuquant
