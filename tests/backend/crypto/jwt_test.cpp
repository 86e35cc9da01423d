/*
 * Builds signed tokens with OpenSSL and checks how they are parsed and verified as RS256 against a
 * key set. Three RSA pairs are generated once for the suite: two are published by jwks(), and the
 * third is left out so that a sound signature by an unlisted key can be tried. token() joins the
 * output of b64() and sign() into the three-part form, parse() takes it apart again, and
 * verify_rs256() judges the parsed result. A malformed token has to fail in parse(), while a
 * well-formed one with the wrong key, claims or algorithm has to parse first and be refused by
 * verification.
 */
#include "backend/crypto/jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "backend/common/base64.hpp"
#include "backend/common/json.hpp"

namespace quorvia::jwt {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr rsa_key() {
  // The key size travels through a C ellipsis and is read there as a size_t, so the cast is
  // needed: a plain int would be passed with the wrong width.
  PkeyPtr key{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))};
  if (!key) throw std::runtime_error("RSA key generation failed");
  return key;
}

std::string b64(std::string_view bytes) { return base64::encode_url(bytes); }

// Gives a number of the key as big-endian bytes without leading zeros, the form a JWK encodes. An
// exponent of 65537, for instance, becomes the three bytes 01 00 01.
std::string bn_param(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which leaves this function to free it.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("no key parameter");
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return bytes;
}

Json jwk(EVP_PKEY* key, std::string_view kid) {
  return Json{{"kty", "RSA"},
              {"kid", kid},
              {"use", "sig"},
              {"n", b64(bn_param(key, OSSL_PKEY_PARAM_RSA_N))},
              {"e", b64(bn_param(key, OSSL_PKEY_PARAM_RSA_E))}};
}

// Signs in two passes: a null output buffer asks for the size, then the second call writes. The
// size from the first pass is an upper bound, hence the resize to what was really written; a
// 2048-bit key gives 256 bytes.
std::string sign(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, data, input.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  std::string signature(size, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, data, input.size());
  signature.resize(size);
  return signature;
}

// header.payload.signature, the signature made by `key` over the first two parts.
std::string token(const Json& header, std::string_view payload, EVP_PKEY* key) {
  const std::string input = b64(header.dump()) + "." + b64(payload);
  return input + "." + b64(sign(key, input));
}

class Jwt : public ::testing::Test {
 protected:
  // The keys are shared by the tests of the suite because generating RSA keys is slow. release()
  // hands them to raw static pointers, so TearDownTestSuite has to free them.
  static void SetUpTestSuite() {
    first_ = rsa_key().release();
    second_ = rsa_key().release();
    stranger_ = rsa_key().release();
  }
  static void TearDownTestSuite() {
    for (EVP_PKEY* key : {first_, second_, stranger_}) EVP_PKEY_free(key);
  }
  // The EC entry comes first and shares the kid "k1" with first_, so a lookup that stopped at the
  // first matching kid without looking at kty would miss the RSA key.
  static Json jwks() {
    return Json{{"keys", Json::array({Json{{"kty", "EC"}, {"kid", "k1"}}, jwk(first_, "k1"), jwk(second_, "k2")})}};
  }

  static inline EVP_PKEY* first_ = nullptr;
  static inline EVP_PKEY* second_ = nullptr;
  static inline EVP_PKEY* stranger_ = nullptr;
};

TEST_F(Jwt, ParseTakesThreePartsWithAnObjectHeader) {
  const std::string head = b64(R"({"alg":"RS256"})");
  const std::string body = b64(R"({"sub":"p"})");
  auto jws = parse(head + "." + body + "." + b64("sig"));
  ASSERT_TRUE(jws.has_value());
  EXPECT_EQ(jws->header, Json({{"alg", "RS256"}}));
  EXPECT_EQ(jws->payload, R"({"sub":"p"})");
  EXPECT_EQ(jws->signing_input, head + "." + body);
  EXPECT_EQ(jws->signature, "sig");
  EXPECT_EQ(claims(*jws), Json({{"sub", "p"}}));

  struct Case {
    std::string_view name;
    std::string token;
  };
  // Each row breaks one thing. The "+" belongs to the standard base64 alphabet and not to the URL
  // one, and the lone "a" carries six bits, too few for a byte.
  const Case kBad[] = {
      {"two parts", head + "." + body},
      {"four parts", head + "." + body + "." + b64("sig") + "." + b64("x")},
      {"header not JSON", b64("alg") + "." + body + "." + b64("sig")},
      {"header an array", b64("[1]") + "." + body + "." + b64("sig")},
      {"standard base64 signature", head + "." + body + ".a+b"},
      {"a payload that does not decode", head + ".a." + b64("sig")},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse(c.token).has_value());
  }
  // A payload that is no JSON object parses, but has no claims.
  EXPECT_FALSE(claims(parse(head + "." + b64("[1]") + "." + b64("sig")).value()).has_value());
}

TEST_F(Jwt, VerifiesRs256ByKeyId) {
  const std::string payload = R"({"iss":"https://idp.example","sub":"person-1"})";
  const std::string good = token({{"alg", "RS256"}, {"kid", "k1"}}, payload, first_);
  // Keeps the header and the signature of the good token and swaps the part between the dots.
  // substr(last) starts at the last dot, so no separator is added there.
  const std::string forged = [&] {
    const auto last = good.rfind('.');
    const auto first = good.find('.');
    return good.substr(0, first) + "." + b64(R"({"iss":"https://idp.example","sub":"someone-else"})") +
           good.substr(last);
  }();
  struct Case {
    std::string_view name;
    std::string token;
    bool valid;
  };
  // The row without a kid is signed by second_, so it passes only if verification goes on past the
  // first RSA key. The rows with another alg carry a real RS256 signature, which shows that the
  // header's alg alone is enough for a refusal.
  const Case kCases[] = {
      {"signed by the named key", good, true},
      {"no kid: any key of the set", token({{"alg", "RS256"}}, payload, second_), true},
      {"claims changed under the signature", forged, false},
      {"signed by the other key of the set", token({{"alg", "RS256"}, {"kid", "k1"}}, payload, second_), false},
      {"a key the set does not hold", token({{"alg", "RS256"}}, payload, stranger_), false},
      {"unknown kid", token({{"alg", "RS256"}, {"kid", "k9"}}, payload, first_), false},
      {"alg none, no signature", b64(R"({"alg":"none"})") + "." + b64(payload) + ".", false},
      {"alg none over a good signature", token({{"alg", "none"}, {"kid", "k1"}}, payload, first_), false},
      {"no alg", token({{"kid", "k1"}}, payload, first_), false},
      {"another algorithm", token({{"alg", "RS512"}, {"kid", "k1"}}, payload, first_), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto jws = parse(c.token);
    // Parsing has to succeed even for the token with an empty signature, so that a false below
    // comes from verification.
    ASSERT_TRUE(jws.has_value());
    EXPECT_EQ(verify_rs256(*jws, jwks()), c.valid);
  }
  // A key set that is not one verifies nothing.
  const auto jws = parse(good).value();
  EXPECT_FALSE(verify_rs256(jws, Json::object()));
  EXPECT_FALSE(verify_rs256(jws, Json{{"keys", Json::object()}}));
  // This entry has the kid the token names but a numeric n and no e. It has to be passed over
  // without an exception, which would fail the test.
  EXPECT_FALSE(verify_rs256(jws, Json{{"keys", Json::array({Json{{"kty", "RSA"}, {"kid", "k1"}, {"n", 7}}})}}));
}

}  // namespace
}  // namespace quorvia::jwt
