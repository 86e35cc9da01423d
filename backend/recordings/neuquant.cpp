#include "backend/recordings/neuquant.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The network's state while it learns, one array per quantity so that the contest can look at eight
// neurons at once.
struct Learning {
  alignas(64) std::array<int, kNetSize> r;  // colours, biased by kNetBiasShift
  alignas(64) std::array<int, kNetSize> g;
  alignas(64) std::array<int, kNetSize> b;
  alignas(64) std::array<int, kNetSize> bias;
  alignas(64) std::array<int, kNetSize> freq;
};

// How far the winner's neighbours move towards a colour, by their distance d from it: ramp[kInitRad + d]
// (over kAlphaRadBias). Zero at the winner itself and from the radius on, and eight more zeros beyond the
// widest radius on either side, so that a vector loop may run past the last neighbour.
using Ramp = std::array<int, 2 * kInitRad + 8>;

void pull(Learning& n, int i, int a, int r, int g, int b) {
  n.r[i] -= (a * (n.r[i] - r)) / kAlphaRadBias;
  n.g[i] -= (a * (n.g[i] - g)) / kAlphaRadBias;
  n.b[i] -= (a * (n.b[i] - b)) / kAlphaRadBias;
}

// Each neuron within `rad` - 1 of `i` moves towards the colour. The neurons are independent of one
// another, so any order gives the same network.
void neighbours_portable(Learning& n, const Ramp& ramp, int i, int rad, int r, int g, int b) {
  const int last = std::min(i + rad - 1, kNetSize - 1);
  for (int j = std::max(i - rad + 1, 0); j <= last; ++j) pull(n, j, ramp[kInitRad + j - i], r, g, b);
}

// The neuron closest to the colour, with frequency and bias updated; answers the best biased one.
int contest_portable(Learning& n, int r, int g, int b) {
  int best_distance = ~(1 << 31);
  int best_bias_distance = best_distance;
  int best = -1;
  int best_bias = -1;
  for (int i = 0; i < kNetSize; ++i) {
    const int distance = std::abs(n.r[i] - r) + std::abs(n.g[i] - g) + std::abs(n.b[i] - b);
    if (distance < best_distance) {
      best_distance = distance;
      best = i;
    }
    const int bias_distance = distance - (n.bias[i] >> (kIntBiasShift - kNetBiasShift));
    if (bias_distance < best_bias_distance) {
      best_bias_distance = bias_distance;
      best_bias = i;
    }
    const int beta_freq = n.freq[i] >> kBetaShift;
    n.freq[i] -= beta_freq;
    n.bias[i] += beta_freq << kGammaShift;
  }
  n.freq[best] += kBeta;
  n.bias[best] -= kBetaGamma;
  return best_bias;
}

#if defined(__x86_64__)
// The smallest of the eight lanes in every lane.
__attribute__((target("avx2"))) __m256i smallest_lane(__m256i v) {
  v = _mm256_min_epi32(v, _mm256_permute2x128_si256(v, v, 1));
  v = _mm256_min_epi32(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm256_min_epi32(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
}

// Of the lanes' (value, index) pairs, the index with the smallest value, the smallest index among equal
// values.
__attribute__((target("avx2"))) int first_smallest(__m256i values, __m256i indices) {
  const __m256i least = _mm256_cmpeq_epi32(values, smallest_lane(values));
  const __m256i candidates = _mm256_blendv_epi8(_mm256_set1_epi32(kNetSize), indices, least);
  return _mm256_cvtsi256_si32(smallest_lane(candidates));
}

// (GCC 12's AVX-512 header warns about the undefined vectors its reductions, shifts and absolute values
// start from.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f"))) int first_smallest(__m512i values, __m512i indices) {
  const __mmask16 least = _mm512_cmpeq_epi32_mask(values, _mm512_set1_epi32(_mm512_reduce_min_epi32(values)));
  return _mm512_mask_reduce_min_epi32(least, indices);
}

// The same contest eight neurons at a time. Each lane keeps its first strictly smaller distance, and the
// lanes are joined by the smallest distance and then the smallest index, so the answer is the loop's.
__attribute__((target("avx2"))) int contest_avx2(Learning& n, int r, int g, int b) {
  const __m256i vr = _mm256_set1_epi32(r);
  const __m256i vg = _mm256_set1_epi32(g);
  const __m256i vb = _mm256_set1_epi32(b);
  __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8);
  __m256i best_distance = _mm256_set1_epi32(~(1 << 31));
  __m256i best_bias_distance = best_distance;
  __m256i best = _mm256_setzero_si256();
  __m256i best_bias = best;
  for (int i = 0; i < kNetSize; i += 8) {
    const auto at = [&](std::array<int, kNetSize>& a) { return reinterpret_cast<__m256i*>(a.data() + i); };
    const __m256i distance =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_abs_epi32(_mm256_sub_epi32(_mm256_load_si256(at(n.r)), vr)),
                                          _mm256_abs_epi32(_mm256_sub_epi32(_mm256_load_si256(at(n.g)), vg))),
                         _mm256_abs_epi32(_mm256_sub_epi32(_mm256_load_si256(at(n.b)), vb)));
    const __m256i closer = _mm256_cmpgt_epi32(best_distance, distance);
    best_distance = _mm256_blendv_epi8(best_distance, distance, closer);
    best = _mm256_blendv_epi8(best, index, closer);
    __m256i bias = _mm256_load_si256(at(n.bias));
    const __m256i bias_distance = _mm256_sub_epi32(distance, _mm256_srai_epi32(bias, kIntBiasShift - kNetBiasShift));
    const __m256i closer_biased = _mm256_cmpgt_epi32(best_bias_distance, bias_distance);
    best_bias_distance = _mm256_blendv_epi8(best_bias_distance, bias_distance, closer_biased);
    best_bias = _mm256_blendv_epi8(best_bias, index, closer_biased);
    const __m256i freq = _mm256_load_si256(at(n.freq));
    const __m256i beta_freq = _mm256_srai_epi32(freq, kBetaShift);
    _mm256_store_si256(at(n.freq), _mm256_sub_epi32(freq, beta_freq));
    bias = _mm256_add_epi32(bias, _mm256_slli_epi32(beta_freq, kGammaShift));
    _mm256_store_si256(at(n.bias), bias);
    index = _mm256_add_epi32(index, eight);
  }
  const int winner = first_smallest(best_distance, best);
  n.freq[winner] += kBeta;
  n.bias[winner] -= kBetaGamma;
  return first_smallest(best_bias_distance, best_bias);
}

// The same contest sixteen neurons at a time, the lanes joined as in contest_avx2.
__attribute__((target("avx512f"))) int contest_avx512(Learning& n, int r, int g, int b) {
  const __m512i vr = _mm512_set1_epi32(r);
  const __m512i vg = _mm512_set1_epi32(g);
  const __m512i vb = _mm512_set1_epi32(b);
  __m512i index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i sixteen = _mm512_set1_epi32(16);
  __m512i best_distance = _mm512_set1_epi32(~(1 << 31));
  __m512i best_bias_distance = best_distance;
  __m512i best = _mm512_setzero_si512();
  __m512i best_bias = best;
  for (int i = 0; i < kNetSize; i += 16) {
    const __m512i distance =
        _mm512_add_epi32(_mm512_add_epi32(_mm512_abs_epi32(_mm512_sub_epi32(_mm512_load_si512(n.r.data() + i), vr)),
                                          _mm512_abs_epi32(_mm512_sub_epi32(_mm512_load_si512(n.g.data() + i), vg))),
                         _mm512_abs_epi32(_mm512_sub_epi32(_mm512_load_si512(n.b.data() + i), vb)));
    const __mmask16 closer = _mm512_cmplt_epi32_mask(distance, best_distance);
    best_distance = _mm512_mask_mov_epi32(best_distance, closer, distance);
    best = _mm512_mask_mov_epi32(best, closer, index);
    __m512i bias = _mm512_load_si512(n.bias.data() + i);
    const __m512i bias_distance = _mm512_sub_epi32(distance, _mm512_srai_epi32(bias, kIntBiasShift - kNetBiasShift));
    const __mmask16 closer_biased = _mm512_cmplt_epi32_mask(bias_distance, best_bias_distance);
    best_bias_distance = _mm512_mask_mov_epi32(best_bias_distance, closer_biased, bias_distance);
    best_bias = _mm512_mask_mov_epi32(best_bias, closer_biased, index);
    const __m512i freq = _mm512_load_si512(n.freq.data() + i);
    const __m512i beta_freq = _mm512_srai_epi32(freq, kBetaShift);
    _mm512_store_si512(n.freq.data() + i, _mm512_sub_epi32(freq, beta_freq));
    _mm512_store_si512(n.bias.data() + i, _mm512_add_epi32(bias, _mm512_slli_epi32(beta_freq, kGammaShift)));
    index = _mm512_add_epi32(index, sixteen);
  }
  const int winner = first_smallest(best_distance, best);
  n.freq[winner] += kBeta;
  n.bias[winner] -= kBetaGamma;
  return first_smallest(best_bias_distance, best_bias);
}
#pragma GCC diagnostic pop

// `channel` at `at`, eight neurons, moved towards `towards` by `weights`: (a * d) / kAlphaRadBias rounds
// towards zero, as the division does, by adding kAlphaRadBias - 1 to negative products before the shift.
__attribute__((target("avx2"))) void move_eight(int* at, __m256i weights, int towards) {
  const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i product = _mm256_mullo_epi32(weights, _mm256_sub_epi32(value, _mm256_set1_epi32(towards)));
  const __m256i negative = _mm256_srai_epi32(product, 31);
  const __m256i step = _mm256_srai_epi32(
      _mm256_add_epi32(product, _mm256_and_si256(negative, _mm256_set1_epi32(kAlphaRadBias - 1))), kAlphaRadBiasShift);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_sub_epi32(value, step));
}

// As neighbours_portable, eight neurons at a time.
__attribute__((target("avx2"))) void neighbours_avx2(Learning& n, const Ramp& ramp, int i, int rad, int r, int g,
                                                     int b) {
  const int last = std::min(i + rad - 1, kNetSize - 1);
  int j = std::max(i - rad + 1, 0);
  for (; j <= last && j + 8 <= kNetSize; j += 8) {
    const __m256i weights = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ramp.data() + kInitRad + j - i));
    move_eight(n.r.data() + j, weights, r);
    move_eight(n.g.data() + j, weights, g);
    move_eight(n.b.data() + j, weights, b);
  }
  for (; j <= last; ++j) pull(n, j, ramp[kInitRad + j - i], r, g, b);
}
#endif

// The two steps of learning a sample that look at many neurons, in the instructions chosen for this CPU.
struct Steps {
  int (*contest)(Learning&, int, int, int) = contest_portable;
  void (*neighbours)(Learning&, const Ramp&, int, int, int, int, int) = neighbours_portable;
};

Steps steps_for(Kernel kernel) {
#if defined(__x86_64__)
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (kernel == Kernel::fastest && avx512 && avx2) return {contest_avx512, neighbours_avx2};
  if ((kernel == Kernel::fastest || kernel == Kernel::avx2) && avx2) return {contest_avx2, neighbours_avx2};
#endif
  (void)kernel;
  return {};
}

class Network {
 public:
  Network(std::span<const std::uint8_t> rgb, int sampling, Kernel kernel)
      : rgb_(rgb), sampling_(sampling), steps_(steps_for(kernel)) {
    for (int i = 0; i < kNetSize; ++i) {
      const int v = (i << (kNetBiasShift + 8)) / kNetSize;
      learning_.r[i] = learning_.g[i] = learning_.b[i] = v;
      learning_.freq[i] = kIntBias / kNetSize;
      learning_.bias[i] = 0;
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
    set_ramp(rad, alpha);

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
      at += step;
      while (at >= length) at -= length;
      // The samples lie far apart: the next one is fetched while this one is learnt.
      __builtin_prefetch(rgb_.data() + at);
      const int j = steps_.contest(learning_, r, g, b);
      alter_single(alpha, j, r, g, b);
      if (rad != 0) steps_.neighbours(learning_, ramp_, j, rad, r, g, b);
      ++i;
      if (i % delta == 0) {
        alpha -= alpha / alpha_dec;
        radius -= radius / kRadiusDec;
        rad = radius >> kRadiusBiasShift;
        if (rad <= 1) rad = 0;
        set_ramp(rad, alpha);
      }
    }
  }

  // Ends training: the colours in 8 bits, and the index for searching them sorted by green.
  void finish() {
    const auto unbiased = [](int v) { return std::clamp((v + (1 << (kNetBiasShift - 1))) >> kNetBiasShift, 0, 255); };
    for (int i = 0; i < kNetSize; ++i) {
      net_[i] = {unbiased(learning_.r[i]), unbiased(learning_.g[i]), unbiased(learning_.b[i]), i};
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
  void set_ramp(int rad, int alpha) {
    ramp_.fill(0);
    for (int d = 1; d < rad; ++d) {
      ramp_[kInitRad + d] = ramp_[kInitRad - d] = alpha * (((rad * rad - d * d) * kRadBias) / (rad * rad));
    }
  }

  void alter_single(int alpha, int i, int r, int g, int b) {
    auto& n = learning_;
    n.r[i] -= (alpha * (n.r[i] - r)) / kInitAlpha;
    n.g[i] -= (alpha * (n.g[i] - g)) / kInitAlpha;
    n.b[i] -= (alpha * (n.b[i] - b)) / kInitAlpha;
  }

  std::span<const std::uint8_t> rgb_;
  int sampling_;
  Steps steps_;
  Learning learning_{};
  std::array<std::array<int, 4>, kNetSize> net_{};  // once learnt: r, g, b in 8 bits, then the index
  std::array<int, 256> green_index_{};
  Ramp ramp_{};
};

}  // namespace

Indexed reduce(std::span<const std::uint8_t> rgb, int sampling, Kernel kernel) {
  Indexed out;
  reduce_into(rgb, sampling, out, kernel);
  return out;
}

void reduce_into(std::span<const std::uint8_t> rgb, int sampling, Indexed& out, Kernel kernel) {
  const std::size_t pixels = rgb.size() / 3;
  out.colours.clear();
  out.indices.resize(pixels);
  const auto key_at = [&](std::size_t p) {
    return (std::uint32_t{rgb[p * 3]} << 16) | (std::uint32_t{rgb[p * 3 + 1]} << 8) | rgb[p * 3 + 2];
  };
  // Few colours: each keeps its own entry, in order of first use. Neighbouring pixels of a screenshot
  // mostly repeat, so a repeat of the last colour skips the lookup.
  std::unordered_map<std::uint32_t, std::uint8_t> seen;
  bool few = true;
  std::uint32_t last_key = 0xffffffff;
  std::uint8_t last = 0;
  for (std::size_t p = 0; p < pixels && few; ++p) {
    const std::uint32_t key = key_at(p);
    if (key != last_key) {
      auto [it, added] = seen.try_emplace(key, static_cast<std::uint8_t>(out.colours.size()));
      if (added) {
        if (out.colours.size() == 256) {
          few = false;
          break;
        }
        out.colours.push_back({rgb[p * 3], rgb[p * 3 + 1], rgb[p * 3 + 2]});
      }
      last_key = key;
      last = it->second;
    }
    out.indices[p] = last;
  }
  if (few) return;

  Network network(rgb, std::clamp(sampling, 1, 30), kernel);
  network.learn();
  network.finish();
  out.colours = network.colours();
  // The nearest colour is a function of the colour alone: answers are remembered in a small table indexed
  // by a hash of the colour.
  constexpr std::size_t kRemembered = 1 << 12;
  std::vector<std::uint32_t> keys(kRemembered, 0xffffffff);
  std::vector<std::uint8_t> answers(kRemembered);
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::uint32_t key = key_at(p);
    const std::size_t slot = (key * 2654435761u) >> 20;
    if (keys[slot] != key) {
      keys[slot] = key;
      answers[slot] = static_cast<std::uint8_t>(network.nearest(rgb[p * 3], rgb[p * 3 + 1], rgb[p * 3 + 2]));
    }
    out.indices[p] = answers[slot];
  }
}

}  // namespace quorvia::neuquant
