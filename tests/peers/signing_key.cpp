#include "tests/peers/signing_key.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "backend/common/base64.hpp"

namespace quorvia::testing {
namespace {

std::string bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return bytes;
}

}  // namespace

struct SigningKey::Pkey {
  EVP_PKEY* key = nullptr;
  ~Pkey() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey(std::string kid, std::size_t bits) : kid_(std::move(kid)), key_(std::make_unique<Pkey>()) {
  key_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits);
  if (key_->key == nullptr) throw std::runtime_error("RSA key generation failed");
}

SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

Json SigningKey::jwk() const {
  return {{"kty", "RSA"},
          {"use", "sig"},
          {"alg", "RS256"},
          {"kid", kid_},
          {"n", b64url(bn_param(key_->key, "n"))},
          {"e", b64url(bn_param(key_->key, "e"))}};
}

std::string SigningKey::sign(std::string_view input) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t size = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->key);
  EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(size, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(size);
  return sig;
}

std::string SigningKey::jwt(const Json& header, const Json& claims) const {
  const std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
  return input + "." + b64url(sign(input));
}

std::string b64url(std::string_view bytes) { return base64::encode_url(bytes); }

}  // namespace quorvia::testing
