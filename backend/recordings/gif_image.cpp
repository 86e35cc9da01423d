#include "backend/recordings/gif_image.hpp"

#include <algorithm>

namespace quorvia::gif_image {
namespace {

constexpr int kMaxCode = 4095;  // codes have at most 12 bits
// The table holds (prefix code << 8 | index) << 12 | code, open addressed; a fifth of it is used at most.
constexpr std::size_t kTableBits = 14;
constexpr std::uint32_t kEmpty = 0xffffffff;  // never an entry: code 4095 is never given out

void put_word(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

// Codes packed from the lowest bit up into sub-blocks of at most 255 bytes, each led by its length.
class CodeWriter {
 public:
  CodeWriter(std::string& out, int min_bits) : out_(out) {
    clear_code_ = 1 << min_bits;
    eof_code_ = clear_code_ + 1;
    min_bits_ = min_bits;
    reset();
  }

  // Starts a new table: codes from the end-of-data code + 1, one bit wider than the indices.
  void reset() {
    next_code_ = eof_code_ + 1;
    bits_ = min_bits_ + 1;
    limit_ = 1 << bits_;
  }

  // Writes a code; a code goes one bit wider once the next code to give out no longer fits.
  void put(int code) {
    pending_ |= static_cast<std::uint64_t>(code) << pending_bits_;
    pending_bits_ += bits_;
    while (pending_bits_ >= 8) {
      byte(static_cast<std::uint8_t>(pending_ & 0xff));
      pending_ >>= 8;
      pending_bits_ -= 8;
    }
    if (next_code_ >= limit_) limit_ = 1 << ++bits_;
  }

  // Writes what is left of the last code and the empty sub-block that ends the data.
  void finish() {
    while (pending_bits_ > 0) {
      byte(static_cast<std::uint8_t>(pending_ & 0xff));
      pending_ >>= 8;
      pending_bits_ -= 8;
    }
    if (block_used_ > 0) flush_block();
    out_.push_back('\0');
  }

  int clear_code_ = 0;
  int eof_code_ = 0;
  int next_code_ = 0;

 private:
  void byte(std::uint8_t b) {
    if (block_used_ == 255) flush_block();
    block_[block_used_++] = b;
  }

  void flush_block() {
    out_.push_back(static_cast<char>(block_used_));
    out_.append(reinterpret_cast<const char*>(block_.data()), block_used_);
    block_used_ = 0;
  }

  std::string& out_;
  int min_bits_ = 0;
  int bits_ = 0;
  int limit_ = 0;
  std::uint64_t pending_ = 0;
  int pending_bits_ = 0;
  std::array<std::uint8_t, 255> block_{};
  std::size_t block_used_ = 0;
};

std::uint32_t slot_of(std::uint32_t key) { return (key * 2654435761u) >> (32 - kTableBits); }

}  // namespace

void Coder::append(std::span<const std::array<std::uint8_t, 3>> colours, std::span<const std::uint8_t> indices,
                   std::uint32_t width, std::uint32_t height, std::string& out) {
  int bits = 1;
  while ((std::size_t{1} << bits) < colours.size()) ++bits;
  out.push_back(',');
  put_word(out, 0);
  put_word(out, 0);
  put_word(out, width);
  put_word(out, height);
  out.push_back(static_cast<char>(0x80 | (bits - 1)));  // a local palette of 2^bits entries
  for (std::size_t i = 0; i < (std::size_t{1} << bits); ++i) {
    for (int c = 0; c < 3; ++c) out.push_back(static_cast<char>(i < colours.size() ? colours[i][c] : 0));
  }
  const int min_bits = std::max(2, bits);
  out.push_back(static_cast<char>(min_bits));

  table_.assign(std::size_t{1} << kTableBits, kEmpty);
  // The last extension looked up or made from each code: screenshots repeat the same runs, so most lookups
  // end here without hashing. Zero is no extension (code 0 is never made by extending).
  last_child_.assign(kMaxCode + 1, 0);
  last_index_.resize(kMaxCode + 1);
  const auto clear_table = [&] {
    std::fill(table_.begin(), table_.end(), kEmpty);
    std::fill(last_child_.begin(), last_child_.end(), 0);
  };
  CodeWriter writer(out, min_bits);
  writer.put(writer.clear_code_);
  const std::size_t pixels = std::min<std::size_t>(indices.size(), std::size_t{width} * height);
  if (pixels > 0) {
    int current = indices[0];
    const std::uint32_t mask = (std::uint32_t{1} << kTableBits) - 1;
    for (std::size_t p = 1; p < pixels; ++p) {
      const std::uint8_t index = indices[p];
      if (last_child_[current] != 0 && last_index_[current] == index) {
        current = last_child_[current];
        continue;
      }
      const std::uint32_t key = static_cast<std::uint32_t>(current) << 8 | index;
      std::uint32_t slot = slot_of(key);
      int found = -1;
      for (;; slot = (slot + 1) & mask) {
        const std::uint32_t entry = table_[slot];
        if (entry == kEmpty) break;
        if (entry >> 12 == key) {
          found = static_cast<int>(entry & 0xfff);
          break;
        }
      }
      if (found >= 0) {
        last_child_[current] = static_cast<std::uint16_t>(found);
        last_index_[current] = index;
        current = found;
        continue;
      }
      writer.put(current);
      if (writer.next_code_ >= kMaxCode) {
        writer.put(writer.clear_code_);
        writer.reset();
        clear_table();
      } else {
        const int made = writer.next_code_++;
        table_[slot] = key << 12 | static_cast<std::uint32_t>(made);
        last_child_[current] = static_cast<std::uint16_t>(made);
        last_index_[current] = index;
      }
      current = index;
    }
    writer.put(current);
  }
  writer.put(writer.eof_code_);
  writer.finish();
}

}  // namespace quorvia::gif_image
