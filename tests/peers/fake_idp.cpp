/*
 * Plays an OpenID Connect provider inside the test process, with request handlers on an HttpPeer
 * and their state in one shared Impl. A sign-in runs from authorize, which stores a Grant under a
 * fresh code, to token, which spends that code and answers with tokens. Refresh tokens stay usable
 * while they are in live_refresh; rotation, revocation and end_sessions take them out. Handlers
 * and the test's setters meet at one mutex, so a setting changed by the test applies to token
 * requests handled after it. The client id, the issuer and the main key are read without the lock.
 */
#include "tests/peers/fake_idp.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <mutex>
#include <set>

#include "tests/peers/signing_key.hpp"

namespace quorvia::testing {
namespace {

// Answers the 32 raw digest bytes, not hex, because the PKCE check encodes them as base64url
// itself.
std::string sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

// 24 bytes is a multiple of three, so the base64url text is 32 characters and needs no padding.
std::string random_text() {
  unsigned char bytes[24];
  RAND_bytes(bytes, sizeof bytes);
  return b64url(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

// Answers -1 for anything but a hex digit, which lets the decoder test a character before using
// its value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode_part(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands: "100%" and "%4" come
    // out unchanged.
    if (s[i] == '+')
      out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the slash; the index then skips both digits.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// First value of each name.
std::map<std::string, std::string> form_decode(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto pair = text.substr(0, amp);
    // The last pair has no ampersand. Without this case npos + 1 would wrap to 0 and the loop
    // would start over on the same text forever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    auto eq = pair.find('=');
    // Names and values are decoded only after the split, so an encoded "%26" or "%3D" stays part
    // of its value. Without an equals sign the whole pair is the name and the value is empty.
    auto name = form_decode_part(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : form_decode_part(pair.substr(eq + 1));
    // emplace leaves an existing entry alone, so "a=1&a=2" gives a = 1.
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

PeerAnswer json_answer(std::uint16_t status, const Json& body) {
  return PeerAnswer{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

}  // namespace

struct FakeIdp::Impl {
  std::string client_id;
  std::string issuer;
  SigningKey key{"k1"};
  std::optional<SigningKey> stranger;

  // Guards the fields below. Those above, except stranger, are set up by the constructor and then
  // only read, so handlers use them without it.
  mutable std::mutex mutex;
  Person person;
  bool rotate = true;
  std::optional<std::string> fixed_access;
  // Held as JSON so that a test can send a number or text; an empty optional leaves the field out
  // of the answer.
  std::optional<Json> expires_in = Json(3600);
  std::chrono::milliseconds token_delay{0};
  Json claim_overrides = Json::object();
  bool sign_with_stranger = false;
  int token_requests = 0;
  std::function<void()> before_token;
  std::vector<std::string> revoked;
  std::vector<std::string> access_tokens;
  std::map<std::string, std::string> live_refresh;  // refresh token -> sub
  struct Grant {
    std::string challenge, redirect_uri, nonce, sub;
  };
  // Codes given out and not yet redeemed, each with what the token request must match.
  std::map<std::string, Grant> codes;

  // Call with the mutex held: it reads the person and the overrides, and may create the stranger
  // key.
  std::string id_token(const std::string& nonce) {
    Json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "k1"}};
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    Json claims = {{"iss", issuer},         {"aud", client_id},    {"sub", person.sub},
                   {"nonce", nonce},        {"iat", now},          {"exp", now + 300},
                   {"email", person.email}, {"name", person.name}, {"nickname", person.nickname}};
    // A null override removes the claim; any other value replaces it or adds a new one.
    for (auto& [k, v] : claim_overrides.items()) {
      if (v.is_null())
        claims.erase(k);
      else
        claims[k] = v;
    }
    // The stranger key is made on first use and shares the kid "k1", so a verifier that looks keys
    // up by kid finds the published one and fails on the signature, not on the lookup.
    if (sign_with_stranger && !stranger) stranger.emplace("k1");
    return (sign_with_stranger ? *stranger : key).jwt(header, claims);
  }

  // Call with the mutex held. Without a nonce there is no ID token, as on a refresh; without a
  // refresh token a new one is made and becomes live, while a given one is just repeated in the
  // answer.
  Json tokens_for(const std::string& sub, std::optional<std::string> nonce, std::optional<std::string> refresh) {
    Json out = Json::object();
    std::string access = fixed_access.value_or("at-" + random_text());
    access_tokens.push_back(access);
    out["access_token"] = access;
    out["token_type"] = "Bearer";
    if (expires_in) out["expires_in"] = *expires_in;
    if (!refresh) {
      refresh = "rt-" + random_text();
      live_refresh[*refresh] = sub;
    }
    out["refresh_token"] = *refresh;
    if (nonce) out["id_token"] = id_token(*nonce);
    return out;
  }

  PeerAnswer token(const PeerRequest& r) {
    std::function<void()> before;
    {
      std::lock_guard lock(mutex);
      // Taking the hook out makes it run once. It is called after the lock is released, so it may
      // use the provider's own setters, which take the same mutex.
      before = std::exchange(before_token, nullptr);
    }
    if (before) before();
    std::lock_guard lock(mutex);
    // Refused requests count too.
    ++token_requests;
    auto form = form_decode(r.body);
    // Wrapped in a lambda so that each early return, errors included, still gets the delay below.
    auto answer = [&]() -> PeerAnswer {
      const Json invalid = {{"error", "invalid_grant"}};
      if (form["client_id"] != client_id) return json_answer(401, {{"error", "invalid_client"}});
      if (form["grant_type"] == "authorization_code") {
        auto it = codes.find(form["code"]);
        if (it == codes.end()) return json_answer(400, invalid);
        auto grant = it->second;
        // Erased before the checks, so a wrong verifier or redirect address also spends the code.
        // The grant was copied first because erasing ends the iterator.
        codes.erase(it);  // a code works once
        if (grant.redirect_uri != form["redirect_uri"] || b64url(sha256(form["code_verifier"])) != grant.challenge) {
          return json_answer(400, invalid);
        }
        return json_answer(200, tokens_for(grant.sub, grant.nonce, std::nullopt));
      }
      if (form["grant_type"] == "refresh_token") {
        auto it = live_refresh.find(form["refresh_token"]);
        if (it == live_refresh.end()) return json_answer(400, invalid);
        const auto sub = it->second;
        // With rotation off the same refresh token is handed back and stays live.
        if (!rotate) return json_answer(200, tokens_for(sub, std::nullopt, it->first));
        live_refresh.erase(it);
        return json_answer(200, tokens_for(sub, std::nullopt, std::nullopt));
      }
      return json_answer(400, {{"error", "unsupported_grant_type"}});
    }();
    answer.delay = token_delay;
    return answer;
  }

  PeerAnswer authorize(const PeerRequest& r) {
    auto q = r.target.find('?');
    auto query = form_decode(q == std::string::npos ? std::string_view() : std::string_view(r.target).substr(q + 1));
    if (query["client_id"] != client_id || query["response_type"] != "code" ||
        query["code_challenge_method"] != "S256" || query["code_challenge"].empty() ||
        query["redirect_uri"].rfind("http://127.0.0.1:", 0) != 0) {
      return json_answer(400, {{"error", "invalid_request"}});
    }
    std::lock_guard lock(mutex);
    auto code = "code-" + random_text();
    codes[code] = Grant{query["code_challenge"], query["redirect_uri"], query["nonce"], person.sub};
    // form_encode writes "s=<value>", and substr(2) cuts off "s=", leaving just the encoded state.
    // The code needs no encoding, being made of base64url characters.
    const auto location =
        query["redirect_uri"] + "?code=" + code + "&state=" + http::form_encode({{"s", query["state"]}}).substr(2);
    return PeerAnswer{.status = 302, .headers = {{"Location", location}}};
  }
};

FakeIdp::FakeIdp(std::string client_id) : client_id_(std::move(client_id)), impl_(std::make_shared<Impl>()) {
  impl_->client_id = client_id_;
  impl_->issuer = peer_.url();
  // Each handler holds its own reference to the state, so the state lives as long as the handlers
  // do.
  auto impl = impl_;
  peer_.on("/.well-known/openid-configuration", [impl](const PeerRequest&) {
    return json_answer(200, {{"issuer", impl->issuer},
                             {"authorization_endpoint", impl->issuer + "/authorize"},
                             {"token_endpoint", impl->issuer + "/oauth/token"},
                             {"revocation_endpoint", impl->issuer + "/oauth/revoke"},
                             {"jwks_uri", impl->issuer + "/jwks"},
                             {"response_types_supported", {"code"}},
                             {"code_challenge_methods_supported", {"S256"}},
                             {"id_token_signing_alg_values_supported", {"RS256"}}});
  });
  peer_.on("/jwks", [impl](const PeerRequest&) {
    // Only the main key is published, never the stranger.
    return json_answer(200, {{"keys", Json::array({impl->key.jwk()})}});
  });
  peer_.on("/authorize", [impl](const PeerRequest& r) { return impl->authorize(r); });
  peer_.on("/oauth/token", [impl](const PeerRequest& r) { return impl->token(r); });
  peer_.on("/oauth/revoke", [impl](const PeerRequest& r) {
    auto form = form_decode(r.body);
    std::lock_guard lock(impl->mutex);
    // A token is recorded even if it was not live; erasing an unknown one does nothing and the
    // answer is still 200.
    impl->revoked.push_back(form["token"]);
    impl->live_refresh.erase(form["token"]);
    return PeerAnswer{.status = 200};
  });
}

FakeIdp::~FakeIdp() = default;

std::string FakeIdp::issuer() const { return peer_.url(); }

// Signs the claims exactly as given: overrides and the stranger key do not apply here.
std::string FakeIdp::sign(const Json& claims) const {
  return impl_->key.jwt(Json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "k1"}}, claims);
}

void FakeIdp::set_person(Person person) {
  std::lock_guard lock(impl_->mutex);
  impl_->person = std::move(person);
}

std::string FakeIdp::issue_refresh_token(const std::string& sub) {
  std::lock_guard lock(impl_->mutex);
  auto token = "rt-" + random_text();
  impl_->live_refresh[token] = sub;
  return token;
}

Json FakeIdp::stored_sign_in(const std::string& sub, std::string sealed_refresh_token) const {
  return {{"issuer", issuer()},
          {"client_id", client_id_},
          {"token_endpoint", token_endpoint()},
          {"revocation_endpoint", revocation_endpoint()},
          {"sub", sub},
          {"username", "ada"},
          {"email", "ada@example.com"},
          {"name", "Ada Lovelace"},
          {"refresh_token", std::move(sealed_refresh_token)},
          {"signed_in_at", "2026-12-13T10:00:00+00:00"}};
}

void FakeIdp::set_access_token(std::optional<std::string> token) {
  std::lock_guard lock(impl_->mutex);
  impl_->fixed_access = std::move(token);
}

void FakeIdp::set_rotate(bool rotate) {
  std::lock_guard lock(impl_->mutex);
  impl_->rotate = rotate;
}

void FakeIdp::set_expires_in(std::optional<Json> value) {
  std::lock_guard lock(impl_->mutex);
  impl_->expires_in = std::move(value);
}

void FakeIdp::set_token_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->token_delay = delay;
}

// One hook waits at a time; setting another before a token request replaces it.
void FakeIdp::before_next_token(std::function<void()> f) {
  std::lock_guard lock(impl_->mutex);
  impl_->before_token = std::move(f);
}

// Codes not yet redeemed stay valid, and redeeming one starts a new live refresh token.
void FakeIdp::end_sessions() {
  std::lock_guard lock(impl_->mutex);
  impl_->live_refresh.clear();
}

void FakeIdp::set_claim_overrides(Json overrides) {
  std::lock_guard lock(impl_->mutex);
  impl_->claim_overrides = std::move(overrides);
}

void FakeIdp::set_sign_with_stranger(bool stranger) {
  std::lock_guard lock(impl_->mutex);
  impl_->sign_with_stranger = stranger;
}

int FakeIdp::token_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->token_requests;
}

std::vector<std::string> FakeIdp::revoked() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->revoked;
}

std::vector<std::string> FakeIdp::access_tokens() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->access_tokens;
}

}  // namespace quorvia::testing
