#pragma once
// Base64 text of bytes (RFC 4648): the standard alphabet with "=" padding, the URL-safe alphabet without
// padding that JSON Web Tokens and PKCE use, and the URL-safe alphabet with padding of Fernet tokens and keys.
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::base64 {

[[nodiscard]] std::string encode(std::string_view bytes);
[[nodiscard]] std::string encode_url(std::string_view bytes);

// The bytes of standard base64 text in its canonical form: a length that is a multiple of four, "=" only as
// the last one or two characters, and the bits left over by padding all zero. Nothing for any other text.
[[nodiscard]] std::optional<std::string> decode(std::string_view text);

// URL-safe base64 with "=" padding; decoding takes only the canonical form, as `decode` does, so that one
// byte string has one text (a changed character of a token changes what is authenticated).
[[nodiscard]] std::string encode_url_padded(std::string_view bytes);
[[nodiscard]] std::optional<std::string> decode_url_padded(std::string_view text);

// The bytes of URL-safe base64 text as JSON Web Tokens carry it: without padding (trailing "=" are let
// through), the spare bits of the last character not checked. Nothing for a character outside the alphabet
// or a length that no byte string has.
[[nodiscard]] std::optional<std::string> decode_url(std::string_view text);

}  // namespace quorvia::base64
