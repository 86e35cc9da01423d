#pragma once
// JSON Web Tokens in compact JWS form (RFC 7515, 7519): reading the three parts, checking an RS256
// signature against a JSON Web Key Set, and reading the claims. What the claims must say (issuer,
// audience, times) is the caller's business. Pure functions; any thread may call them.
//
//   auto jws = jwt::parse(token);
//   if (!jws || !jwt::verify_rs256(*jws, jwks)) return refused();
//   auto claims = jwt::claims(*jws);   // the payload, when it is a JSON object
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json.hpp"

namespace quorvia::jwt {

struct Jws {
  Json header;                // the protected header, a JSON object
  std::string payload;        // the payload's bytes
  std::string signing_input;  // the first two parts as they were sent: what the signature covers
  std::string signature;      // the signature's bytes
};

// The parts of "header.payload.signature": exactly three base64url parts, the header a JSON object.
// Nothing for anything else.
[[nodiscard]] std::optional<Jws> parse(std::string_view token);

// The payload as a claims set, when it is a JSON object.
[[nodiscard]] std::optional<Json> claims(const Jws& jws);

// True when the header's "alg" is "RS256" (so "none" and every other algorithm are refused) and the
// signature verifies with an RSA key of `jwks` ({"keys": [...]}): the one whose "kid" equals the header's
// "kid" when the header names one, else any RSA key of the set.
[[nodiscard]] bool verify_rs256(const Jws& jws, const Json& jwks);

// True when `signature` is an RSASSA-PKCS1-v1_5 SHA-256 signature of `input` under the RSA public key of
// `modulus` and `exponent` (big-endian unsigned bytes).
[[nodiscard]] bool rsa_sha256_verifies(std::string_view modulus, std::string_view exponent, std::string_view input,
                                       std::string_view signature);

}  // namespace quorvia::jwt
