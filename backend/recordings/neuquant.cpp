#include "backend/recordings/neuquant.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

namespace quorvia::neuquant {
namespace {

// The network's constants, as Dekker chose them.
constexpr int kNetSize = 256;
constexpr int kPrime1 = 499;
constexpr int kPrime2 = 491;
constexpr int kPrime3 = 487;
constexpr int kPrime4 = 503;
constexpr int kMinPictureBytes = 3 * kPrime4;
constexpr int kCycles = 100;
constexpr int kNetBiasShift = 4;
constexpr int kIntBiasShift = 16;
constexpr int kIntBias = 1 << kIntBiasShift;
constexpr int kGammaShift = 10;
constexpr int kBetaShift = 10;
constexpr int kBeta = kIntBias >> kBetaShift;
constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);
constexpr int kInitRad = kNetSize >> 3;
constexpr int kRadiusBiasShift = 6;
constexpr int kRadiusBias = 1 << kRadiusBiasShift;
constexpr int kInitRadius = kInitRad * kRadiusBias;
constexpr int kRadiusDec = 30;
constexpr int kAlphaBiasShift = 10;
constexpr int kInitAlpha = 1 << kAlphaBiasShift;
constexpr int kRadBiasShift = 8;
constexpr int kRadBias = 1 << kRadBiasShift;
constexpr int kAlphaRadBiasShift = kAlphaBiasShift + kRadBiasShift;
constexpr int kAlphaRadBias = 1 << kAlphaRadBiasShift;

class Network {
 public:
  Network(std::span<const std::uint8_t> rgb, int sampling) : rgb_(rgb), sampling_(sampling) {
    for (int i = 0; i < kNetSize; ++i) {
      const int v = (i << (kNetBiasShift + 8)) / kNetSize;
      net_[i] = {v, v, v, 0};
      freq_[i] = kIntBias / kNetSize;
      bias_[i] = 0;
    }
  }

  void learn() {
    const int length = static_cast<int>(rgb_.size());
    if (length < kMinPictureBytes) sampling_ = 1;
    const int alpha_dec = 30 + (sampling_ - 1) / 3;
    const int sample_pixels = length / (3 * sampling_);
    const int delta = std::max(1, sample_pixels / kCycles);
    int alpha = kInitAlpha;
    int radius = kInitRadius;
    int rad = radius >> kRadiusBiasShift;
    if (rad <= 1) rad = 0;
    set_radpower(rad, alpha);

    int step = 3 * kPrime4;
    if (length % kPrime1 != 0) {
      step = 3 * kPrime1;
    } else if (length % kPrime2 != 0) {
      step = 3 * kPrime2;
    } else if (length % kPrime3 != 0) {
      step = 3 * kPrime3;
    }

    int at = 0;
    for (int i = 0; i < sample_pixels;) {
      const int r = rgb_[at] << kNetBiasShift;
      const int g = rgb_[at + 1] << kNetBiasShift;
      const int b = rgb_[at + 2] << kNetBiasShift;
      const int j = contest(r, g, b);
      alter_single(alpha, j, r, g, b);
      if (rad != 0) alter_neighbours(rad, j, r, g, b);
      at += step;
      while (at >= length) at -= length;
      ++i;
      if (i % delta == 0) {
        alpha -= alpha / alpha_dec;
        radius -= radius / kRadiusDec;
        rad = radius >> kRadiusBiasShift;
        if (rad <= 1) rad = 0;
        set_radpower(rad, alpha);
      }
    }
  }

  // Ends training: the colours in 8 bits, and the index for searching them sorted by green.
  void finish() {
    for (int i = 0; i < kNetSize; ++i) {
      for (int c = 0; c < 3; ++c) {
        net_[i][c] = std::clamp((net_[i][c] + (1 << (kNetBiasShift - 1))) >> kNetBiasShift, 0, 255);
      }
      net_[i][3] = i;
    }
    int previous = 0;
    int start = 0;
    for (int i = 0; i < kNetSize; ++i) {
      int smallest = i;
      for (int j = i + 1; j < kNetSize; ++j) {
        if (net_[j][1] < net_[smallest][1]) smallest = j;
      }
      std::swap(net_[i], net_[smallest]);
      const int green = net_[i][1];
      if (green != previous) {
        green_index_[previous] = (start + i) >> 1;
        for (int j = previous + 1; j < green; ++j) green_index_[j] = i;
        previous = green;
        start = i;
      }
    }
    green_index_[previous] = (start + kNetSize - 1) >> 1;
    for (int j = previous + 1; j < 256; ++j) green_index_[j] = kNetSize - 1;
  }

  [[nodiscard]] std::vector<std::array<std::uint8_t, 3>> colours() const {
    std::vector<std::array<std::uint8_t, 3>> out(kNetSize);
    for (const auto& n : net_) {
      out[n[3]] = {static_cast<std::uint8_t>(n[0]), static_cast<std::uint8_t>(n[1]), static_cast<std::uint8_t>(n[2])};
    }
    return out;
  }

  // The nearest colour's index (sum of absolute differences), searching outwards from the green index.
  [[nodiscard]] int nearest(int r, int g, int b) const {
    int best_distance = 1000;
    int best = -1;
    // Looks at one neuron, `gap` its green beyond g in the direction searched; false once that gap alone
    // rules out this neuron and everything further that way.
    const auto look = [&](const std::array<int, 4>& p, int gap) {
      if (gap >= best_distance) return false;
      int distance = std::abs(gap);
      distance += std::abs(p[0] - r);
      if (distance < best_distance) {
        distance += std::abs(p[2] - b);
        if (distance < best_distance) {
          best_distance = distance;
          best = p[3];
        }
      }
      return true;
    };
    // Upwards and downwards from the first neuron of this green, both sides sorted by green.
    int i = green_index_[g];
    int j = i - 1;
    while (i < kNetSize || j >= 0) {
      if (i < kNetSize) i = look(net_[i], net_[i][1] - g) ? i + 1 : kNetSize;
      if (j >= 0) j = look(net_[j], g - net_[j][1]) ? j - 1 : -1;
    }
    return best;
  }

 private:
  void set_radpower(int rad, int alpha) {
    for (int i = 0; i < rad; ++i) radpower_[i] = alpha * (((rad * rad - i * i) * kRadBias) / (rad * rad));
  }

  // The neuron closest to the colour, with frequency and bias updated; answers the best biased one.
  int contest(int r, int g, int b) {
    int best_distance = ~(1 << 31);
    int best_bias_distance = best_distance;
    int best = -1;
    int best_bias = -1;
    for (int i = 0; i < kNetSize; ++i) {
      const auto& n = net_[i];
      const int distance = std::abs(n[0] - r) + std::abs(n[1] - g) + std::abs(n[2] - b);
      if (distance < best_distance) {
        best_distance = distance;
        best = i;
      }
      const int bias_distance = distance - (bias_[i] >> (kIntBiasShift - kNetBiasShift));
      if (bias_distance < best_bias_distance) {
        best_bias_distance = bias_distance;
        best_bias = i;
      }
      const int beta_freq = freq_[i] >> kBetaShift;
      freq_[i] -= beta_freq;
      bias_[i] += beta_freq << kGammaShift;
    }
    freq_[best] += kBeta;
    bias_[best] -= kBetaGamma;
    return best_bias;
  }

  void alter_single(int alpha, int i, int r, int g, int b) {
    auto& n = net_[i];
    n[0] -= (alpha * (n[0] - r)) / kInitAlpha;
    n[1] -= (alpha * (n[1] - g)) / kInitAlpha;
    n[2] -= (alpha * (n[2] - b)) / kInitAlpha;
  }

  void alter_neighbours(int rad, int i, int r, int g, int b) {
    const int lo = std::max(i - rad, -1);
    const int hi = std::min(i + rad, kNetSize);
    int j = i + 1;
    int k = i - 1;
    int m = 1;
    while (j < hi || k > lo) {
      const int a = radpower_[m++];
      if (j < hi) pull(net_[j++], a, r, g, b);
      if (k > lo) pull(net_[k--], a, r, g, b);
    }
  }

  static void pull(std::array<int, 4>& n, int a, int r, int g, int b) {
    n[0] -= (a * (n[0] - r)) / kAlphaRadBias;
    n[1] -= (a * (n[1] - g)) / kAlphaRadBias;
    n[2] -= (a * (n[2] - b)) / kAlphaRadBias;
  }

  std::span<const std::uint8_t> rgb_;
  int sampling_;
  std::array<std::array<int, 4>, kNetSize> net_{};  // r, g, b (biased while learning), then the index
  std::array<int, 256> green_index_{};
  std::array<int, kNetSize> bias_{};
  std::array<int, kNetSize> freq_{};
  std::array<int, kInitRad> radpower_{};
};

}  // namespace

Indexed reduce(std::span<const std::uint8_t> rgb, int sampling) {
  Indexed out;
  const std::size_t pixels = rgb.size() / 3;
  out.indices.resize(pixels);
  // Few colours: each keeps its own entry, in order of first use.
  std::unordered_map<std::uint32_t, std::uint8_t> seen;
  bool few = true;
  for (std::size_t p = 0; p < pixels && few; ++p) {
    const std::uint32_t key = (std::uint32_t{rgb[p * 3]} << 16) | (std::uint32_t{rgb[p * 3 + 1]} << 8) | rgb[p * 3 + 2];
    auto [it, added] = seen.try_emplace(key, static_cast<std::uint8_t>(out.colours.size()));
    if (added) {
      if (out.colours.size() == 256) {
        few = false;
        break;
      }
      out.colours.push_back({rgb[p * 3], rgb[p * 3 + 1], rgb[p * 3 + 2]});
    }
    out.indices[p] = it->second;
  }
  if (few) return out;

  Network network(rgb, std::clamp(sampling, 1, 30));
  network.learn();
  network.finish();
  out.colours = network.colours();
  // Neighbouring pixels of a screenshot mostly repeat; the last answer is reused for a repeated colour.
  std::uint32_t last_key = 0xffffffff;
  std::uint8_t last = 0;
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::uint32_t key = (std::uint32_t{rgb[p * 3]} << 16) | (std::uint32_t{rgb[p * 3 + 1]} << 8) | rgb[p * 3 + 2];
    if (key != last_key) {
      last = static_cast<std::uint8_t>(network.nearest(rgb[p * 3], rgb[p * 3 + 1], rgb[p * 3 + 2]));
      last_key = key;
    }
    out.indices[p] = last;
  }
  return out;
}

}  // namespace quorvia::neuquant
