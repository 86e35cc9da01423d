#pragma once
// Reading http and https addresses the way the WHATWG URL Standard's parser does (what browsers do), for
// checking server addresses that the person types. Only the two special schemes are read; any other
// scheme is answered as "not an http address".
//
// Host names with characters outside ASCII are checked only in part: full-width forms and ideographic
// full stops are mapped, and control, private-use, non-character and replacement characters are refused,
// but the rest of UTS #46 (unassigned code points, bidi and joiner rules, the contents of "xn--" labels) is
// not applied.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::url {

struct HttpUrl {
  std::string scheme;                 // "http" or "https"
  std::string username;               // as typed (not percent-encoded)
  std::string password;               // as typed; empty when there is none
  std::string host;                   // serialised: a lower-case domain, a dotted IPv4 address, or [IPv6]
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool has_query = false;             // a "?" (even with nothing after it)
  bool has_fragment = false;          // a "#"
};

// Parses `input` with no base address. Nothing when the parser fails or the scheme is neither http nor https.
[[nodiscard]] std::optional<HttpUrl> parse_http(std::string_view input);

}  // namespace quorvia::url
