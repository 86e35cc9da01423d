#pragma once
// Who may call the local MCP server, and which address it advertises: the forwarding origin (a public
// address that forwards to this computer's port, stored normalised in `mcp_local_forward`), the Host and
// Origin rules every request passes, and the MCP settings as the server reads them. Pure functions apart
// from the settings reads; any thread may call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/net/http.hpp"
#include "backend/store/db.hpp"

namespace quorvia::mcp_local {

inline constexpr std::int64_t kDefaultPort = 8790;

// The forwarding origin a person typed, normalised to scheme, "://" and the lower-cased authority: "" for
// blank text (forwarding off), nothing when the text names no dotted host name with an optional port
// (1 to 65535) and optional trailing "/". Without a scheme, "https" is meant; only http and https pass.
[[nodiscard]] std::optional<std::string> forward_origin(std::string_view typed);

// The lower-cased host name of a Host header value: user information and the port dropped, the inside
// of an IPv6 bracket kept; nothing when it is empty.
[[nodiscard]] std::optional<std::string> hostname_of(std::string_view host);

// The lower-cased host name of an origin or address ("scheme://host..."), nothing when it has no "//"
// authority (the Origin "null" included).
[[nodiscard]] std::optional<std::string> origin_hostname(std::string_view origin);

// True when the Host header (and the Origin header, when sent) name 127.0.0.1, localhost or the host of
// the forwarding origin `forward` ("" when off). Ports and schemes are not compared.
[[nodiscard]] bool names_this_computer(const http::Headers& headers, std::string_view forward);

// True when the Host header names the forwarding origin's host.
[[nodiscard]] bool is_forwarded(const http::Headers& headers, std::string_view forward);

// The origin the caller used: `forward` when forwarded, else "http://" and the Host header as sent.
[[nodiscard]] std::string base_of(const http::Headers& headers, std::string_view forward);

// The stored forwarding origin, "" when none is stored or the settings cannot be read.
[[nodiscard]] std::string forward_of(db::Db& db);

// What each request needs of the settings, from one read: `forward_of` and `auth_required`.
struct RequestSettings {
  std::string forward;
  bool auth_required = true;
};
[[nodiscard]] RequestSettings request_settings(db::Db& db);

// The port the server should listen on: nothing when `mcp_local_enabled` is not true, else
// `mcp_local_port` as a signed 64-bit integer (8790 when missing or not such an integer). Fails only when
// the settings cannot be read.
[[nodiscard]] db::Result<std::optional<std::int64_t>> wanted_port(db::Db& db);

// Whether callers must bring a sign-in token: false only when `mcp_local_auth` is stored as false (an
// unreadable settings document asks for one).
[[nodiscard]] bool auth_required(db::Db& db);

}  // namespace quorvia::mcp_local
