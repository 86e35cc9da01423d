#pragma once
// Base64 text of bytes (RFC 4648): the standard alphabet with "=" padding, and the URL-safe alphabet without
// padding that JSON Web Tokens and PKCE use.
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::base64 {

[[nodiscard]] std::string encode(std::string_view bytes);
[[nodiscard]] std::string encode_url(std::string_view bytes);

// Standard base64 read strictly: a multiple of four characters of the standard alphabet, "=" only as the
// last one or two, and the bits that padding leaves over all zero, so that each byte string has exactly one
// accepted spelling. Nothing for any other text.
[[nodiscard]] std::optional<std::string> decode(std::string_view text);

}  // namespace quorvia::base64
