/*
 * Tests the sign-in helpers from the smallest piece up to a whole code flow. Encoding and PKCE are
 * checked against known sizes and values, then the claim checks run over hand-built tokens whose
 * signature part is only filler. The last test takes real signed tokens from a fake provider,
 * fetched through the code flow, and checks them against its published keys. Claims and signature
 * are judged by separate functions, so a token has to pass both id_claims and rs256_valid.
 */
#include "backend/signin.hpp"

#include <gtest/gtest.h>

#include "backend/http.hpp"
#include "backend/json.hpp"
#include "backend/runtime.hpp"
#include "tests/peers/fake_idp.hpp"

namespace quorvia::account {
namespace {

// Base64url without padding, written out here so that the tests do not build tokens with the code
// under test. For "hi", the 16 bits split into 26, 6 and a last 4 bits, 1001, which are filled to
// 100100 (36), giving "aGk".
std::string b64(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Bits already written stay in acc; the 0x3f mask hides them until they shift off the top.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += kAlphabet[(acc >> (bits -= 6)) & 0x3f];
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

TEST(SignIn, RandomTextsAndPkceHaveTheirSizes) {
  auto pair = pkce();
  // 64 bytes are 512 bits, which take 86 characters unpadded; 32 bytes, the size of a SHA-256
  // digest, take 43.
  EXPECT_EQ(pair.verifier.size(), 86u);
  EXPECT_EQ(pair.challenge.size(), 43u);
  EXPECT_EQ(token_urlsafe(32).size(), 43u);
  EXPECT_NE(token_urlsafe(32), token_urlsafe(32));
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // "+" belongs to the standard alphabet, not the URL one, while trailing "=" padding is accepted.
  EXPECT_FALSE(b64url_decode("a+b").has_value());
  EXPECT_EQ(b64url_decode("aGk="), "hi");
}

TEST(SignIn, IdClaimsChecks) {
  const double now = 1'000'000;
  struct Case {
    std::string_view name;
    Json overrides;
    bool ok;
  };
  // The expiry rows bracket a 60 s allowance for clock differences. The text "2000000" would lie
  // after now as a number, so that row fails on its type alone.
  const Case kCases[] = {
      {"plain", Json::object(), true},
      {"issuer with slash", {{"iss", "https://idp.example/"}}, true},
      {"other issuer", {{"iss", "https://other.example"}}, false},
      {"audience among others", {{"aud", {"x", "desktop-client"}}}, true},
      {"other audience", {{"aud", "x"}}, false},
      {"wrong nonce", {{"nonce", "n2"}}, false},
      {"expired 59 s ago", {{"exp", now - 59}}, true},
      {"expired 61 s ago", {{"exp", now - 61}}, false},
      {"exp as text", {{"exp", "2000000"}}, false},
      {"empty sub", {{"sub", ""}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json claims = {{"iss", "https://idp.example"}, {"aud", "desktop-client"}, {"nonce", "n1"},
                   {"exp", now + 300},             {"sub", "person-1"}};
    // Each row replaces at most one claim of a valid set, so a refusal points at that claim.
    for (auto& [k, v] : c.overrides.items()) claims[k] = v;
    const auto token = b64(R"({"alg":"RS256"})") + "." + b64(claims.dump()) + "." + b64("sig");
    EXPECT_EQ(id_claims(token, "https://idp.example", "desktop-client", "n1", now).has_value(), c.ok);
  }
  const auto head = b64(R"({"alg":"RS256"})");
  const auto body = b64(R"({"iss":"https://idp.example","aud":"desktop-client","nonce":"n1","exp":2000000,"sub":"p"})");
  // These claims would pass, so the refusals come from the third part: first not base64url, then
  // absent.
  EXPECT_FALSE(id_claims(head + "." + body + ".a+b", "https://idp.example", "desktop-client", "n1", now));
  EXPECT_FALSE(id_claims(head + "." + body, "https://idp.example", "desktop-client", "n1", now));
}

// Runs the provider's code flow as the browser and the desktop would, answering the ID token.
std::string id_token_from(testing::FakeIdp& idp, const std::string& nonce) {
  auto client = http::Client::create().value();
  const auto pair = pkce();
  const auto redirect = std::string("http://127.0.0.1:47820/callback");
  const auto query = http::form_encode({{"client_id", idp.client_id()},
                                        {"response_type", "code"},
                                        {"redirect_uri", redirect},
                                        {"state", "s1"},
                                        {"nonce", nonce},
                                        {"code_challenge", pair.challenge},
                                        {"code_challenge_method", "S256"}});
  auto sent = runtime::block_on(client->send({.url = idp.issuer() + "/authorize?" + query}));
  // The client must hand back the redirect unfollowed, since the code is read from its Location
  // and nothing listens at the callback address.
  EXPECT_EQ(sent.value().status, 302);
  const std::string location(sent->headers.get("Location").value_or(""));
  const auto code_at = location.find("code=") + 5;
  const auto code = location.substr(code_at, location.find('&', code_at) - code_at);
  auto request = http::form_request("POST", idp.token_endpoint(),
                                    {{"grant_type", "authorization_code"},
                                     {"code", code},
                                     {"redirect_uri", redirect},
                                     {"client_id", idp.client_id()},
                                     {"code_verifier", pair.verifier}});
  auto answer = runtime::block_on(client->send(std::move(request))).value();
  EXPECT_EQ(answer.status, 200) << answer.body;
  // An unusable answer yields "", which then fails the caller's checks.
  return json::parse(answer.body).value_or(Json::object()).value("id_token", "");
}

TEST(SignIn, IdTokensAreCheckedAgainstTheProvidersKeys) {
  testing::FakeIdp idp;
  auto client = http::Client::create().value();
  const auto jwks = json::parse(runtime::block_on(client->send({.url = idp.issuer() + "/jwks"})).value().body).value();

  const auto token = id_token_from(idp, "n1");
  EXPECT_TRUE(rs256_valid(token, jwks));
  const double now = static_cast<double>(std::time(nullptr));
  auto claims = id_claims(token, idp.issuer(), idp.client_id(), "n1", now);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ((*claims)["sub"], "person-1");

  // Changed claims under the same signature, and a key the provider does not publish.
  const auto first = token.find('.');
  const auto last = token.rfind('.');
  auto forged = Json(*claims);
  forged["sub"] = "someone-else";
  // The header and signature are kept byte for byte, so only the claims differ from the accepted
  // token.
  EXPECT_FALSE(rs256_valid(token.substr(0, first) + "." + b64(forged.dump()) + token.substr(last), jwks));
  idp.set_sign_with_stranger(true);
  EXPECT_FALSE(rs256_valid(id_token_from(idp, "n1"), jwks));
  EXPECT_FALSE(rs256_valid(token, Json::object()));
}

}  // namespace
}  // namespace quorvia::account
