/*
 * Makes the random values a sign-in starts with and checks the ID token it ends with. The PKCE
 * pair comes from token_urlsafe, whose text is hashed and encoded again for the challenge. A token
 * is judged in two independent halves: rs256_valid looks for a key in the JWKS that verifies the
 * signature, and id_claims checks issuer, audience, nonce, expiry and subject before it returns
 * the claims. Neither half calls the other, so a caller needs both answers. Both split the token
 * at its dots and decode the parts with b64url_decode, where malformed text gives nothing.
 */
#include "backend/signin.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "backend/json.hpp"

namespace quorvia::account {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Unpadded base64url. Bits collect at the low end of `acc` and leave six at a time; older bits
// shifted out at the top have been written already. The byte 0xFF gives "_" for its first six
// bits, and the two left over are filled up with zeros to 48, "w".
std::string b64url(std::string_view bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

std::string sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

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

// Builds a public key from the big-endian modulus and exponent of a JWK; null when OpenSSL refuses
// a step. The builder only refers to the two numbers until OSSL_PARAM_BLD_to_param copies them, so
// they must outlive that call.
std::unique_ptr<EVP_PKEY, PkeyFree> rsa_key(std::string_view n, std::string_view e) {
  std::unique_ptr<BIGNUM, BnFree> bn_n{BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr)};
  std::unique_ptr<BIGNUM, BnFree> bn_e{BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr)};
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld{OSSL_PARAM_BLD_new()};
  if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params{OSSL_PARAM_BLD_to_param(bld.get())};
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx{EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)};
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    EVP_PKEY_free(raw);
    return nullptr;
  }
  return std::unique_ptr<EVP_PKEY, PkeyFree>{raw};
}

// RSA with OpenSSL's default PKCS#1 v1.5 padding and SHA-256, which is what RS256 means.
bool verify(EVP_PKEY* key, std::string_view input, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, MdFree> md{EVP_MD_CTX_new()};
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  // EVP_DigestVerify gives 0 for a mismatch and may give a negative number for an error, so only 1
  // counts as a match.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

std::string trimmed_issuer(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// The text is longer than `bytes`: each three bytes become four characters, so 64 bytes give 86.
std::string token_urlsafe(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // No usable randomness means no safe sign-in; this is not input, so it is not an error value.
    std::abort();
  }
  return b64url(raw);
}

// The S256 method: the hash is taken over the verifier's text, not over the random bytes behind
// it. Its 32 bytes encode to 43 characters.
std::string pkce_challenge(std::string_view verifier) { return b64url(sha256(verifier)); }

Pkce pkce() {
  Pkce out;
  // The 86 characters this gives lie within the 43 to 128 that PKCE allows a verifier.
  out.verifier = token_urlsafe(64);
  out.challenge = pkce_challenge(out.verifier);
  return out;
}

std::optional<std::string> b64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character left after groups of four carries six bits, too few for a byte, so no encoder
  // ends that way.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Up to four bits may be left in `acc`; they are the encoder's filling and are dropped. "QQ"
  // holds twelve bits: eight make "A", four go.
  return out;
}

std::optional<Json> b64_json(std::string_view part) {
  auto bytes = b64url_decode(part);
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

bool rs256_valid(std::string_view token, const Json& jwks) {
  const auto first = token.find('.');
  const auto last = token.rfind('.');
  // Equal positions mean a single dot, so there is no separate signature part.
  if (first == std::string_view::npos || first == last) return false;
  auto header = b64_json(token.substr(0, first));
  auto signature = b64url_decode(token.substr(last + 1));
  // The algorithm is fixed here, so the token's header cannot choose another one.
  if (!header || !signature || !header->contains("alg") || (*header)["alg"] != "RS256") return false;
  if (!jwks.is_object() || !jwks.contains("keys") || !jwks["keys"].is_array()) return false;
  const Json kid = header->value("kid", Json());
  for (const auto& key : jwks["keys"]) {
    if (!key.is_object() || key.value("kty", Json()) != "RSA") continue;
    // A token that names a key is tried only against keys of that id; one without a string "kid"
    // is tried against each usable RSA key.
    if (kid.is_string() && key.value("kid", Json()) != kid) continue;
    if (!key.value("n", Json()).is_string() || !key.value("e", Json()).is_string()) continue;
    auto n = b64url_decode(key["n"].get<std::string>());
    auto e = b64url_decode(key["e"].get<std::string>());
    if (!n || !e) continue;
    auto pkey = rsa_key(*n, *e);
    // The signature covers the header and payload as they were encoded, dot included, so the raw
    // text is hashed and not the decoded JSON.
    if (pkey && verify(pkey.get(), token.substr(0, last), *signature)) return true;
  }
  return false;
}

std::optional<Json> id_claims(std::string_view token, std::string_view issuer, std::string_view client_id,
                              std::string_view nonce, double now) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  // Header and signature are decoded only to see that they are well formed; their content plays no
  // part here.
  if (!b64_json(token.substr(0, first)) || !b64url_decode(token.substr(second + 1))) return std::nullopt;
  auto claims = b64_json(token.substr(first + 1, second - first - 1));
  if (!claims) return std::nullopt;
  const Json& c = *claims;

  std::string iss;
  if (c.contains("iss")) iss = c["iss"].is_string() ? c["iss"].get<std::string>() : c["iss"].dump();
  // Only the token's side loses its trailing slashes, so `issuer` has to come without one.
  if (trimmed_issuer(std::move(iss)) != issuer) return std::nullopt;

  bool audience = false;
  if (c.contains("aud")) {
    const Json& aud = c["aud"];
    if (aud.is_array()) {
      // A token may name several audiences; one equal to `client_id` is enough.
      for (const auto& a : aud) audience = audience || (a.is_string() && a.get<std::string>() == client_id);
    } else {
      audience = aud.is_string() && aud.get<std::string>() == client_id;
    }
  }
  if (!audience) return std::nullopt;
  if (!c.contains("nonce") || !c["nonce"].is_string() || c["nonce"].get<std::string>() != nonce) return std::nullopt;
  // Sixty seconds of slack for clocks that differ: with "exp" at 1000 the token passes while `now`
  // is at most 1060. Both are in seconds.
  if (!c.contains("exp") || !c["exp"].is_number() || c["exp"].get<double>() < now - 60) return std::nullopt;
  if (!c.contains("sub") || !c["sub"].is_string() || c["sub"].get<std::string>().empty()) return std::nullopt;
  return claims;
}

}  // namespace quorvia::account
