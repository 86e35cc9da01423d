#pragma once
// The check of the sign-in tokens that callers of the local MCP server bring: the cloud names the sign-in
// service and audience to trust, and that service's public RSA keys are kept in a cache. Only public keys
// are fetched; no secret is involved.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "backend/common/async.hpp"

namespace quorvia::http {
class Client;
}

namespace quorvia::mcp_auth {

// What the cloud's sign-in service is: its issuer, the audience ("" when none is named) and its RSA keys
// by key id, as (modulus, exponent) big-endian bytes.
struct Provider {
  std::string issuer;
  std::string audience;
  std::map<std::string, std::pair<std::string, std::string>> keys;
};

// The outcome of one token check.
enum class Verdict { accepted, signed_out, no_token, unreachable, refused };
struct Checked {
  Verdict verdict = Verdict::refused;
  std::string message;  // why a token was refused; empty otherwise
};

}  // namespace quorvia::mcp_auth

namespace quorvia {

// The cache of the sign-in service's issuer, audience and keys. Thread-safe.
class McpAuth {
 public:
  // The provider, fetched when the cache cannot serve `kid`; nothing when it cannot be learned and nothing
  // is cached.
  asio::awaitable<std::optional<mcp_auth::Provider>> provider(http::Client& client, std::string cloud_url,
                                                              std::optional<std::string> kid);
  // Checks the Authorization header value for the signed-in `subject` and the resource address the caller
  // used; `now` is seconds since 1970.
  asio::awaitable<mcp_auth::Checked> check(http::Client& client, std::string cloud_url,
                                           std::optional<std::string> authorization, std::optional<std::string> subject,
                                           std::string resource, std::int64_t now);
};

}  // namespace quorvia
