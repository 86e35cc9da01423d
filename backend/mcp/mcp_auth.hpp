#pragma once
// The sign-in token check of the local MCP server. The cloud's metadata names the sign-in service (its
// issuer) and the audience to trust; the service's discovery document names its key set, whose public RSA
// keys are cached here. A bearer token is accepted when it is an RS256 JSON Web Token signed by one of
// those keys, from that issuer, for this server or the cloud's audience, within its lifetime (60 s of
// leeway either way) and for the person signed in on this computer. Only public keys are fetched.
//
//   auto answer = co_await state->mcp_auth.check(*state->client, state->cloud_url, authorization,
//                                                state->account.user_id(), resource, now_seconds);
//   if (answer.verdict != mcp_auth::Verdict::accepted) return refused(answer, metadata_address);
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia::http {
class Client;
}

namespace quorvia::mcp_auth {

// The texts of the refusals, in the order the checks run.
inline constexpr std::string_view kNotJwt = "The token is not a JWT.";
inline constexpr std::string_view kNotRs256 = "The token is not signed with RS256.";
inline constexpr std::string_view kUnknownKey = "The token was not signed by Quorvia's sign-in.";
inline constexpr std::string_view kBadSignature = "The token's signature does not match.";
inline constexpr std::string_view kOtherIssuer = "The token is from another issuer.";
inline constexpr std::string_view kOtherAudience = "The token is for another audience.";
inline constexpr std::string_view kExpired = "The token has expired.";
inline constexpr std::string_view kNotYetValid = "The token is not valid yet.";
inline constexpr std::string_view kOtherAccount =
    "This token is for another account than the one signed in to Quorvia Desktop.";

// How long a fetched key set serves tokens whose key id it holds, and how soon a key id it lacks may
// cause another fetch.
inline constexpr std::chrono::seconds kKeysLifetime{3600};
inline constexpr std::chrono::seconds kUnknownKeyPause{60};
// Each of the three requests of a fetch.
inline constexpr std::chrono::seconds kRequestLimit{10};
// Leeway on "exp" and "nbf", in seconds.
inline constexpr double kLeeway = 60;

// An RSA public key: the big-endian unsigned bytes of its modulus and exponent.
using RsaKey = std::pair<std::string, std::string>;

// What the check trusts: the issuer as the cloud's metadata gives it, the audience ("" when the metadata
// names none) and the key set by key id.
struct Provider {
  std::string issuer;
  std::string audience;
  std::map<std::string, RsaKey> keys;
};

// The cache entry: a provider and the monotonic time it was fetched at.
struct Cached {
  Provider provider;
  std::chrono::steady_clock::time_point fetched;
};

// The outcome of one token check.
enum class Verdict {
  accepted,     // the request may proceed
  signed_out,   // nobody is signed in on this computer
  no_token,     // no usable bearer token in the Authorization value
  unreachable,  // the sign-in service's keys could not be had, and none are cached
  refused,      // the token failed a check; `message` says which
};

struct Checked {
  Verdict verdict = Verdict::refused;
  std::string message;  // only for `refused`: one of the texts above
};

// The token of a "Bearer <token>" value: split at the first space (a tab does not split), the scheme
// "bearer" in any letter case, the token trimmed and not empty. Nothing otherwise.
[[nodiscard]] std::optional<std::string> bearer(const std::optional<std::string>& value);

// Part 0 (header) or 1 (payload) of a token, decoded from unpadded base64url and parsed as JSON. Part 0
// is the text before the first "." (all of it without one); part 1 runs to the second "." (to the end
// without one) and needs a first ".".
[[nodiscard]] std::optional<Json> part(std::string_view token, int index);

// The header's "kid" when it is a string.
[[nodiscard]] std::optional<std::string> kid_of(std::string_view token);

// A key of a key set: "kty" "RSA", and "kid", "n", "e" strings, the last two unpadded base64url.
[[nodiscard]] std::optional<std::pair<std::string, RsaKey>> rsa_key(const Json& key);

// Runs the nine checks in order; nothing when all pass, else the message of the first that fails.
// `now` is in seconds since 1970.
[[nodiscard]] std::optional<std::string> verify(std::string_view token, const Provider& provider,
                                                std::string_view resource, std::string_view subject, double now);

// A GET of `url` with Accept: application/json and a 10 s limit. Fails on a send failure, a time-out, a
// status other than 200 (logged as `mcp_auth_refused`) or a body that is not a JSON object.
[[nodiscard]] asio::awaitable<std::optional<Json>> get_json(http::Client& client, std::string url);

}  // namespace quorvia::mcp_auth

namespace quorvia {

// The shared state's cache of the sign-in service. Every member may be called from any thread.
class McpAuth {
 public:
  using ClockFn = std::function<std::chrono::steady_clock::time_point()>;
  // `clock` gives the monotonic time the cache ages by (tests pass their own).
  explicit McpAuth(ClockFn clock = std::chrono::steady_clock::now);
  ~McpAuth();
  McpAuth(const McpAuth&) = delete;
  McpAuth& operator=(const McpAuth&) = delete;

  // The trusted provider: the cached one while it is fresh enough for `kid` (under an hour old, and for
  // a key id missing from its set, under a minute old), else fetched anew from the cloud at `cloud_url`.
  // A failed fetch answers the older entry unchanged when there is one. One fetch at a time: callers wait
  // for a running fetch and then use its result.
  // `client` must outlive the call.
  asio::awaitable<std::optional<mcp_auth::Provider>> provider(http::Client& client, std::string cloud_url,
                                                              std::optional<std::string> kid);

  // The whole check of one request: `authorization` is the Authorization header's value, `subject` the
  // signed-in person's subject, `resource` the address the caller used, `now` seconds since 1970.
  asio::awaitable<mcp_auth::Checked> check(http::Client& client, std::string cloud_url,
                                           std::optional<std::string> authorization, std::optional<std::string> subject,
                                           std::string resource, std::int64_t now);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvia
