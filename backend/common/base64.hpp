#pragma once
// Base64 text of bytes (RFC 4648): the standard alphabet with "=" padding, and the URL-safe alphabet without
// padding that JSON Web Tokens and PKCE use.
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::base64 {

[[nodiscard]] std::string encode(std::string_view bytes);
[[nodiscard]] std::string encode_url(std::string_view bytes);

// The bytes of standard base64 text in its canonical form: a length that is a multiple of four, "=" only as
// the last one or two characters, and the bits left over by padding all zero. Nothing for any other text.
[[nodiscard]] std::optional<std::string> decode(std::string_view text);

}  // namespace quorvia::base64
