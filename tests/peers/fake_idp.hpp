#pragma once
// A double of an OpenID Connect identity provider on a loopback port: the discovery document, an
// authorization endpoint that sends the browser straight back with a code, a token endpoint (authorization
// code with PKCE S256, refresh tokens that rotate), a revocation endpoint and a JWKS holding one RSA key
// made when the provider starts. ID tokens are signed RS256 with that key.
//
//   testing::FakeIdp idp;
//   auto sealed = key.encrypt(idp.issue_refresh_token("person-1"));   // a sign-in that already happened
//   idp.set_person({.sub = "person-1", .email = "a@example.com"});
//   ... follow the authorization address with an HTTP client, as the browser would ...
//   EXPECT_EQ(idp.token_requests(), 1);
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/common/json.hpp"
#include "tests/peers/http_peer.hpp"

namespace quorvia::testing {

class FakeIdp {
 public:
  struct Person {
    std::string sub = "person-1";
    std::string email = "ada@example.com";
    std::string name = "Ada Lovelace";
    std::string nickname = "ada";
  };

  explicit FakeIdp(std::string client_id = "desktop-client");
  ~FakeIdp();

  [[nodiscard]] std::string issuer() const;  // "http://127.0.0.1:<port>"
  // A JWT of `claims` signed RS256 with the key of the JWKS (kid "k1").
  [[nodiscard]] std::string sign(const Json& claims) const;
  [[nodiscard]] const std::string& client_id() const { return client_id_; }
  [[nodiscard]] std::string token_endpoint() const { return issuer() + "/oauth/token"; }
  [[nodiscard]] std::string revocation_endpoint() const { return issuer() + "/oauth/revoke"; }
  [[nodiscard]] HttpPeer& peer() { return peer_; }

  // The person the next authorization signs in.
  void set_person(Person person);
  // A refresh token for `sub`, as if that person had signed in earlier.
  [[nodiscard]] std::string issue_refresh_token(const std::string& sub);
  // The stored record of a sign-in that already happened as Ada, `sub`, with the refresh token as sealed
  // by the credentials key.
  [[nodiscard]] Json stored_sign_in(const std::string& sub, std::string sealed_refresh_token) const;
  // The access token of the next token answers (so that a fake cloud can accept it); nothing makes a
  // fresh one each time, as at first.
  void set_access_token(std::optional<std::string> token);
  // Whether a refresh hands out a new refresh token (and ends the old one). On by default.
  void set_rotate(bool rotate);
  // "expires_in" of the next token answers, as given (a JSON number or text); nothing leaves it out.
  void set_expires_in(std::optional<Json> value);
  // Pause before each token answer.
  void set_token_delay(std::chrono::milliseconds delay);
  // Runs `f` on the provider's thread when the next token request arrives, before it is answered.
  void before_next_token(std::function<void()> f);
  // Ends every refresh token: refreshes answer 400 invalid_grant.
  void end_sessions();
  // Claims laid over the next ID token's (e.g. {"exp": 0} or {"aud": "other"}).
  void set_claim_overrides(Json overrides);
  // Signs the next ID tokens with a key that is not in the JWKS.
  void set_sign_with_stranger(bool stranger);

  [[nodiscard]] int token_requests() const;
  [[nodiscard]] std::vector<std::string> revoked() const;  // the tokens posted to the revocation endpoint
  // The access tokens handed out, oldest first.
  [[nodiscard]] std::vector<std::string> access_tokens() const;

  struct Impl;

 private:
  std::string client_id_;
  std::shared_ptr<Impl> impl_;
  HttpPeer peer_;
};

}  // namespace quorvia::testing
