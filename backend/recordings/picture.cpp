#include "backend/recordings/picture.hpp"

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <initializer_list>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace quorvia::picture {
namespace {

// Larger pictures are refused before any pixel memory is taken: no screenshot comes near it.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

bool starts_with(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

// --- PNG ------------------------------------------------------------------------------------------------

struct PngInput {
  std::string_view bytes;
  std::size_t at = 0;
};

struct PngFailure {
  std::string message;
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (input->bytes.size() - input->at < count) png_error(png, "the file ends early");
  std::memcpy(out, input->bytes.data() + input->at, count);
  input->at += count;
}

void png_failed(png_structp png, png_const_charp message) {
  static_cast<PngFailure*>(png_get_error_ptr(png))->message = message;
  png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

std::expected<void, std::string> decode_png(std::string_view bytes, Rgb& out) {
  PngFailure failure;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_failed, png_warned);
  if (png == nullptr) return std::unexpected(std::string("the PNG reader could not start"));
  png_infop info = png_create_info_struct(png);
  struct Release {
    png_structp* png;
    png_infop* info;
    ~Release() { png_destroy_read_struct(png, info, nullptr); }
  } release{&png, &info};
  if (info == nullptr) return std::unexpected(std::string("the PNG reader could not start"));

  PngInput input{bytes};
  std::vector<png_bytep> rows;  // declared before setjmp, so that a jump back finds it in a defined state
  if (setjmp(png_jmpbuf(png))) return std::unexpected(fmt::format("the PNG does not decode: {}", failure.message));
  png_set_read_fn(png, &input, png_read_bytes);
  png_read_info(png, info);
  const auto width = png_get_image_width(png, info);
  const auto height = png_get_image_height(png, info);
  if (std::uint64_t{width} * height > kMaxPixels) return std::unexpected(std::string("the PNG is too large"));
  png_set_expand(png);  // palettes and low bit depths to 8 bits, tRNS to alpha
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{width} * 3) {
    return std::unexpected(std::string("the PNG does not decode to RGB"));
  }
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 3);
  rows.resize(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = out.pixels.data() + std::size_t{y} * width * 3;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  return {};
}

// --- JPEG -----------------------------------------------------------------------------------------------

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_failed(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

std::expected<void, std::string> decode_jpeg(std::string_view bytes, Rgb& out) {
  jpeg_decompress_struct info{};
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_failed;
  errors.manager.emit_message = jpeg_quiet;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(fmt::format("the JPEG does not decode: {}", errors.message));
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(std::string("the JPEG is in CMYK"));
  }
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  if (std::uint64_t{info.output_width} * info.output_height > kMaxPixels || info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(std::string("the JPEG is too large"));
  }
  out.width = info.output_width;
  out.height = info.output_height;
  out.pixels.resize(std::size_t{out.width} * out.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.pixels.data() + std::size_t{info.output_scanline} * out.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return {};
}

// --- Catmull-Rom --------------------------------------------------------------------------------------

double catmull_rom(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1) return ((a + 2) * x - (a + 3)) * x * x + 1;
  if (x < 2) return (((x - 5) * x + 8) * x - 4) * a;
  return 0;
}

// Weights in fixed point: 1.0 is 1 << kWeightBits. The rows between the two passes keep
// kRowBits fractional bits in 16 bits: Catmull-Rom overshoots [0, 255] by well under a quarter, so
// 255 * 1.25 * 64 stays inside int16, and the column pass sums within int32. A normalised weight stays
// well inside (-1, 2), so it fits 16 bits too.
constexpr int kWeightBits = 14;
constexpr int kRowBits = 6;
constexpr int kRowShift = kWeightBits - kRowBits;
constexpr int kOutShift = kWeightBits + kRowBits;

// One source row resampled across into `to`, from output `from` on: output x reads count[x] pixels from
// first[x].
void across_row(const std::uint8_t* row, const std::uint32_t* first, const std::uint32_t* count,
                const std::int32_t* weights, std::size_t stride, std::uint32_t from, std::uint32_t width,
                std::int16_t* to) {
  for (std::uint32_t x = from; x < width; ++x) {
    std::int32_t r = 0, g = 0, b = 0;
    const std::int32_t* w = weights + x * stride;
    const std::uint8_t* p = row + std::size_t{first[x]} * 3;
    for (std::uint32_t k = 0; k < count[x]; ++k, p += 3) {
      r += w[k] * p[0];
      g += w[k] * p[1];
      b += w[k] * p[2];
    }
    constexpr std::int32_t half = 1 << (kRowShift - 1);
    to[x * 3] = static_cast<std::int16_t>((r + half) >> kRowShift);
    to[x * 3 + 1] = static_cast<std::int16_t>((g + half) >> kRowShift);
    to[x * 3 + 2] = static_cast<std::int16_t>((b + half) >> kRowShift);
  }
}

#if defined(__SSE2__)
// The four sums of the lanes of a, b, c and d, in that order.
__m128i lane_sums(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
  const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
  return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

#endif

#if defined(__x86_64__)
// Byte shuffles that gather one channel of sixteen RGB pixels (48 bytes, read as three vectors) from the
// vector `part`, leaving zeros (0x80) where the channel's bytes lie in another vector.
constexpr std::array<std::array<std::array<std::int8_t, 16>, 3>, 3> kChannelBytes = [] {
  std::array<std::array<std::array<std::int8_t, 16>, 3>, 3> out{};
  for (int channel = 0; channel < 3; ++channel) {
    for (int part = 0; part < 3; ++part) {
      for (int x = 0; x < 16; ++x) {
        const int at = 3 * x + channel - 16 * part;
        out[channel][part][x] = static_cast<std::int8_t>(at >= 0 && at < 16 ? at : 0x80);
      }
    }
  }
  return out;
}();

// One row's channels apart, widened to 16 bits, sixteen pixels at a time.
__attribute__((target("ssse3"))) void split_channels_ssse3(const std::uint8_t* row, std::uint32_t width,
                                                           std::int16_t* const planes[3]) {
  std::uint32_t x = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; x + 16 <= width; x += 16) {
    const __m128i parts[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x * 3)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x * 3 + 16)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x * 3 + 32))};
    for (int c = 0; c < 3; ++c) {
      const auto mask = [&](int part) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kChannelBytes[c][part].data()));
      };
      const __m128i bytes =
          _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(parts[0], mask(0)), _mm_shuffle_epi8(parts[1], mask(1))),
                       _mm_shuffle_epi8(parts[2], mask(2)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[c] + x), _mm_unpacklo_epi8(bytes, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[c] + x + 8), _mm_unpackhi_epi8(bytes, zero));
    }
  }
  for (; x < width; ++x) {
    planes[0][x] = row[x * 3];
    planes[1][x] = row[x * 3 + 1];
    planes[2][x] = row[x * 3 + 2];
  }
}

// Word shuffles that lay four outputs' channels, held as r0..r3 g0..g3 and b0..b3 b0..b3, out as
// r0 g0 b0 r1 g1 b1 r2 g2 (the first vector) and b2 r3 g3 b3 (the low half of the second).
__m128i word_shuffle(std::initializer_list<int> words) {
  alignas(16) std::array<std::int8_t, 16> bytes;
  bytes.fill(static_cast<std::int8_t>(0x80));
  int at = 0;
  for (const int word : words) {
    if (word >= 0) {
      bytes[at] = static_cast<std::int8_t>(word * 2);
      bytes[at + 1] = static_cast<std::int8_t>(word * 2 + 1);
    }
    at += 2;
  }
  return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes.data()));
}

// As across_row for runs of at most eight pixels, four outputs at a time, from the row's channels apart
// (`planes`, each padded with eight zeros) and weights in 16 bits, eight per output: the same integer sums.
// Answers how many outputs it wrote.
__attribute__((target("ssse3"))) std::uint32_t across_row_ssse3(const std::int16_t* const planes[3],
                                                                const std::uint32_t* first, const std::int16_t* weights,
                                                                std::uint32_t width, std::int16_t* to) {
  static const __m128i kFirstRg = word_shuffle({0, 4, -1, 1, 5, -1, 2, 6});
  static const __m128i kFirstB = word_shuffle({-1, -1, 0, -1, -1, 1, -1, -1});
  static const __m128i kSecondRg = word_shuffle({-1, 3, 7, -1});
  static const __m128i kSecondB = word_shuffle({2, -1, -1, 3});
  const __m128i half = _mm_set1_epi32(1 << (kRowShift - 1));
  std::uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    __m128i sums[3];
    for (int c = 0; c < 3; ++c) {
      const auto product = [&](std::uint32_t j) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[c] + first[x + j]));
        return _mm_madd_epi16(pixels, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + (x + j) * 8)));
      };
      const __m128i total = lane_sums(product(0), product(1), product(2), product(3));
      sums[c] = _mm_srai_epi32(_mm_add_epi32(total, half), kRowShift);
    }
    // The sums fit 16 bits (see kRowBits), so packing them keeps them whole.
    const __m128i rg = _mm_packs_epi32(sums[0], sums[1]);
    const __m128i bb = _mm_packs_epi32(sums[2], sums[2]);
    std::int16_t* out = to + std::size_t{x} * 3;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_or_si128(_mm_shuffle_epi8(rg, kFirstRg), _mm_shuffle_epi8(bb, kFirstB)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8),
                     _mm_or_si128(_mm_shuffle_epi8(rg, kSecondRg), _mm_shuffle_epi8(bb, kSecondB)));
  }
  return x;
}
#endif

}  // namespace

// For each output index, the first source index and the fixed-point weights of the source run it reads.
struct Resampler::Weights {
  std::uint32_t in = 0;
  std::uint32_t out = 0;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::size_t stride = 0;
  std::vector<std::int32_t> weights;

  void make(std::uint32_t in_size, std::uint32_t out_size) {
    if (in == in_size && out == out_size) return;
    in = in_size;
    out = out_size;
    const double scale = static_cast<double>(in) / out;
    const double widen = std::max(scale, 1.0);
    const double support = 2.0 * widen;
    stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
    first.assign(out, 0);
    count.assign(out, 0);
    weights.assign(std::size_t{out} * stride, 0);
    std::vector<double> w(stride);
    for (std::uint32_t i = 0; i < out; ++i) {
      const double centre = (i + 0.5) * scale;
      const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support + 0.5)));
      const auto hi = static_cast<std::int64_t>(std::min<double>(in, std::floor(centre + support + 0.5)));
      const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(hi - lo, 1, static_cast<std::int64_t>(stride)));
      double total = 0;
      for (std::size_t k = 0; k < n; ++k) {
        w[k] = catmull_rom((static_cast<double>(lo) + k - centre + 0.5) / widen);
        total += w[k];
      }
      first[i] = static_cast<std::uint32_t>(std::min<std::int64_t>(lo, in - 1));
      count[i] = static_cast<std::uint32_t>(std::min<std::size_t>(n, in - first[i]));
      // Rounded weights, their sum made exactly one by the largest, so that a flat colour stays flat.
      std::int32_t* fixed = weights.data() + i * stride;
      std::int32_t sum = 0;
      std::size_t largest = 0;
      for (std::size_t k = 0; k < count[i]; ++k) {
        const double normal = total != 0 ? w[k] / total : (k == 0 ? 1 : 0);
        fixed[k] = static_cast<std::int32_t>(std::lround(normal * (1 << kWeightBits)));
        sum += fixed[k];
        if (std::abs(fixed[k]) > std::abs(fixed[largest])) largest = k;
      }
      fixed[largest] += (1 << kWeightBits) - sum;
    }
    // When the source is wide enough, every output reads a run of exactly `stride` pixels: a run that
    // would pass the end starts earlier, with zero weights in front, so loops over runs have one length.
    even = in >= stride;
    narrow.clear();
    if (!even) return;
    for (std::uint32_t i = 0; i < out; ++i) {
      const auto start = static_cast<std::uint32_t>(std::min<std::size_t>(first[i], in - stride));
      const std::size_t shift = first[i] - start;
      std::int32_t* fixed = weights.data() + i * stride;
      std::copy_backward(fixed, fixed + count[i], fixed + shift + count[i]);
      std::fill(fixed, fixed + shift, 0);
      first[i] = start;
      count[i] = static_cast<std::uint32_t>(stride);
    }
    // Runs of at most eight pixels also in 16 bits, eight weights per output.
    narrow.assign(stride <= 8 ? std::size_t{out} * 8 : 0, 0);
    for (std::size_t i = 0; i < narrow.size() / 8; ++i) {
      for (std::size_t k = 0; k < stride; ++k) narrow[i * 8 + k] = static_cast<std::int16_t>(weights[i * stride + k]);
    }
  }

  bool even = false;                 // every run has `stride` pixels
  std::vector<std::int16_t> narrow;  // when even and stride <= 8
};

struct Resampler::State {
  Weights across;
  Weights down;
  std::vector<std::int16_t> wide;         // the last down.stride source rows resampled across, by row number
  std::vector<std::int16_t> planes;       // one source row's channels apart
  std::vector<const std::int16_t*> taps;  // the rows of `wide` that one output row reads
};

Resampler::Resampler() : state_(std::make_unique<State>()) {}
Resampler::~Resampler() = default;

void Resampler::resize(const Rgb& source, std::uint32_t width, std::uint32_t height, Rgb& out) {
  // Named references rather than a structured binding: the lambda below captures them.
  Weights& across = state_->across;
  Weights& down = state_->down;
  std::vector<std::int16_t>& wide = state_->wide;
  std::vector<std::int16_t>& planes = state_->planes;
  std::vector<const std::int16_t*>& taps = state_->taps;
  across.make(source.width, width);
  down.make(source.height, height);
  const std::size_t line = std::size_t{width} * 3;
  // Rows first, then columns. An output row reads at most down.stride source rows, and the rows it starts
  // from never go back up, so only the last down.stride rows resampled across are kept, row r in slot
  // r % down.stride.
  const std::size_t kept = std::min<std::size_t>(down.stride, source.height);
  wide.resize(line * kept);
  taps.resize(down.stride);
  const std::size_t plane = std::size_t{source.width} + 8;
  planes.assign(across.narrow.empty() ? 0 : plane * 3, 0);
#if defined(__x86_64__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (!ssse3) planes.clear();
#endif
  std::uint32_t made = 0;  // source rows resampled across so far
  const auto make_row = [&] {
    const std::uint8_t* row = source.pixels.data() + std::size_t{made} * source.width * 3;
    std::int16_t* to = wide.data() + (made % kept) * line;
    std::uint32_t done = 0;
#if defined(__x86_64__)
    if (!planes.empty()) {
      std::int16_t* const channels[3] = {planes.data(), planes.data() + plane, planes.data() + 2 * plane};
      split_channels_ssse3(row, source.width, channels);
      done = across_row_ssse3(channels, across.first.data(), across.narrow.data(), width, to);
    }
#endif
    across_row(row, across.first.data(), across.count.data(), across.weights.data(), across.stride, done, width, to);
    ++made;
  };
  out.width = width;
  out.height = height;
  out.pixels.resize(line * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t count = down.count[y];
    while (made < down.first[y] + count) make_row();
    for (std::uint32_t k = 0; k < count; ++k) taps[k] = wide.data() + ((down.first[y] + k) % kept) * line;
    const std::int32_t* w = down.weights.data() + y * down.stride;
    std::uint8_t* to = out.pixels.data() + y * line;
    std::size_t done = 0;
#if defined(__SSE2__)
    // Eight values at a time, two rows per multiply-add of 16-bit pairs: the same integer sums as below.
    for (; done + 8 <= line; done += 8) {
      __m128i low = _mm_set1_epi32(1 << (kOutShift - 1));
      __m128i high = low;
      for (std::uint32_t k = 0; k < count; k += 2) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps[k] + done));
        const bool pair = k + 1 < count;
        const __m128i b =
            pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps[k + 1] + done)) : _mm_setzero_si128();
        const auto second = static_cast<std::uint32_t>(pair ? w[k + 1] : 0);
        const __m128i weights =
            _mm_set1_epi32(static_cast<int>((second << 16) | (static_cast<std::uint32_t>(w[k]) & 0xffff)));
        low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), weights));
        high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), weights));
      }
      const __m128i words = _mm_packs_epi32(_mm_srai_epi32(low, kOutShift), _mm_srai_epi32(high, kOutShift));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to + done), _mm_packus_epi16(words, words));
    }
#endif
    for (std::size_t i = done; i < line; ++i) {
      std::int32_t total = std::int32_t{1} << (kOutShift - 1);
      for (std::uint32_t k = 0; k < count; ++k) total += w[k] * taps[k][i];
      to[i] = static_cast<std::uint8_t>(std::clamp(total >> kOutShift, 0, 255));
    }
  }
}

Rgb Rgb::black(std::uint32_t width, std::uint32_t height) {
  return Rgb{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3, 0)};
}

std::expected<Rgb, std::string> decode(std::string_view bytes) {
  Rgb out;
  if (auto decoded = decode_into(bytes, out); !decoded) return std::unexpected(std::move(decoded.error()));
  return out;
}

std::expected<void, std::string> decode_into(std::string_view bytes, Rgb& out) {
  std::expected<void, std::string> decoded = starts_with(bytes, "\x89PNG\r\n\x1a\n") ? decode_png(bytes, out)
                                             : starts_with(bytes, "\xff\xd8\xff")
                                                 ? decode_jpeg(bytes, out)
                                                 : std::unexpected(std::string("the file is neither a PNG nor a JPEG"));
  if (!decoded) out = Rgb{0, 0, std::move(out.pixels)};
  return decoded;
}

Rgb resize(const Rgb& source, std::uint32_t width, std::uint32_t height) {
  Rgb out;
  Resampler().resize(source, width, height, out);
  return out;
}

void draw(Rgb& canvas, const Rgb& picture, std::int64_t x, std::int64_t y) {
  const std::int64_t left = std::max<std::int64_t>(0, x);
  const std::int64_t right = std::min<std::int64_t>(canvas.width, x + picture.width);
  if (left >= right) return;
  for (std::int64_t row = std::max<std::int64_t>(0, y); row < std::min<std::int64_t>(canvas.height, y + picture.height);
       ++row) {
    const std::uint8_t* from = picture.pixels.data() + ((row - y) * picture.width + (left - x)) * 3;
    std::uint8_t* to = canvas.pixels.data() + (row * canvas.width + left) * 3;
    std::memcpy(to, from, static_cast<std::size_t>(right - left) * 3);
  }
}

}  // namespace quorvia::picture
