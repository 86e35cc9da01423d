#pragma once
// SHA-256 of bytes, and the text forms the callers put it in. Pure functions; any thread may call them.
#include <array>
#include <string>
#include <string_view>

namespace quorvia::digest {

using Sha256 = std::array<unsigned char, 32>;

[[nodiscard]] Sha256 sha256(std::string_view bytes);
// Lower-case hexadecimal (64 characters): the id pictures and skill files are stored under, certificate
// fingerprints.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
// Lower-case hexadecimal of any bytes, two digits a byte.
[[nodiscard]] std::string hex(std::string_view bytes);
// Unpadded base64url (43 characters): the PKCE S256 challenge.
[[nodiscard]] std::string sha256_base64url(std::string_view bytes);

}  // namespace quorvia::digest
