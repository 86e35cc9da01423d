#pragma once
// Fernet tokens (version 0x80): AES-128-CBC with PKCS#7 padding, authenticated with HMAC-SHA256, written
// as URL-safe base64 with "=" padding. Tokens carry their time of encryption but have no time-to-live
// here: any token that authenticates decrypts, however old. Tokens interoperate with every other
// implementation of the published format.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvia::fernet {

struct FernetError {
  enum class Code { BadKey, InvalidToken };
  Code code;

  [[nodiscard]] static FernetError bad_key() { return {Code::BadKey}; }
  [[nodiscard]] static FernetError invalid_token() { return {Code::InvalidToken}; }
  // "not a valid Fernet key" or "invalid token".
  [[nodiscard]] std::string_view text() const;
  friend bool operator==(const FernetError&, const FernetError&) = default;
};

// A 32-byte key: bytes 0-15 sign (HMAC-SHA256), bytes 16-31 encrypt (AES-128). Immutable, so one value is
// shared by every thread; each encryption draws its own IV.
class Fernet {
 public:
  // Key text: white space at both ends is trimmed, the rest must be URL-safe base64 with padding of
  // exactly 32 bytes; anything else is `BadKey`.
  [[nodiscard]] static std::expected<Fernet, FernetError> from_key(std::string_view key_text);
  // 32 random bytes as 44 characters of URL-safe base64.
  [[nodiscard]] static std::string generate_key();

  // The token text of `plaintext` (UTF-8), stamped with the current time. Never fails.
  [[nodiscard]] std::string encrypt(std::string_view plaintext) const;
  // The plaintext of a token (white space at both ends ignored). Every failure, whichever check caught
  // it, is `InvalidToken`; so is a plaintext that is not valid UTF-8.
  [[nodiscard]] std::expected<std::string, FernetError> decrypt(std::string_view token) const;

 private:
  Fernet() = default;
  std::array<unsigned char, 16> signing_{};
  std::array<unsigned char, 16> encryption_{};
};

}  // namespace quorvia::fernet
