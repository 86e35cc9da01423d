/*
 * Splits a compact token into its parts, then checks its RS256 signature against the RSA keys of a
 * key set through OpenSSL 3's parameter-based key API. `parse` yields a `Jws` that owns its data;
 * `verify_rs256` picks candidate keys and hands each one's decoded modulus and exponent to
 * `rsa_sha256_verifies`, which builds a key and verifies with it. Bad input and OpenSSL failures
 * come back as an empty optional or false. No state is shared between calls.
 */
#include "backend/crypto/jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <memory>

#include "backend/common/base64.hpp"
#include "backend/common/json.hpp"

namespace quorvia::jwt {
namespace {

// These stateless deleters let unique_ptr release OpenSSL objects on each return path, so the
// early exits below need no cleanup of their own.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};

// The RSA public key of modulus `n` and exponent `e` (big-endian bytes).
std::unique_ptr<EVP_PKEY, PkeyFree> rsa_key(std::string_view n, std::string_view e) {
  std::unique_ptr<BIGNUM, BnFree> bn_n{
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr)};
  std::unique_ptr<BIGNUM, BnFree> bn_e{
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr)};
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld{OSSL_PARAM_BLD_new()};
  // The null checks come first so that the pushes get real pointers. The builder keeps references
  // to the numbers, so `bn_n` and `bn_e` must live until `OSSL_PARAM_BLD_to_param` has run.
  if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params{OSSL_PARAM_BLD_to_param(bld.get())};
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx{EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)};
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    // `raw` may still be null here, which `EVP_PKEY_free` accepts.
    EVP_PKEY_free(raw);
    return nullptr;
  }
  return std::unique_ptr<EVP_PKEY, PkeyFree>{raw};
}

// RSASSA-PKCS1-v1_5 with SHA-256.
bool verify(EVP_PKEY* key, std::string_view input, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, MdFree> md{EVP_MD_CTX_new()};
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  // OpenSSL answers 1 for a match, 0 for a mismatch and possibly a negative value for an error, so
  // a plain truth test would take an error for a match.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

std::optional<Json> object_of(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Jws> parse(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  // A third dot is refused. For "aa.bb.cc", `first` is 2 and `second` is 5: the payload is the 2
  // characters from 3, and the signing input is "aa.bb".
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto header_bytes = base64::decode_url(token.substr(0, first));
  auto payload = base64::decode_url(token.substr(first + 1, second - first - 1));
  auto signature = base64::decode_url(token.substr(second + 1));
  if (!header_bytes || !payload || !signature) return std::nullopt;
  auto header = object_of(*header_bytes);
  if (!header) return std::nullopt;
  return Jws{std::move(*header), std::move(*payload), std::string(token.substr(0, second)), std::move(*signature)};
}

// Does not look at the signature; callers run `verify_rs256` first.
std::optional<Json> claims(const Jws& jws) { return object_of(jws.payload); }

bool verify_rs256(const Jws& jws, const Json& jwks) {
  const Json* alg = json::find(jws.header, "alg");
  if (alg == nullptr || *alg != "RS256") return false;
  const Json* keys = json::find(jwks, "keys");
  if (keys == nullptr || !keys->is_array()) return false;
  const Json& kid = json::member_or_null(jws.header, "kid");
  for (const auto& key : *keys) {
    if (!key.is_object() || json::member_or_null(key, "kty") != "RSA") continue;
    // When the header names a string "kid", a key whose own differs is passed over.
    if (kid.is_string() && json::member_or_null(key, "kid") != kid) continue;
    const auto n_text = json::string_at(key, "n");
    const auto e_text = json::string_at(key, "e");
    // An unusable key is skipped, so later keys still get their turn.
    if (!n_text || !e_text) continue;
    auto n = base64::decode_url(*n_text);
    auto e = base64::decode_url(*e_text);
    if (!n || !e) continue;
    if (rsa_sha256_verifies(*n, *e, jws.signing_input, jws.signature)) return true;
  }
  return false;
}

bool rsa_sha256_verifies(std::string_view modulus, std::string_view exponent, std::string_view input,
                         std::string_view signature) {
  auto pkey = rsa_key(modulus, exponent);
  // A key that could not be built counts as a failed verification.
  return pkey && verify(pkey.get(), input, signature);
}

}  // namespace quorvia::jwt
