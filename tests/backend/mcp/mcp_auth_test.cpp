/*
 * Tests the check of MCP bearer tokens in three layers: reading the header and the keys, verifying
 * a token against a fixed Provider, and the full check that fetches and caches the sign-in
 * service's keys from a fake cloud. Two clocks are kept apart. Claims are judged against the
 * constant kNow, while the age of the cached key set follows a steady clock that advance moves, so
 * ageing the cache by hours does not expire a token. Fetches are counted from the requests the
 * fake cloud recorded.
 */
#include "backend/mcp/mcp_auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/net/http.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/signing_key.hpp"

namespace quorvia::mcp_auth {
namespace {

using std::chrono::seconds;
using testing::SigningKey;

// A fixed time in Unix seconds. Claims are written relative to it, so results do not depend on
// when the tests run.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kResource = "http://127.0.0.1:8790/mcp";

TEST(McpAuthBearer, TakesTheTokenAfterTheFirstSpace) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> want;
  };
  // The scheme is matched without regard to case and spaces around the token are dropped. A tab
  // does not separate the two, and a header with nothing after the scheme counts as having no
  // token.
  const Case cases[] = {
      {"Bearer abc.def", "abc.def"}, {"bearer abc", "abc"},         {"  BEARER   abc  ", "abc"},
      {"Bearer\tabc", std::nullopt}, {"Bearer ", std::nullopt},     {"Bearer", std::nullopt},
      {"Basic abc", std::nullopt},   {"Bearerx abc", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    EXPECT_EQ(bearer(c.value), c.want);
  }
}

TEST(McpAuthKeys, KeepsOnlyUsableRsaKeys) {
  SigningKey key("k1");
  const Json good = key.jwk();
  // The result is an optional pair of key id and key, the form in which the fixture below inserts
  // it into a provider's keys.
  EXPECT_EQ(rsa_key(good)->first, "k1");
  Json ec = good;
  ec["kty"] = "EC";
  Json padded = good;
  padded["e"] = padded["e"].get<std::string>() + "=";
  Json no_kid = good;
  no_kid.erase("kid");
  Json numeric_n = good;
  numeric_n["n"] = 5;
  // These differ from the good key in one field each, so a refusal can be traced to that field: a
  // type other than RSA, base64 padding, a missing id, and a number where text belongs.
  for (const Json& bad : {ec, padded, no_kid, numeric_n}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(rsa_key(bad));
  }
}

class McpAuthVerify : public ::testing::Test {
 protected:
  // Made at first use and then shared by the tests of this fixture, since generating an RSA key is
  // slow.
  static SigningKey& k1() {
    static SigningKey key("k1");
    return key;
  }

  McpAuthVerify() {
    // Ends in a slash while the claims' issuer does not, so each accepted token also shows that
    // trailing slashes are ignored in the comparison.
    provider_.issuer = "https://id.example.com/";
    provider_.keys.insert(*rsa_key(k1().jwk()));
  }

  // A set of claims that passes, with 300 s left to run. Cases change one claim at a time, so that
  // the claim they change decides the result.
  static Json claims() {
    return {{"iss", "https://id.example.com"},
            {"aud", kResource},
            {"exp", kNow + 300},
            {"nbf", kNow - 10},
            {"sub", "person-1"}};
  }
  static Json header(std::string_view alg = "RS256") { return {{"alg", alg}, {"kid", "k1"}}; }

  std::optional<std::string> run(std::string_view token) const {
    return verify(token, provider_, kResource, "person-1", static_cast<double>(kNow));
  }

  Provider provider_;
};

TEST_F(McpAuthVerify, AcceptsAGoodTokenAndNamesTheFirstCheckThatFails) {
  const std::string good = k1().jwt(header(), claims());
  const auto first_dot = good.find('.');
  const auto second_dot = good.find('.', first_dot + 1);
  // Returns the good claims with one changed. A null value removes the claim, which is how the
  // "missing" cases are made.
  auto with = [](std::string key, Json value) {
    Json c = claims();
    if (value.is_null()) {
      c.erase(key);
    } else {
      c[key] = std::move(value);
    }
    return c;
  };
  Json no_kid = header();
  no_kid.erase("kid");
  Json other_kid = header();
  other_kid["kid"] = "k2";
  // Another key under the same id: the lookup finds k1, and the failure then has to come from the
  // signature.
  SigningKey stranger("k1");
  // Breaks two claims at once, to show that expiry is reported ahead of the wrong account.
  Json expired_other = with("sub", "person-2");
  expired_other["exp"] = kNow - 100;
  // The payload of another token under the first token's header and signature.
  const std::string other_payload = k1().jwt(header(), with("sub", "person-2"));
  // Joins the good header to the other token's payload and signature. The signature is replaced in
  // the next step.
  const std::string spliced =
      good.substr(0, first_dot + 1) + other_payload.substr(other_payload.find('.') + 1, std::string::npos);
  // Cuts the signature off at the last dot and appends the good one, whose substring starts with
  // its dot, so the result has three parts again.
  const std::string swapped_signature =
      spliced.substr(0, spliced.rfind('.')) + good.substr(second_dot);  // payload of person-2, signature of person-1

  struct Case {
    std::string name;
    std::string token;
    std::optional<std::string_view> want;
  };
  // The order of checks shows where two faults meet: PS256 with an unknown kid is reported as the
  // wrong algorithm, not the unknown key. Times have about a minute of leeway. A token 30 s or
  // 59.5 s past its exp still passes and one 61 s past fails, and nbf works the same way ahead of
  // time. A missing or textual exp counts as expired, while a textual nbf is skipped.
  const Case cases[] = {
      {"good", good, std::nullopt},
      {"two parts", good.substr(0, second_dot), kNotJwt},
      {"four parts", good + ".x", kNotJwt},
      {"header not base64url", "%%%" + good.substr(first_dot), kNotJwt},
      {"padded header", testing::b64url(header().dump()) + "=" + good.substr(first_dot), kNotJwt},
      {"header not JSON", testing::b64url("{nope") + good.substr(first_dot), kNotJwt},
      {"HS256", k1().jwt(header("HS256"), claims()), kNotRs256},
      {"PS256 with an unknown kid", k1().jwt({{"alg", "PS256"}, {"kid", "zz"}}, claims()), kNotRs256},
      {"no kid", k1().jwt(no_kid, claims()), kUnknownKey},
      {"kid not in the set", k1().jwt(other_kid, claims()), kUnknownKey},
      {"payload swapped", swapped_signature, kBadSignature},
      {"another key", stranger.jwt(header(), claims()), kBadSignature},
      {"signature not base64url", good.substr(0, second_dot) + ".***", kBadSignature},
      {"issuer without slash matches", k1().jwt(header(), with("iss", "https://id.example.com///")), std::nullopt},
      {"another issuer", k1().jwt(header(), with("iss", "https://evil.example.com")), kOtherIssuer},
      {"issuer missing", k1().jwt(header(), with("iss", nullptr)), kOtherIssuer},
      {"aud array", k1().jwt(header(), with("aud", Json::array({"x", 5, kResource}))), std::nullopt},
      {"aud number", k1().jwt(header(), with("aud", 5)), kOtherAudience},
      {"aud another address", k1().jwt(header(), with("aud", "http://127.0.0.1:1/mcp")), kOtherAudience},
      {"exp 30 s past", k1().jwt(header(), with("exp", kNow - 30)), std::nullopt},
      {"exp 61 s past", k1().jwt(header(), with("exp", kNow - 61)), kExpired},
      {"exp fractional", k1().jwt(header(), with("exp", static_cast<double>(kNow) - 59.5)), std::nullopt},
      {"exp missing", k1().jwt(header(), with("exp", nullptr)), kExpired},
      {"exp text", k1().jwt(header(), with("exp", std::to_string(kNow + 300))), kExpired},
      {"nbf 30 s ahead", k1().jwt(header(), with("nbf", kNow + 30)), std::nullopt},
      {"nbf 61 s ahead", k1().jwt(header(), with("nbf", kNow + 61)), kNotYetValid},
      {"nbf text is ignored", k1().jwt(header(), with("nbf", "later")), std::nullopt},
      {"another person", k1().jwt(header(), with("sub", "person-2")), kOtherAccount},
      {"sub missing", k1().jwt(header(), with("sub", nullptr)), kOtherAccount},
      {"expired and another person", k1().jwt(header(), expired_other), kExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.token);
    if (c.want) {
      EXPECT_EQ(got, std::optional<std::string>(*c.want));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }

  // rsa_key accepts this 1024-bit key, so the size is judged in verify, where it is reported as a
  // bad signature.
  SigningKey small_key("k1", 1024);
  Provider small_provider = provider_;
  // Cleared first because the small key has the same id as the one already there.
  small_provider.keys.clear();
  small_provider.keys.insert(*rsa_key(small_key.jwk()));
  EXPECT_EQ(verify(small_key.jwt(header(), claims()), small_provider, kResource, "person-1", kNow), kBadSignature)
      << "moduli under 2048 bits are refused";
}

TEST_F(McpAuthVerify, TheMetadataAudienceServesBesideTheResource) {
  // The token below names this audience and not kResource, so it is accepted through the
  // metadata's audience alone.
  provider_.audience = "https://api.quorvia.example";
  Json c = claims();
  c["aud"] = "https://api.quorvia.example";
  EXPECT_EQ(run(k1().jwt(header(), c)), std::nullopt);
  provider_.audience = "";
  c["aud"] = "";
  EXPECT_EQ(run(k1().jwt(header(), c)), std::string(kOtherAudience)) << "an empty audience matches nothing";
}

// The check against the fake cloud's sign-in service, on a clock the test moves.
class McpAuthCheck : public ::testing::Test {
 protected:
  // The clock is read through this lambda whenever it is needed, so a later advance takes effect
  // without rebuilding auth_.
  McpAuthCheck() : auth_([this] { return start_ + seconds(offset_.load()); }) {}

  Json claims(std::string sub = "person-1") const {
    return {{"iss", cloud_.issuer()}, {"aud", kResource}, {"exp", kNow + 300}, {"sub", std::move(sub)}};
  }
  // A token of nullopt sends no header at all, and a subject of nullopt stands for nobody being
  // signed in.
  Checked check(std::optional<std::string> token, std::optional<std::string> subject = "person-1") {
    std::optional<std::string> header;
    if (token) header = "Bearer " + *token;
    return runtime::block_on(auth_.check(*client_, cloud_.url(), header, subject, std::string(kResource), kNow));
  }
  // Counts recorded requests with exactly this path. The default is the key set, the part that
  // gets fetched again.
  std::size_t fetches(std::string_view path = "/oidc/jwks") const {
    std::size_t n = 0;
    for (const auto& r : cloud_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  void advance(std::int64_t by) { offset_ += by; }

  testing::FakeCloud cloud_;
  std::shared_ptr<http::Client> client_ = *http::Client::create();
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Atomic because the test thread moves it while the check may read it on a runtime thread.
  std::atomic<std::int64_t> offset_{0};
  McpAuth auth_;
};

TEST_F(McpAuthCheck, SignedOutAndMissingTokensNeverReachTheCloud) {
  // The token is good, so the missing subject alone decides.
  EXPECT_EQ(check(cloud_.sign_token(claims()), std::nullopt).verdict, Verdict::signed_out);
  EXPECT_EQ(check(std::nullopt).verdict, Verdict::no_token);
  // Both answers are reached before a key is needed, so no request is made.
  EXPECT_EQ(cloud_.request_count(), 0U);
}

TEST_F(McpAuthCheck, KeepsTheKeySetAnHourAndRefetchesForUnknownKeysAtMostOnceAMinute) {
  // The first check walks the whole chain once: metadata for the issuer, discovery for the address
  // of the keys, then the keys.
  EXPECT_EQ(check(cloud_.sign_token(claims())).verdict, Verdict::accepted);
  EXPECT_EQ(fetches("/api/v1/metadata"), 1U);
  EXPECT_EQ(fetches("/oidc/.well-known/openid-configuration"), 1U);
  EXPECT_EQ(fetches(), 1U);

  // A key the cloud starts using: unknown until the set is a minute old.
  cloud_.add_signing_key("k2");
  const std::string rotated = cloud_.sign_token(claims(), "k2");
  // The set has just been fetched, so an unknown key id is refused from the cache three times
  // without another request.
  for (int i = 0; i < 3; ++i) {
    auto answer = check(rotated);
    EXPECT_EQ(answer.verdict, Verdict::refused);
    EXPECT_EQ(answer.message, kUnknownKey);
  }
  // At 59 s the set is still too young to be fetched again. One more second makes it 60, and the
  // next check fetches it and finds k2.
  advance(59);
  EXPECT_EQ(check(rotated).verdict, Verdict::refused);
  EXPECT_EQ(fetches(), 1U);
  advance(1);
  EXPECT_EQ(check(rotated).verdict, Verdict::accepted);
  EXPECT_EQ(fetches(), 2U);

  // A stream of foreign key ids costs one fetch a minute.
  const std::string foreign = cloud_.sign_token(claims(), "k9");
  // The set is a minute old again, so the first of the five checks fetches it. The other four find
  // it fresh, which takes the count from 2 to 3.
  advance(60);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(check(foreign).message, kUnknownKey);
  EXPECT_EQ(fetches(), 3U);

  // Known keys go on from the cache until it is an hour old.
  advance(3599);
  // The set is now 3599 s old and k2 is in it, so nothing is fetched. The next second completes
  // the hour and brings the fourth fetch, though the key is known.
  EXPECT_EQ(check(rotated).verdict, Verdict::accepted);
  EXPECT_EQ(fetches(), 3U);
  advance(1);
  EXPECT_EQ(check(rotated).verdict, Verdict::accepted);
  EXPECT_EQ(fetches(), 4U);
}

TEST_F(McpAuthCheck, AnOutageFailsOnlyWithoutAnEarlierKeySet) {
  cloud_.fail({.path_prefix = "/api/v1/metadata", .status = 503, .times = -1});
  EXPECT_EQ(check(cloud_.sign_token(claims())).verdict, Verdict::unreachable);
  cloud_.clear_faults();

  // The clock has not moved since the failure, so a failed first fetch does not hold back the next
  // attempt.
  EXPECT_EQ(check(cloud_.sign_token(claims())).verdict, Verdict::accepted);
  // Past the hour, so the next check has to try a fetch, which the dropped connections under /oidc
  // then defeat.
  advance(4000);
  cloud_.fail({.path_prefix = "/oidc", .drop = true, .times = -1});
  const auto before = cloud_.request_count();
  EXPECT_EQ(check(cloud_.sign_token(claims())).verdict, Verdict::accepted) << "the stale key set still serves";
  EXPECT_EQ(check(cloud_.sign_token(claims())).verdict, Verdict::accepted);
  // Metadata still answers and discovery is dropped, so a check makes at least two requests, and
  // two checks make at least four.
  EXPECT_GE(cloud_.request_count(), before + 4) << "a failed fetch does not renew the entry, so each call tries";
}

TEST_F(McpAuthCheck, RefusesASignInServiceTheMetadataDoesNotName) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
  };
  // The first two leave no issuer to ask, the third names one with no discovery document, and the
  // fourth leads to a document that names a different issuer.
  const Case cases[] = {
      {"no auth", [](Json& m) { m.erase("auth"); }},
      {"empty issuer", [](Json& m) { m["auth"]["issuer"] = ""; }},
      {"issuer not served", [&](Json& m) { m["auth"]["issuer"] = cloud_.url() + "/elsewhere"; }},
      {"discovery names another issuer", [&](Json& m) { m["auth"]["issuer"] = cloud_.url() + "/other"; }},
  };
  // Serves a well-formed discovery document under /other that names the real issuer, so the
  // mismatch of issuers is its one fault.
  cloud_.route(
      "GET", "/other/.well-known/openid-configuration",
      [this](const testing::CloudRequest&) {
        return testing::CloudAnswer::json(200, {{"issuer", cloud_.issuer()}, {"jwks_uri", cloud_.issuer() + "/jwks"}});
      },
      /*signed_in=*/false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so that no key set cached by an earlier one can answer.
    McpAuth fresh;
    cloud_.with([&](testing::CloudData& data) {
      // Restores the good entry before the case changes it, as the metadata is shared by the
      // cases.
      data.metadata["auth"] = {{"issuer", cloud_.issuer()}};
      c.change(data.metadata);
    });
    auto answer = runtime::block_on(fresh.check(*client_, cloud_.url(), "Bearer " + cloud_.sign_token(claims()),
                                                "person-1", std::string(kResource), kNow));
    EXPECT_EQ(answer.verdict, Verdict::unreachable);
  }
}

TEST_F(McpAuthCheck, ConcurrentChecksShareOneFetch) {
  // The delay keeps the first fetch open long enough for the other three checks to start while it
  // is still running.
  cloud_.fail({.path_prefix = "/api/v1/metadata", .delay = std::chrono::milliseconds(200)});
  const std::string token = "Bearer " + cloud_.sign_token(claims());
  std::vector<std::future<Checked>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(asio::co_spawn(
        runtime::io(), auth_.check(*client_, cloud_.url(), token, "person-1", std::string(kResource), kNow),
        asio::use_future));
  }
  for (auto& a : answers) EXPECT_EQ(a.get().verdict, Verdict::accepted);
  // One request for four checks: the later ones waited for the first one's result.
  EXPECT_EQ(fetches("/api/v1/metadata"), 1U);
  EXPECT_EQ(fetches(), 1U);
}

TEST_F(McpAuthCheck, UsesTheAudienceOfTheMetadata) {
  cloud_.with([](testing::CloudData& data) { data.metadata["auth"]["audience"] = "https://api.example.com"; });
  Json c = claims();
  // Leaves out kResource, so the audience learned from the metadata is what lets the token pass.
  c["aud"] = Json::array({"https://api.example.com"});
  EXPECT_EQ(check(cloud_.sign_token(c)).verdict, Verdict::accepted);
  // The extra slash after the cloud's address must make no difference.
  auto provider = runtime::block_on(auth_.provider(*client_, cloud_.url() + "/", std::nullopt));
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->issuer, cloud_.issuer());
  EXPECT_EQ(provider->audience, "https://api.example.com");
}

}  // namespace
}  // namespace quorvia::mcp_auth
