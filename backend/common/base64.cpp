/*
 * Converts bytes to base64 text and back, in two alphabets that differ only in their last two
 * characters. Both directions move bits through a small accumulator, eight in and six out or the
 * reverse. Encoders add "=" afterwards where the form wants it; the strict decoders refuse nonzero
 * leftover bits, which `decode_url` lets pass.
 */
#include "backend/common/base64.hpp"

#include <cstdint>

namespace quorvia::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string with_alphabet(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Used bits are never cleared: they drift up and off the unsigned top, and the mask below
    // picks the six wanted. At most 4 bits wait here, so 12 are pending at most.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 0x3f];
    }
  }
  // The last bits are filled up with zeros on the right: the single byte 0x4d gives "T" and leaves
  // 01, which becomes 010000, "Q".
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

std::string padded(std::string text) {
  while (text.size() % 4 != 0) text += '=';
  return text;
}

// The bytes of `body` (text without padding) in `alphabet`; `spare` answers the bits left over at the end.
std::optional<std::string> bytes_of(std::string_view body, std::string_view alphabet, std::uint32_t* spare) {
  std::string out;
  // Room for a tail without padding too: 7 characters reserve 5 bytes, exactly what they hold.
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const auto pos = alphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;  // also a third "=" or one in the middle
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  *spare = bits > 0 ? acc & ((1u << bits) - 1) : 0;
  return out;
}

std::optional<std::string> canonical(std::string_view text, std::string_view alphabet) {
  // Empty text passes and decodes to an empty string, not to nothing.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::uint32_t spare = 0;
  auto out = bytes_of(text.substr(0, text.size() - padding), alphabet, &spare);
  // One padding character leaves 2 spare bits, two leave 4; a canonical text has them zero.
  if (!out || spare != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return padded(with_alphabet(bytes, kStandard)); }

std::string encode_url(std::string_view bytes) { return with_alphabet(bytes, kUrl); }

std::optional<std::string> decode(std::string_view text) { return canonical(text, kStandard); }

std::string encode_url_padded(std::string_view bytes) { return padded(with_alphabet(bytes, kUrl)); }

std::optional<std::string> decode_url_padded(std::string_view text) { return canonical(text, kUrl); }

std::optional<std::string> decode_url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character beyond full groups of four has only six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::uint32_t spare = 0;
  // `spare` is not looked at, so "TR" gives the same byte as "TQ".
  return bytes_of(text, kUrl, &spare);
}

}  // namespace quorvia::base64
