#include "backend/recordings/assembly.hpp"

#include <fmt/format.h>
#include <gif_lib.h>
#include <sched.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "backend/common/files.hpp"
#include "backend/common/log.hpp"
#include "backend/recordings/neuquant.hpp"
#include "backend/recordings/picture.hpp"

namespace quorvia::recording {
namespace {

constexpr std::string_view kModule = "quorvia::recording";
constexpr double kLongestSide = 1024;
constexpr std::uint32_t kDelayMs = 1000;
constexpr std::uint32_t kLastDelayMs = 3000;
constexpr int kSampling = 10;
constexpr std::string_view kWebpPart = "recording.webp.part";
// The WebP encoder's effort; every method and quality is lossless. Busy frames (a scrolled page's text)
// take method 0: the default (4 at quality 70, as WebPEncodeLosslessRGB has it) searches long and holds
// several times the frame in memory, and method 1 takes three times as long as method 0. At method 0 the
// quality sets how far back the encoder looks for repeats and how many it tries: above 50 it looks 256 rows
// back, which finds nearly all that the whole picture would, and the tries grow with the square of the
// quality, so 51 takes half the time of 100 for a file a thirtieth larger. Flat frames (a few boxes of
// colour) take method 1 at quality 0: a little slower there than method 0, for a file a quarter the size.
constexpr int kBusyWebpMethod = 0;
constexpr float kBusyWebpQuality = 51;
constexpr int kFlatWebpMethod = 1;
constexpr float kFlatWebpQuality = 0;
// A frame is flat when at least this share of its pixels repeat the one to their left.
constexpr double kFlatShare = 0.95;

ImageError io_error(std::string detail) { return {ImageErrorCode::io, std::move(detail)}; }
ImageError encoder_error(std::string detail) { return {ImageErrorCode::encoder, std::move(detail)}; }

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The stem's number as a digit string without leading zeros, compared by length and then bytes.
std::string_view number_of(std::string_view stem) {
  const auto first = stem.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : stem.substr(first);
}

bool before(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string sa = a.stem().string(), sb = b.stem().string();
  const auto na = number_of(sa), nb = number_of(sb);
  if (na.size() != nb.size()) return na.size() < nb.size();
  if (na != nb) return na < nb;
  return a.filename().string() < b.filename().string();
}

// Halves go to the even neighbour, as the default rounding mode does.
std::int64_t round_even(double x) { return static_cast<std::int64_t>(std::nearbyint(x)); }

void put_u24(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
}

void put_u32(std::string& out, std::uint32_t v) {
  put_u24(out, v);
  out.push_back(static_cast<char>((v >> 24) & 0xff));
}

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// The whole file into `bytes` (its memory reused); false when it cannot be read.
bool read_whole(const std::filesystem::path& file, std::string& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0 || !in) return false;
  bytes.resize(static_cast<std::size_t>(size));
  in.read(bytes.data(), size);
  return in.gcount() == size && !in.bad();
}

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

Size canvas_for(Size first) {
  const double scale = std::min(1.0, kLongestSide / std::max(first.width, first.height));
  return {static_cast<std::uint32_t>(std::max<std::int64_t>(1, round_even(first.width * scale))),
          static_cast<std::uint32_t>(std::max<std::int64_t>(1, round_even(first.height * scale)))};
}

// --- GIF frames ------------------------------------------------------------------------------------------

ImageError gif_failure(int code, std::string_view name) {
  const char* text = GifErrorString(code);
  if (code == E_GIF_ERR_WRITE_FAILED) return io_error(fmt::format("Could not write {}.", name));
  return encoder_error(fmt::format("The GIF could not be encoded: {}", text != nullptr ? text : "unknown error"));
}

int gif_append(GifFileType* gif, const GifByteType* bytes, int count) {
  static_cast<std::string*>(gif->UserData)
      ->append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
  return count;
}

// A frame's image as the GIF holds it (its descriptor, its palette and its LZW data), encoded into memory on
// a worker thread, so that the writer only copies it into the file after the frame's control extension.
// The compression starts afresh with every image, so the bytes are those an encoder writing the whole file
// would write for it.
class GifFrameEncoder {
 public:
  GifFrameEncoder() = default;
  GifFrameEncoder(const GifFrameEncoder&) = delete;
  GifFrameEncoder& operator=(const GifFrameEncoder&) = delete;
  ~GifFrameEncoder() {
    if (gif_ == nullptr) return;
    std::string trailer;
    gif_->UserData = &trailer;
    int error = 0;
    (void)EGifCloseFile(gif_, &error);
  }

  std::expected<void, ImageError> encode(const neuquant::Indexed& indexed, Size canvas, std::string& out) {
    out.clear();
    if (gif_ == nullptr) {
      int error = 0;
      gif_ = EGifOpen(&out, gif_append, &error);
      if (gif_ == nullptr) return std::unexpected(gif_failure(error, "recording.gif"));
    }
    gif_->UserData = &out;
    const int bits = std::max(1, GifBitSize(static_cast<int>(indexed.colours.size())));
    std::vector<GifColorType> colours(std::size_t{1} << bits, GifColorType{0, 0, 0});
    for (std::size_t i = 0; i < indexed.colours.size(); ++i) {
      colours[i] = {indexed.colours[i][0], indexed.colours[i][1], indexed.colours[i][2]};
    }
    std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(
        GifMakeMapObject(static_cast<int>(colours.size()), colours.data()), GifFreeMapObject);
    if (!map) return std::unexpected(encoder_error("The GIF palette could not be made."));
    if (EGifPutImageDesc(gif_, 0, 0, static_cast<int>(canvas.width), static_cast<int>(canvas.height), false,
                         map.get()) != GIF_OK) {
      return std::unexpected(gif_failure(gif_->Error, "recording.gif"));
    }
    for (std::uint32_t y = 0; y < canvas.height; ++y) {
      auto* row = const_cast<GifPixelType*>(indexed.indices.data() + std::size_t{y} * canvas.width);
      if (EGifPutLine(gif_, row, static_cast<int>(canvas.width)) != GIF_OK) {
        return std::unexpected(gif_failure(gif_->Error, "recording.gif"));
      }
    }
    return {};
  }

 private:
  GifFileType* gif_ = nullptr;
};

// A worker's memory, kept from one frame to the next but for the larger buffers, which are given back as
// soon as a frame is through with them, so that the next step (the WebP encoder above all) reuses the space.
struct Scratch {
  std::string bytes;
  picture::Rgb decoded;
  picture::Rgb fitted;
  picture::Resampler resampler;
  std::vector<std::uint32_t> argb;
  std::string webp;
  neuquant::Indexed indexed;
  GifFrameEncoder gif;
};

template <typename Buffer>
void release(Buffer& buffer) {
  Buffer().swap(buffer);
}

// `frame` fitted inside the canvas into `out`, keeping its aspect ratio, centred on black. A frame of the
// canvas size is swapped into `out` as it is.
void fit(picture::Rgb& frame, Size canvas, Scratch& scratch, picture::Rgb& out) {
  if (frame.width == canvas.width && frame.height == canvas.height) {
    std::swap(frame, out);
    return;
  }
  const double w = frame.width, h = frame.height;
  const double ratio = w / h;
  const double canvas_ratio = static_cast<double>(canvas.width) / canvas.height;
  Size size = canvas;
  if (ratio > canvas_ratio) {
    size.height = static_cast<std::uint32_t>(std::max<std::int64_t>(1, round_even(h / w * canvas.width)));
  } else if (ratio < canvas_ratio) {
    size.width = static_cast<std::uint32_t>(std::max<std::int64_t>(1, round_even(ratio * canvas.height)));
  }
  if (size.width == canvas.width && size.height == canvas.height) {  // the usual case: the same shape
    scratch.resampler.resize(frame, size.width, size.height, out);
    return;
  }
  scratch.resampler.resize(frame, size.width, size.height, scratch.fitted);
  out.width = canvas.width;
  out.height = canvas.height;
  out.pixels.assign(std::size_t{canvas.width} * canvas.height * 3, 0);
  picture::draw(out, scratch.fitted, round_even((static_cast<double>(canvas.width) - size.width) / 2),
                round_even((static_cast<double>(canvas.height) - size.height) / 2));
  release(scratch.fitted.pixels);
}

// Where a WebP frame is drawn on the canvas. The container stores the offsets halved, so they are even.
struct Rect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The smallest rectangle with even offsets that holds every pixel where `after` differs from `before`
// (pictures of one size): the whole picture when there is no `before`, and its top left pixel when nothing
// changed, as each frame is still shown for its time.
Rect changed_rect(const picture::Rgb* before, const picture::Rgb& after) {
  const std::uint32_t width = after.width, height = after.height;
  if (before == nullptr) return {0, 0, width, height};
  const std::size_t row_bytes = std::size_t{width} * 3;
  const auto row = [&](const picture::Rgb& picture, std::uint32_t y) { return picture.pixels.data() + y * row_bytes; };
  const auto same_row = [&](std::uint32_t y) { return std::memcmp(row(*before, y), row(after, y), row_bytes) == 0; };
  std::uint32_t top = 0;
  while (top < height && same_row(top)) ++top;
  if (top == height) return {0, 0, 1, 1};
  std::uint32_t bottom = height;  // one past the last changed row
  while (same_row(bottom - 1)) --bottom;
  std::uint32_t left = width, right = 0;  // right: one past the last changed column
  for (std::uint32_t y = top; y < bottom; ++y) {
    const std::uint8_t* a = row(*before, y);
    const std::uint8_t* b = row(after, y);
    const auto differs = [&](std::uint32_t x) { return std::memcmp(a + x * 3, b + x * 3, 3) != 0; };
    for (std::uint32_t x = 0; x < left; ++x) {
      if (differs(x)) {
        left = x;
        break;
      }
    }
    for (std::uint32_t x = width; x > right; --x) {
      if (differs(x - 1)) {
        right = x;
        break;
      }
    }
  }
  left &= ~1u;
  top &= ~1u;
  return {left, top, right - left, bottom - top};
}

// A frame made ready for both animations by a worker.
struct Prepared {
  std::optional<std::string> unreadable;  // why the file was left out, when it was
  std::string gif;                        // the GIF frame's image: descriptor, palette, LZW data
  std::optional<ImageError> gif_error;
  Rect rect;         // the part of the canvas the WebP frame replaces
  std::string vp8l;  // the WebP frame: the VP8L chunk of the lossless image of `rect`
  std::optional<ImageError> webp_error;
  std::exception_ptr failure;  // what preparing it threw
};

// The first VP8L chunk of a WebP image, with its header and pad byte (cut at the end of the image).
std::string_view first_vp8l(std::string_view image) {
  for (std::size_t at = 12; at + 8 <= image.size();) {
    const std::uint64_t length = read_u32(image, at + 4);
    const std::uint64_t whole = 8 + length + (length & 1);
    if (image.substr(at, 4) == "VP8L") {
      return image.substr(at, static_cast<std::size_t>(std::min<std::uint64_t>(whole, image.size() - at)));
    }
    at += static_cast<std::size_t>(std::min<std::uint64_t>(whole, image.size()));
  }
  return {};
}

int append_to_string(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) {
  static_cast<std::string*>(picture->custom_ptr)->append(reinterpret_cast<const char*>(data), size);
  return 1;
}

// `rect` of `frame` as a lossless WebP image (RGB, every pixel opaque) into `scratch.webp`; answers its
// VP8L chunk.
std::expected<std::string_view, ImageError> encode_webp(const picture::Rgb& frame, Rect rect, Scratch& scratch) {
  const std::size_t pixels = std::size_t{rect.width} * rect.height;
  scratch.argb.resize(pixels);
  std::size_t repeats = 0;
  std::uint32_t left = 0;
  std::uint32_t* to = scratch.argb.data();
  for (std::uint32_t y = rect.y; y < rect.y + rect.height; ++y) {
    const std::uint8_t* rgb = frame.pixels.data() + (std::size_t{y} * frame.width + rect.x) * 3;
    for (std::uint32_t x = 0; x < rect.width; ++x, rgb += 3) {
      const std::uint32_t argb = 0xff000000u | std::uint32_t{rgb[0]} << 16 | std::uint32_t{rgb[1]} << 8 | rgb[2];
      repeats += argb == left;
      left = argb;
      *to++ = argb;
    }
  }
  const bool flat = static_cast<double>(repeats) >= kFlatShare * static_cast<double>(pixels);
  WebPConfig config;
  const float quality = flat ? kFlatWebpQuality : kBusyWebpQuality;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, quality)) {
    return std::unexpected(encoder_error("The WebP encoder could not start."));
  }
  config.lossless = 1;
  config.method = flat ? kFlatWebpMethod : kBusyWebpMethod;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return std::unexpected(encoder_error("The WebP encoder could not start."));
  picture.use_argb = 1;
  picture.width = static_cast<int>(rect.width);
  picture.height = static_cast<int>(rect.height);
  picture.argb = scratch.argb.data();  // borrowed: the picture frees only what it allocated itself
  picture.argb_stride = static_cast<int>(rect.width);
  scratch.webp.clear();
  picture.writer = append_to_string;
  picture.custom_ptr = &scratch.webp;
  const bool encoded = WebPEncode(&config, &picture) != 0;
  WebPPictureFree(&picture);
  release(scratch.argb);
  if (!encoded) return std::unexpected(encoder_error("A WebP frame could not be encoded."));
  const std::string_view bitstream = first_vp8l(scratch.webp);
  if (bitstream.empty()) return std::unexpected(encoder_error("A WebP frame came without its lossless image."));
  return bitstream;
}

// Reads and decodes a frame file into `scratch.decoded`; `out` is cleared for the frame and tells why the
// file is left out, when it is.
void read_frame(const std::filesystem::path& file, Scratch& scratch, Prepared& out) {
  out.failure = nullptr;
  out.unreadable.reset();
  out.webp_error.reset();
  out.gif_error.reset();
  out.vp8l.clear();
  if (!read_whole(file, scratch.bytes)) {
    out.unreadable = "the file could not be read";
  } else if (auto decoded = picture::decode_into(scratch.bytes, scratch.decoded); !decoded) {
    out.unreadable = std::move(decoded.error());
  }
  release(scratch.bytes);
}

void make_gif_frame(const picture::Rgb& frame, Size canvas, Scratch& scratch, Prepared& out) {
  neuquant::reduce_into(frame.pixels, kSampling, scratch.indexed);
  if (auto encoded = scratch.gif.encode(scratch.indexed, canvas, out.gif); !encoded) {
    out.gif_error = std::move(encoded.error());
  }
  release(scratch.indexed.indices);
}

// The WebP frame of `frame`: the rectangle that changed since `before`, the canvas as the frame before left it.
void make_webp_frame(const picture::Rgb* before, const picture::Rgb& frame, Scratch& scratch, Prepared& out) {
  out.rect = changed_rect(before, frame);
  if (auto bitstream = encode_webp(frame, out.rect, scratch); bitstream) {
    out.vp8l.assign(*bitstream);
  } else {
    out.webp_error = std::move(bitstream.error());
  }
}

// --- GIF -------------------------------------------------------------------------------------------------

int gif_write(GifFileType* gif, const GifByteType* bytes, int count) {
  auto* file = static_cast<std::FILE*>(gif->UserData);
  return static_cast<int>(std::fwrite(bytes, 1, static_cast<std::size_t>(count), file));
}

class GifWriter {
 public:
  ~GifWriter() { (void)close(); }

  std::expected<void, ImageError> open(const std::filesystem::path& file, Size canvas) {
    // The animation shows the person's browser: a file of theirs alone, as the frames are.
    if (auto fd = files::create_private_file(file)) {
      file_ = ::fdopen(fd->get(), "wb");
      if (file_ != nullptr) (void)fd->release();
    }
    if (file_ == nullptr)
      return std::unexpected(io_error(fmt::format("Could not create {}.", file.filename().string())));
    name_ = file.filename().string();
    int error = 0;
    gif_ = EGifOpen(file_, gif_write, &error);
    if (gif_ == nullptr) return std::unexpected(failure(error));
    EGifSetGifVersion(gif_, true);
    canvas_ = canvas;
    if (EGifPutScreenDesc(gif_, static_cast<int>(canvas.width), static_cast<int>(canvas.height), 8, 0, nullptr) !=
        GIF_OK) {
      return std::unexpected(failure(gif_->Error));
    }
    // The application extension that makes viewers loop forever (a loop count of 0).
    static const GifByteType kLoopId[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    static const GifByteType kLoopForever[] = {1, 0, 0};
    if (EGifPutExtensionLeader(gif_, APPLICATION_EXT_FUNC_CODE) != GIF_OK ||
        EGifPutExtensionBlock(gif_, sizeof kLoopId, kLoopId) != GIF_OK ||
        EGifPutExtensionBlock(gif_, sizeof kLoopForever, kLoopForever) != GIF_OK ||
        EGifPutExtensionTrailer(gif_) != GIF_OK) {
      return std::unexpected(failure(gif_->Error));
    }
    return {};
  }

  // Appends a frame: its control extension, then `image` as GifFrameEncoder made it.
  std::expected<void, ImageError> add(std::string_view image, std::uint32_t delay_ms) {
    GraphicsControlBlock control{};
    control.DisposalMode = DISPOSAL_UNSPECIFIED;
    control.UserInputFlag = false;
    control.DelayTime = static_cast<int>(delay_ms / 10);
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    EGifGCBToExtension(&control, extension);
    if (EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, sizeof extension, extension) != GIF_OK) {
      return std::unexpected(failure(gif_->Error));
    }
    if (std::fwrite(image.data(), 1, image.size(), file_) != image.size()) {
      return std::unexpected(io_error(fmt::format("Could not write {}.", name_)));
    }
    return {};
  }

  // Writes the trailer and flushes the file.
  std::expected<void, ImageError> close() {
    std::optional<ImageError> problem;
    if (gif_ != nullptr) {
      int error = 0;
      if (EGifCloseFile(gif_, &error) != GIF_OK) problem = failure(error);
      gif_ = nullptr;
    }
    if (file_ != nullptr) {
      const bool flushed = std::fflush(file_) == 0;
      const bool closed = std::fclose(file_) == 0;
      file_ = nullptr;
      if ((!flushed || !closed) && !problem) problem = io_error(fmt::format("Could not write {}.", name_));
    }
    if (problem) return std::unexpected(*problem);
    return {};
  }

 private:
  ImageError failure(int code) const { return gif_failure(code, name_); }

  std::FILE* file_ = nullptr;
  GifFileType* gif_ = nullptr;
  std::string name_;
  Size canvas_{};
};

// --- WebP ------------------------------------------------------------------------------------------------

// The animated WebP, written to a side file chunk by chunk, its RIFF size set at the end, and renamed into
// place once whole.
class WebpWriter {
 public:
  ~WebpWriter() { discard(); }

  std::expected<void, ImageError> open(const std::filesystem::path& folder, Size canvas) {
    part_ = folder / kWebpPart;
    target_ = folder / "recording.webp";
    // Made the person's alone (0600) first; the stream then writes into that file.
    if (!files::create_private_file(part_)) return std::unexpected(io_error("Could not create recording.webp."));
    out_.open(part_, std::ios::binary | std::ios::trunc);
    if (!out_) return std::unexpected(io_error("Could not create recording.webp."));
    std::string head = "RIFF";
    put_u32(head, 0);  // set once the length is known
    head += "WEBP";
    std::string vp8x;
    vp8x.push_back('\x02');  // animation only
    vp8x.append(3, '\0');
    put_u24(vp8x, canvas.width - 1);
    put_u24(vp8x, canvas.height - 1);
    push_chunk(head, "VP8X", vp8x);
    head += "ANIM";
    put_u32(head, 6);
    head.append(4, '\0');  // background colour
    head.append(2, '\0');  // loop forever
    return write(head);
  }

  // Appends a frame that replaces `rect` of the canvas: `bitstream` is the VP8L chunk of its lossless image.
  std::expected<void, ImageError> add(Rect rect, std::string_view bitstream, std::uint32_t delay_ms) {
    std::string payload;
    payload.reserve(16 + bitstream.size());
    put_u24(payload, rect.x / 2);
    put_u24(payload, rect.y / 2);
    put_u24(payload, rect.width - 1);
    put_u24(payload, rect.height - 1);
    put_u24(payload, delay_ms);
    payload.push_back('\x02');  // no blending (the rectangle's pixels replace the canvas's), no disposal
    payload.append(bitstream);
    std::string chunk;
    push_chunk(chunk, "ANMF", payload);
    return write(chunk);
  }

  std::expected<void, ImageError> finish() {
    if (written_ - 8 > 0xffffffffu) return std::unexpected(encoder_error("The WebP would be larger than 4 GiB."));
    std::string size;
    put_u32(size, static_cast<std::uint32_t>(written_ - 8));
    out_.seekp(4);
    out_.write(size.data(), 4);
    out_.close();
    if (!out_) return std::unexpected(io_error("Could not write recording.webp."));
    std::error_code ec;
    std::filesystem::rename(part_, target_, ec);
    if (ec) return std::unexpected(io_error(fmt::format("Could not write recording.webp: {}", ec.message())));
    part_.clear();
    return {};
  }

  void discard() {
    if (out_.is_open()) out_.close();
    if (part_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(part_, ec);
    part_.clear();
  }

 private:
  std::expected<void, ImageError> write(std::string_view bytes) {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out_) return std::unexpected(io_error("Could not write recording.webp."));
    written_ += bytes.size();
    return {};
  }

  std::ofstream out_;
  std::filesystem::path part_;
  std::filesystem::path target_;
  std::uint64_t written_ = 0;
};

// Both animations, fed one prepared frame at a time in order. A WebP failure stops only the WebP (the GIF
// is still finished); a GIF failure stops both.
class Animations {
 public:
  Animations(std::filesystem::path folder, Size canvas) : folder_(std::move(folder)), canvas_(canvas) {}

  std::expected<void, ImageError> add(const Prepared& frame, std::uint32_t delay_ms) {
    if (!opened_) {
      opened_ = true;
      if (auto made = gif_.open(folder_ / "recording.gif", canvas_); !made) return made;
      if (auto made = webp_.open(folder_, canvas_); !made) webp_failed(std::move(made.error()));
    }
    auto added = frame.gif_error ? std::unexpected(*frame.gif_error) : gif_.add(frame.gif, delay_ms);
    if (!added) {
      (void)gif_.close();  // the trailer, when it can still be written
      return added;
    }
    if (!webp_error_) {
      auto added = frame.webp_error ? std::unexpected(*frame.webp_error) : webp_.add(frame.rect, frame.vp8l, delay_ms);
      if (!added) webp_failed(std::move(added.error()));
    }
    return {};
  }

  // Whether the WebP has failed, so that later frames need not be encoded for it.
  [[nodiscard]] bool webp_stopped() const { return webp_error_.has_value(); }

  std::expected<void, ImageError> finish() {
    if (auto closed = gif_.close(); !closed) return closed;
    if (webp_error_) return std::unexpected(*webp_error_);
    return webp_.finish();
  }

 private:
  void webp_failed(ImageError error) {
    webp_.discard();
    webp_error_ = std::move(error);
  }

  std::filesystem::path folder_;
  Size canvas_;
  bool opened_ = false;
  GifWriter gif_;
  WebpWriter webp_;
  std::optional<ImageError> webp_error_;
};

// Frames prepared by worker threads ahead of the writer, a few at a time, and handed out in file order.
// A WebP frame holds only what changed since the frame before, so each slot keeps the canvas as it shows
// after its frame until the next frame has compared itself with it. The first frame that decodes fixes the
// canvas. The slots and each worker's scratch bound the memory.
class FramePipeline {
 public:
  FramePipeline(std::span<const std::filesystem::path> files, unsigned workers)
      : files_(files), slots_(std::size_t{workers} + 1) {
    const auto count = static_cast<unsigned>(std::min<std::size_t>(workers, files.size()));
    try {
      for (unsigned w = 0; w < count; ++w) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer workers, down to none: then the caller prepares each frame itself in `next`.
    }
  }

  ~FramePipeline() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }  // the threads are joined here, as members end

  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;

  // The next frame in file order, once prepared; it stays valid until the following call, which frees its
  // slot. `webp_stopped`: frames not yet started need no WebP frame. What a worker threw is thrown here.
  Prepared& next(bool webp_stopped) {
    std::unique_lock lock(mutex_);
    if (handed_out_) ++returned_;
    changed_.notify_all();
    skip_webp_ = webp_stopped;
    const std::size_t index = returned_;
    Slot& slot = slot_of(index);
    if (threads_.empty()) {
      if (!own_scratch_) own_scratch_ = std::make_unique<Scratch>();
      claim();
      lock.unlock();
      run(index, webp_stopped, *own_scratch_);
      lock.lock();
    } else {
      changed_.wait(lock, [&] { return claimed_ > index && slot.ready; });
    }
    handed_out_ = true;
    if (slot.out.failure) std::rethrow_exception(slot.out.failure);
    return slot.out;
  }

  // The canvas, once a frame has decoded.
  [[nodiscard]] std::optional<Size> canvas() {
    std::lock_guard lock(mutex_);
    return canvas_;
  }

 private:
  enum class Decoded { pending, yes, no };
  enum class Shows { pending, picture, nothing };

  struct Slot {
    Prepared out;
    Decoded decoded = Decoded::pending;
    Size size{};  // of the decoded file
    Shows shows = Shows::pending;
    picture::Rgb picture;  // the canvas after this frame, when it shows a picture
    bool ready = false;
  };

  Slot& slot_of(std::size_t index) { return slots_[index % slots_.size()]; }

  // Takes the next file. Under the lock.
  std::size_t claim() {
    Slot& slot = slot_of(claimed_);
    slot.decoded = Decoded::pending;
    slot.shows = Shows::pending;
    slot.ready = false;
    return claimed_++;
  }

  void work() {
    Scratch scratch;
    for (;;) {
      std::size_t index = 0;
      bool skip_webp = false;
      {
        std::unique_lock lock(mutex_);
        // A slot is free once the frame after its last one has been handed out and given back: that frame
        // no longer needs the canvas the slot keeps.
        const auto free = [&] { return claimed_ + 1 < returned_ + slots_.size(); };
        changed_.wait(lock, [&] { return stopping_ || claimed_ >= files_.size() || free(); });
        if (stopping_ || claimed_ >= files_.size()) return;
        index = claim();
        skip_webp = skip_webp_;
      }
      run(index, skip_webp, scratch);
    }
  }

  void run(std::size_t index, bool skip_webp, Scratch& scratch) {
    Slot& slot = slot_of(index);
    try {
      prepare(index, skip_webp, scratch);
    } catch (...) {
      slot.out.failure = std::current_exception();  // for the writer, in file order, as if it had prepared it
    }
    {
      std::lock_guard lock(mutex_);
      // Whatever step it stopped at, later frames do not wait on it.
      if (slot.decoded == Decoded::pending) decided(slot, Decoded::no);
      if (slot.shows == Shows::pending) slot.shows = Shows::nothing;
      slot.ready = true;
    }
    changed_.notify_all();
  }

  // Records whether a frame decoded, and fixes the canvas once the first that did is known. Under the lock.
  void decided(Slot& slot, Decoded decoded) {
    slot.decoded = decoded;
    for (; !canvas_ && settled_ < claimed_; ++settled_) {
      const Slot& s = slot_of(settled_);
      if (s.decoded == Decoded::pending) break;
      if (s.decoded == Decoded::yes) canvas_ = canvas_for(s.size);
    }
  }

  // Reads, decodes and fits one frame file and makes both animations' frames of it into its slot, whose
  // memory is reused. `skip_webp`: the WebP has already failed, so no WebP frame is made.
  void prepare(std::size_t index, bool skip_webp, Scratch& scratch) {
    Slot& slot = slot_of(index);
    read_frame(files_[index], scratch, slot.out);
    const Slot* before = index > 0 ? &slot_of(index - 1) : nullptr;
    std::unique_lock lock(mutex_);
    slot.size = {scratch.decoded.width, scratch.decoded.height};
    decided(slot, slot.out.unreadable ? Decoded::no : Decoded::yes);
    changed_.notify_all();
    if (slot.out.unreadable) {  // the canvas stays as the frame before left it
      const picture::Rgb* shown = shown_before(before, lock);
      lock.unlock();
      if (shown != nullptr) slot.picture = *shown;
      lock.lock();
      slot.shows = shown != nullptr ? Shows::picture : Shows::nothing;
      return;
    }
    changed_.wait(lock, [&] { return stopping_ || canvas_.has_value(); });
    if (stopping_) return;
    const Size canvas = *canvas_;
    lock.unlock();
    fit(scratch.decoded, canvas, scratch, slot.picture);
    release(scratch.decoded.pixels);
    lock.lock();
    slot.shows = Shows::picture;
    lock.unlock();
    changed_.notify_all();

    make_gif_frame(slot.picture, canvas, scratch, slot.out);
    if (skip_webp) return;
    lock.lock();
    const picture::Rgb* shown = shown_before(before, lock);
    lock.unlock();
    make_webp_frame(shown, slot.picture, scratch, slot.out);
  }

  // What the canvas shows before a frame (none for the first), once the frame before is through with it.
  const picture::Rgb* shown_before(const Slot* before, std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return stopping_ || before == nullptr || before->shows != Shows::pending; });
    return before != nullptr && before->shows == Shows::picture ? &before->picture : nullptr;
  }

  std::span<const std::filesystem::path> files_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t claimed_ = 0;   // files given to workers
  std::size_t returned_ = 0;  // frames handed out and given back
  std::size_t settled_ = 0;   // files known not to decode, before the first that does
  std::optional<Size> canvas_;
  bool handed_out_ = false;  // the last one handed out still holds its slot
  bool skip_webp_ = false;
  bool stopping_ = false;
  std::unique_ptr<Scratch> own_scratch_;  // when no worker could start
  std::vector<std::jthread> threads_;     // last, so that they are joined before the state above ends
};

}  // namespace

void push_chunk(std::string& buffer, std::string_view tag, std::string_view payload) {
  buffer.append(tag.substr(0, 4));
  put_u32(buffer, static_cast<std::uint32_t>(payload.size()));
  buffer.append(payload);
  if (payload.size() % 2 == 1) buffer.push_back('\0');
}

std::expected<std::vector<std::filesystem::path>, std::string> frame_paths(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<std::filesystem::path> out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const auto& path = it->path();
    const std::string extension = path.extension().string();
    if ((extension != ".png" && extension != ".jpg") || !all_digits(path.stem().string())) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || type_ec) continue;
    out.push_back(path);
  }
  std::sort(out.begin(), out.end(), before);
  return out;
}

unsigned assembly_workers() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(static_cast<unsigned>(std::max(cpus, 1)), 1u, kMaxAssemblyWorkers);
}

std::expected<bool, ImageError> assemble(const std::filesystem::path& folder, unsigned workers) {
  auto files = frame_paths(folder);
  if (!files) return std::unexpected(io_error(fmt::format("Could not list the recording's frames: {}", files.error())));
  FramePipeline pipeline(*files, std::max(1u, workers));
  std::optional<Animations> animations;  // once a frame has decoded
  // One frame is held back until the next one decodes, because the last frame shows longer.
  Prepared held;
  bool holding = false;
  for (const auto& file : *files) {
    Prepared& frame = pipeline.next(animations && animations->webp_stopped());
    if (frame.unreadable) {
      log::event(log::Level::info, kModule, "recording_frame_unreadable",
                 {{"frame", file.filename().string()}, {"error", *frame.unreadable}});
      continue;
    }
    if (holding) {
      if (auto added = animations->add(held, kDelayMs); !added) return std::unexpected(std::move(added.error()));
    } else {
      animations.emplace(folder, *pipeline.canvas());
    }
    std::swap(held, frame);  // the slot takes the older frame's memory for a later one
    holding = true;
  }
  if (!holding) return false;
  if (auto added = animations->add(held, kLastDelayMs); !added) return std::unexpected(std::move(added.error()));
  if (auto finished = animations->finish(); !finished) return std::unexpected(std::move(finished.error()));
  return true;
}

}  // namespace quorvia::recording
