/*
 * Encrypts text into Fernet tokens and opens them again, using AES-128-CBC for secrecy and
 * HMAC-SHA256 against changes. A 32-byte key is split into a signing half and an encryption half.
 * encrypt lays out header, ciphertext and MAC in one buffer and encodes it; decrypt undoes this in
 * reverse and must check the MAC before it decrypts. Bad input comes back as a FernetError,
 * whereas a failing random source or MAC computation ends the process.
 */
#include "backend/crypto/fernet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "backend/common/base64.hpp"

namespace quorvia::fernet {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char kVersion = 0x80;
// 25 bytes: the version at 0, the time at 1 to 8 and the IV at 9 to 24, hence the offset 9 used in
// encrypt and decrypt.
constexpr std::size_t kHeaderSize = 1 + 8 + 16;  // version, time, IV
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kBlock = 16;

std::string b64url_encode(const unsigned char* data, std::size_t size) {
  return base64::encode_url_padded(std::string_view(reinterpret_cast<const char*>(data), size));
}

// Strict decoding (see base64::decode_url_padded): one text per byte string.
std::optional<Bytes> b64url_decode(std::string_view text) {
  auto bytes = base64::decode_url_padded(text);
  if (!bytes) return std::nullopt;
  return Bytes(bytes->begin(), bytes->end());
}

// Returns a view into `text`, so the argument must outlive the result. Lets a key or token be read
// with a trailing line break, which the strict decoder need not accept.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Takes one sequence at a time: the lead byte gives the length and first bits, and each following
// byte adds six more. E2 82 AC starts with 0x02, grows to 0x82 and ends as 0x20AC.
bool valid_utf8(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // C0 and C1 are left out because they could only begin an overlong form of a character below
    // 0x80.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses overlong forms and values past the end of Unicode: E0 80 80 would decode to 0, and
    // F4 90 80 80 to 0x110000.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

// Lets unique_ptr free the context on each way out of decrypt, including the early return after a
// failed step.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// `out` is really a plain pointer, so the caller must provide room for 32 bytes.
void hmac_sha256(const std::array<unsigned char, 16>& key, const unsigned char* data, std::size_t size,
                 unsigned char out[kMacSize]) {
  unsigned int out_len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, size, out, &out_len) == nullptr ||
      out_len != kMacSize) {
    // Only an out-of-memory or a broken OpenSSL gets here; a token without its MAC must never be written.
    std::abort();
  }
}

}  // namespace

std::string_view FernetError::text() const {
  switch (code) {
    case Code::BadKey:
      return "not a valid Fernet key";
    case Code::InvalidToken:
      return "invalid token";
  }
  return "invalid token";
}

std::expected<Fernet, FernetError> Fernet::from_key(std::string_view key_text) {
  auto raw = b64url_decode(trim(key_text));
  if (!raw || raw->size() != 32) return std::unexpected(FernetError::bad_key());
  Fernet f;
  // The first 16 bytes sign and the last 16 encrypt; swapping them would make existing tokens fail
  // their MAC check.
  std::copy_n(raw->begin(), 16, f.signing_.begin());
  std::copy_n(raw->begin() + 16, 16, f.encryption_.begin());
  // Wipes the decoded key before its memory is released. An ordinary fill could be optimised away,
  // as nothing reads the buffer afterwards.
  OPENSSL_cleanse(raw->data(), raw->size());
  return f;
}

std::string Fernet::generate_key() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();  // no secure randomness left
  std::string text = b64url_encode(raw.data(), raw.size());
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

std::string Fernet::encrypt(std::string_view plaintext) const {
  // Rounds up to the next whole block and always leaves room for padding: 0 or 5 bytes give 16,
  // and 16 bytes give 32.
  const std::size_t padded = (plaintext.size() / kBlock + 1) * kBlock;
  Bytes token(kHeaderSize + padded + kMacSize);
  token[0] = kVersion;

  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::uint64_t seconds = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  // Stores the time with the highest byte first: i = 0 shifts by 56 bits and i = 7 by none.
  for (int i = 0; i < 8; ++i) token[1 + i] = static_cast<unsigned char>(seconds >> (56 - 8 * i));

  unsigned char* iv = token.data() + 9;
  // Each token gets a fresh IV, so encrypting the same text twice gives different tokens.
  if (RAND_bytes(iv, static_cast<int>(kBlock)) != 1) std::abort();  // no secure randomness left

  CipherCtx ctx{EVP_CIPHER_CTX_new()};
  int written = 0;
  int final_written = 0;
  // EVP pads by PKCS#7 by default: 1 to 16 bytes, a whole block when the text fills its last one.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_.data(), iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), token.data() + kHeaderSize, &written,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), token.data() + kHeaderSize + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != padded) {
    std::abort();  // AES-CBC on a valid key cannot fail short of running out of memory
  }

  // The MAC covers the version, time and IV as well as the ciphertext, so a change to any of them
  // is noticed.
  const std::size_t signed_size = kHeaderSize + padded;
  hmac_sha256(signing_, token.data(), signed_size, token.data() + signed_size);
  return b64url_encode(token.data(), token.size());
}

std::expected<std::string, FernetError> Fernet::decrypt(std::string_view token_text) const {
  const auto invalid = std::unexpected(FernetError::invalid_token());
  auto token = b64url_decode(trim(token_text));
  // The shortest token has 25 + 16 + 32 = 73 bytes, so 72 or fewer are refused. This also keeps
  // the size subtractions below from wrapping around.
  if (!token || token->size() <= kHeaderSize + kMacSize + 15 || (*token)[0] != kVersion) return invalid;

  const std::size_t signed_size = token->size() - kMacSize;
  unsigned char mac[kMacSize];
  hmac_sha256(signing_, token->data(), signed_size, mac);
  // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp. The
  // stored time is covered by the MAC but not compared with the clock, so age alone does not make
  // a token invalid.
  if (CRYPTO_memcmp(mac, token->data() + signed_size, kMacSize) != 0) return invalid;

  const std::size_t cipher_size = signed_size - kHeaderSize;
  if (cipher_size % kBlock != 0) return invalid;

  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx{EVP_CIPHER_CTX_new()};
  int written = 0;
  int final_written = 0;
  // The final step checks the PKCS#7 padding (last byte 1 to 16, that many bytes equal to it). The MAC is
  // checked first, so a padding failure tells nobody anything about the plaintext.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_.data(), token->data() + 9) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &written, token->data() + kHeaderSize, static_cast<int>(cipher_size)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
    return invalid;
  }
  // Drops the padding: for a 5-byte text the 16-byte buffer shrinks to 5.
  plain.resize(static_cast<std::size_t>(written + final_written));
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(plain.data()), plain.size())) return invalid;
  return plain;
}

}  // namespace quorvia::fernet
