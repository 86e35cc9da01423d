/*
 * Hashes bytes with OpenSSL's one-shot digest call and writes the result as text. The two text
 * forms both start from the raw 32 bytes that sha256 returns and differ only in the encoding.
 */
#include "backend/crypto/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "backend/common/base64.hpp"

namespace quorvia::digest {

Sha256 sha256(std::string_view bytes) {
  Sha256 out{};
  unsigned int size = 0;
  // Fails only when OpenSSL cannot allocate, which leaves nothing sensible to answer.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr) != 1) std::abort();
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: a negative char would index outside the digits. 0xAF gives 'a'
  // from its high half, then 'f' from its low half.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const Sha256 d = sha256(bytes);
  return hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string sha256_base64url(std::string_view bytes) {
  const Sha256 d = sha256(bytes);
  return base64::encode_url(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace quorvia::digest
