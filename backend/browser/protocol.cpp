/*
 * Encodes and decodes probe frames, makes and checks the hex proof of the pairing key, and turns
 * free text into machine names. Incoming text passes a size limit, the parser and a check of its
 * "type" before a caller gets a value. Making and checking a proof share one HMAC helper, so the
 * two cannot drift apart. Names go through a small UTF-8 reader that trims and lower-cases them,
 * and then through the same pattern that is_machine_name applies.
 */
#include "backend/browser/protocol.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <re2/re2.h>

#include <array>
#include <optional>

#include "backend/common/json.hpp"
#include "backend/crypto/digest.hpp"

namespace quorvia::protocol {
namespace {

// Names the desktop's side of the link inside the proof; both ends hold the same 16 bytes.
constexpr std::string_view kProofLabel = "quorvia-desktop1";
static_assert(kProofLabel.size() == 16);
// decode leaves the depth limit to json::parse, so the build must stop if the two constants ever
// differ.
static_assert(kMaxDepth == json::kMaxDepth);

constexpr std::size_t kDigestSize = 32;
using Digest = std::array<unsigned char, kDigestSize>;

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte: "4a" gives 4 * 16 + 10 = 74. An odd length or any other character
// fails the whole text; empty text gives an empty string.
std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

Digest proof_digest(std::string_view key, std::string_view nonce) {
  std::string message;
  message.reserve(kProofLabel.size() + nonce.size());
  // No separator is needed between the two, because the label has a fixed length.
  message.append(kProofLabel).append(nonce);
  Digest out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out.data(), &size);
  return out;
}

// The code point starting at `text[at]` and its length in bytes; a malformed sequence reads as one byte.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b = byte(at);
  std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (length == 0 || at + length > text.size()) return {0xfffd, 1};
  if (length == 1) return {b, 1};
  // Keeps the payload bits of the lead byte; for length 3 the mask is 0xff >> 4 = 0x0f. The bytes
  // e2 84 aa thus give 2, then 0x84, then 0x212a.
  char32_t cp = b & (0xff >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return {0xfffd, 1};
    cp = (cp << 6) | (byte(at + i) & 0x3f);
  }
  return {cp, length};
}

// Unicode white space plus the separators 0x1c to 0x1f. U+FFFD is not in the set, so a malformed
// byte ends the trimming.
bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x20) || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty()) {
    auto [cp, length] = code_point_at(text, 0);
    if (!is_space(cp)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Steps back over at most three continuation bytes to find a lead byte. The sequence read
    // there must end exactly where the text ends; otherwise the tail is malformed and stays.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    auto [cp, length] = code_point_at(text, start);
    if (start + length != text.size() || !is_space(cp)) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace

std::string encode(const Json& value) { return json::dump(value); }

std::expected<Json, std::string> outcome_of(const Json& answer, std::string_view refused) {
  if (json::is_true(answer, "ok")) {
    const Json* result = json::find(answer, "result");
    return result == nullptr || result->is_null() ? Json::object() : *result;
  }
  return std::unexpected(json::string_at(answer, "error").value_or(std::string(refused)));
}

std::expected<Json, std::string> decode(std::string_view text) {
  if (text.size() > kMaxMessageBytes) return std::unexpected(std::string(kNotJson));
  auto value = json::parse(text);  // refuses nesting deeper than kMaxDepth
  if (!value) return std::unexpected(std::string(kNotJson));
  const Json* type = json::find(*value, "type");
  if (!value->is_object() || type == nullptr || !type->is_string()) return std::unexpected(std::string(kNoType));
  return std::move(*value);
}

std::string proof_for(std::string_view key, std::string_view nonce) { return to_hex(proof_digest(key, nonce)); }

bool verify_proof(std::string_view key, std::string_view nonce, std::string_view proof) {
  // With exactly 64 digits, from_hex yields the 32 bytes that the comparison below reads.
  if (proof.size() != kDigestSize * 2) return false;
  auto given = from_hex(proof);
  if (!given) return false;
  Digest expected = proof_digest(key, nonce);
  return CRYPTO_memcmp(expected.data(), given->data(), kDigestSize) == 0;
}

std::string fingerprint_of(std::span<const std::uint8_t> der) {
  return digest::sha256_hex(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
}

bool is_machine_name(std::string_view name) {
  // Compiled on the first call and then reused. FullMatch anchors both ends, so the pattern needs
  // no ^ or $.
  static const re2::RE2 kPattern("[a-z0-9][a-z0-9._-]{0,62}");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kPattern);
}

// Characters other than capitals and the Kelvin sign are copied unchanged, and the pattern decides
// about them: " Lab-PC " becomes "lab-pc", while "my pc" is refused for its inner space.
std::expected<std::string, std::string> normalize_name(std::string_view text) {
  std::string_view trimmed = trim_spaces(text);
  std::string name;
  name.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    auto [cp, length] = code_point_at(trimmed, i);
    if (cp == 0x212a) {
      name.push_back('k');  // KELVIN SIGN is the one non-ASCII letter whose lower case is ASCII
    } else if (cp >= 'A' && cp <= 'Z') {
      name.push_back(static_cast<char>(cp - 'A' + 'a'));
    } else {
      name.append(trimmed.substr(i, length));
    }
    i += length;
  }
  if (name.size() > 63 || !is_machine_name(name)) return std::unexpected(std::string(kBadName));
  return name;
}

}  // namespace quorvia::protocol
