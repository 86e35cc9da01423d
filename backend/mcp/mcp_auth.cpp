/*
 * Decides whether a bearer token belongs to the person signed in on this computer, using public
 * keys fetched over HTTP. McpAuth::check takes the token out of the header value, gets the issuer,
 * audience and keys from McpAuth::provider and hands everything to verify, which returns nothing
 * or a refusal text. The provider comes from one cached entry, shared by all callers and guarded
 * by an asynchronous lock. fetch fills it through three chained requests, each address after the
 * first coming from the answer before it.
 */
#include "backend/mcp/mcp_auth.hpp"

#include <bit>
#include <vector>

#include "backend/common/async_lock.hpp"
#include "backend/common/base64.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/text.hpp"
#include "backend/crypto/jwt.hpp"
#include "backend/net/http.hpp"

namespace quorvia::mcp_auth {
namespace {

constexpr std::string_view kModule = "quorvia::mcp_auth";
constexpr std::size_t kMinModulusBits = 2048;
constexpr std::size_t kMaxModulusBits = 8192;

// Unpadded base64url only: a "=" anywhere makes the text malformed.
std::optional<std::string> unpadded(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  return base64::decode_url(text);
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string string_or_empty(const Json& object, std::string_view key) {
  return json::string_at(object, key).value_or("");
}

// Counts the significant bits of a big-endian number. Leading zero bytes are dropped first, so
// padding cannot make a short modulus look long: 00 80 00 leaves two bytes and gives 8 + 8 = 16,
// and 256 bytes that begin with 80 give 255 * 8 + 8 = 2048.
std::size_t bit_length(std::string_view big_endian) {
  while (!big_endian.empty() && big_endian.front() == '\0') big_endian.remove_prefix(1);
  if (big_endian.empty()) return 0;
  return (big_endian.size() - 1) * 8 + std::bit_width(static_cast<unsigned char>(big_endian.front()));
}

// The "aud" claim may be a string or an array, so both are brought into one list; array items that
// are not strings are skipped, and a claim of another type leaves the list empty and fails. The
// views point into `aud`, which has to outlive them.
bool audience_holds(const Json& aud, std::string_view resource, std::string_view audience) {
  std::vector<std::string_view> list;
  if (aud.is_string()) {
    list.push_back(aud.get_ref<const std::string&>());
  } else if (aud.is_array()) {
    for (const auto& item : aud) {
      if (item.is_string()) list.push_back(item.get_ref<const std::string&>());
    }
  }
  for (auto entry : list) {
    // An empty `audience` means that the metadata named none; without this test a token whose
    // "aud" is "" would match it.
    if (entry == resource || (!audience.empty() && entry == audience)) return true;
  }
  return false;
}

// Metadata, then discovery, then the key set; nothing when any step fails.
asio::awaitable<std::optional<Provider>> fetch(http::Client& client, std::string cloud_url) {
  auto metadata = co_await get_json(client, std::string(without_trailing_slashes(cloud_url)) + "/api/v1/metadata");
  if (!metadata) co_return std::nullopt;
  const Json* auth = json::find(*metadata, "auth");
  if (auth == nullptr || !auth->is_object()) co_return std::nullopt;
  auto issuer = json::string_at(*auth, "issuer");
  if (!issuer || issuer->empty()) co_return std::nullopt;

  auto discovery =
      co_await get_json(client, std::string(without_trailing_slashes(*issuer)) + "/.well-known/openid-configuration");
  if (!discovery) co_return std::nullopt;
  if (without_trailing_slashes(string_or_empty(*discovery, "issuer")) != without_trailing_slashes(*issuer)) {
    co_return std::nullopt;
  }
  auto jwks_uri = json::string_at(*discovery, "jwks_uri");
  if (!jwks_uri) co_return std::nullopt;

  auto key_set = co_await get_json(client, *jwks_uri);
  if (!key_set) co_return std::nullopt;
  Provider out{*issuer, string_or_empty(*auth, "audience"), {}};
  if (const Json* keys = json::find(*key_set, "keys"); keys != nullptr && keys->is_array()) {
    for (const auto& key : *keys) {
      // An unusable key is skipped and does not fail the fetch. Of two keys with the same id the
      // later one stays.
      if (auto usable = rsa_key(key)) out.keys.insert_or_assign(std::move(usable->first), std::move(usable->second));
    }
  }
  co_return out;
}

}  // namespace

std::optional<std::string> bearer(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim(*value);
  const auto space = trimmed.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!text::iequals(trimmed.substr(0, space), "bearer")) return std::nullopt;
  const std::string_view token = text::trim(trimmed.substr(space + 1));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<Json> part(std::string_view token, int index) {
  const auto first = token.find('.');
  std::string_view text;
  if (index == 0) {
    text = token.substr(0, first);
  } else {
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    // In "a.b.c" the dots are at 1 and 3, so part 1 starts at 2 and is 3 - 1 - 1 = 1 character
    // long.
    text = token.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  }
  auto bytes = unpadded(text);
  if (!bytes) return std::nullopt;
  return json::parse(*bytes);
}

std::optional<std::string> kid_of(std::string_view token) {
  auto header = part(token, 0);
  if (!header) return std::nullopt;
  return json::string_at(*header, "kid");
}

std::optional<std::pair<std::string, RsaKey>> rsa_key(const Json& key) {
  if (json::member_or_null(key, "kty") != "RSA") return std::nullopt;
  auto kid = json::string_at(key, "kid");
  auto n = json::string_at(key, "n");
  auto e = json::string_at(key, "e");
  if (!kid || !n || !e) return std::nullopt;
  auto modulus = unpadded(*n);
  auto exponent = unpadded(*e);
  if (!modulus || !exponent) return std::nullopt;
  return std::pair{std::move(*kid), RsaKey{std::move(*modulus), std::move(*exponent)}};
}

std::optional<std::string> verify(std::string_view token, const Provider& provider, std::string_view resource,
                                  std::string_view subject, double now) {
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots make a token. part() also accepts fewer or more, so the count has to be
  // checked here.
  const bool three = second != std::string_view::npos && token.find('.', second + 1) == std::string_view::npos;
  auto header = part(token, 0);
  auto payload = part(token, 1);
  if (!three || !header || !payload) return std::string(kNotJwt);

  if (json::member_or_null(*header, "alg") != "RS256") return std::string(kNotRs256);

  auto kid = json::string_at(*header, "kid");
  const auto key = kid ? provider.keys.find(*kid) : provider.keys.end();
  if (key == provider.keys.end()) return std::string(kUnknownKey);

  const std::string signature = unpadded(token.substr(second + 1)).value_or("");
  const auto& [modulus, exponent] = key->second;
  const std::size_t bits = bit_length(modulus);
  // The size is tested first, so a modulus outside 2048 to 8192 bits never reaches the RSA
  // computation. The signature covers the encoded text before the second dot, not the decoded
  // JSON.
  if (bits < kMinModulusBits || bits > kMaxModulusBits ||
      !jwt::rsa_sha256_verifies(modulus, exponent, token.substr(0, second), signature)) {
    return std::string(kBadSignature);
  }

  if (without_trailing_slashes(string_or_empty(*payload, "iss")) != without_trailing_slashes(provider.issuer)) {
    return std::string(kOtherIssuer);
  }
  if (!audience_holds(json::member_or_null(*payload, "aud"), resource, provider.audience)) {
    return std::string(kOtherAudience);
  }
  const Json& exp = json::member_or_null(*payload, "exp");
  // With exp 1000 the token passes at 1059, since 1000 > 999, and is refused at 1060. A missing or
  // non-numeric exp is refused too.
  if (!exp.is_number() || !(exp.get<double>() > now - kLeeway)) return std::string(kExpired);
  const Json& nbf = json::member_or_null(*payload, "nbf");
  // nbf is optional. With nbf 1000 the token is refused at 939 and passes from 940 on, since 1000
  // > 1000 is false.
  if (nbf.is_number() && nbf.get<double>() > now + kLeeway) return std::string(kNotYetValid);
  const Json& sub = json::member_or_null(*payload, "sub");
  if (!sub.is_string() || sub.get_ref<const std::string&>() != subject) return std::string(kOtherAccount);
  return std::nullopt;
}

asio::awaitable<std::optional<Json>> get_json(http::Client& client, std::string url) {
  http::Request request;
  request.url = url;
  request.headers.add("Accept", "application/json");
  request.timeout = kRequestLimit;
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::nullopt;
  if (answer->status != 200) {
    log::event(log::Level::info, kModule, "mcp_auth_refused", {{"url", url}, {"status", answer->status}});
    co_return std::nullopt;
  }
  auto body = json::parse(answer->body);
  if (!body || !body->is_object()) co_return std::nullopt;
  co_return body;
}

}  // namespace quorvia::mcp_auth

// ---- the cache

namespace quorvia {

using mcp_auth::Checked;
using mcp_auth::Provider;
using mcp_auth::Verdict;

struct McpAuth::Impl {
  ClockFn clock;
  // Held for a whole lookup, fetch included, so that concurrent checks wait for one fetch.
  runtime::AsyncLock lock;
  std::optional<mcp_auth::Cached> cached;  // guarded by `lock`

  // Tells whether the cached entry can answer for `kid`; the caller must hold `lock`. Ages are cut
  // to whole seconds, so a known key id, or a token without one, is served up to 3599 s and an
  // unknown id up to 59 s. The shorter limit lets a newly published key be found without each
  // unknown id causing a fetch right after the last one.
  bool reusable(const std::optional<std::string>& kid) const {
    if (!cached) return false;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock() - cached->fetched);
    if (age >= mcp_auth::kKeysLifetime) return false;
    return !kid || age < mcp_auth::kUnknownKeyPause || cached->provider.keys.contains(*kid);
  }
};

McpAuth::McpAuth(ClockFn clock) : impl_(std::make_unique<Impl>()) { impl_->clock = std::move(clock); }

McpAuth::~McpAuth() = default;

asio::awaitable<std::optional<Provider>> McpAuth::provider(http::Client& client, std::string cloud_url,
                                                           std::optional<std::string> kid) {
  auto held = co_await impl_->lock.hold();

  // The cache is looked at only once the lock is held, so a caller that waited finds the entry
  // just stored and does not fetch again.
  if (impl_->reusable(kid)) co_return impl_->cached->provider;
  auto fetched = co_await mcp_auth::fetch(client, std::move(cloud_url));
  if (fetched) {
    // The time is taken after the fetch, so the entry's age does not include the requests
    // themselves.
    impl_->cached = mcp_auth::Cached{*fetched, impl_->clock()};
    co_return fetched;
  }
  // The old entry keeps its fetch time, so the next caller it is too old for tries the service
  // again.
  if (impl_->cached) co_return impl_->cached->provider;
  co_return std::nullopt;
}

asio::awaitable<Checked> McpAuth::check(http::Client& client, std::string cloud_url,
                                        std::optional<std::string> authorization, std::optional<std::string> subject,
                                        std::string resource, std::int64_t now) {
  // The sign-in state and the header are checked first, so a signed-out computer or a request
  // without a token causes no network traffic.
  if (!subject) co_return Checked{Verdict::signed_out, {}};
  auto token = mcp_auth::bearer(authorization);
  if (!token) co_return Checked{Verdict::no_token, {}};
  // This key id comes from a header not yet verified. It only decides whether the cache is fresh
  // enough; verify looks the key up itself.
  auto trusted = co_await provider(client, std::move(cloud_url), mcp_auth::kid_of(*token));
  if (!trusted) co_return Checked{Verdict::unreachable, {}};
  if (auto why = mcp_auth::verify(*token, *trusted, resource, *subject, static_cast<double>(now))) {
    co_return Checked{Verdict::refused, std::move(*why)};
  }
  co_return Checked{Verdict::accepted, {}};
}

}  // namespace quorvia
