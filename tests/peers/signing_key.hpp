#pragma once
// An RSA key pair that signs JSON Web Tokens the way an OpenID Connect provider does (RS256), and its
// public half as a JSON Web Key. Made fresh for each object; any thread may use it.
//
//   testing::SigningKey key("k1");
//   Json jwks = {{"keys", Json::array({key.jwk()})}};
//   std::string token = key.jwt({{"alg", "RS256"}, {"kid", "k1"}}, {{"sub", "person-1"}});
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "backend/common/json.hpp"

namespace quorvia::testing {

class SigningKey {
 public:
  explicit SigningKey(std::string kid, std::size_t bits = 2048);
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  [[nodiscard]] const std::string& kid() const { return kid_; }
  // {"kty": "RSA", "use": "sig", "alg": "RS256", "kid", "n", "e"}.
  [[nodiscard]] Json jwk() const;
  // The RSASSA-PKCS1-v1_5 SHA-256 signature of `input`.
  [[nodiscard]] std::string sign(std::string_view input) const;
  // base64url(header) "." base64url(claims) "." base64url(signature), the JSON written compactly.
  [[nodiscard]] std::string jwt(const Json& header, const Json& claims) const;

 private:
  struct Pkey;
  std::string kid_;
  std::unique_ptr<Pkey> key_;
};

// Unpadded base64url of `bytes`.
[[nodiscard]] std::string b64url(std::string_view bytes);

}  // namespace quorvia::testing
