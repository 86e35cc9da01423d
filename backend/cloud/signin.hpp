#pragma once
// The browser sign-in. This header holds the pieces that need no network: random texts, the PKCE pair, the
// ID token's checks (RS256 signature against the provider's JWKS, then issuer, audience, nonce and expiry)
// and the page the browser is shown. The flow itself (`Account::start_sign_in`, the one-shot loopback
// listener, the code exchange) is declared in account.hpp and lives in signin.cpp.
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json_fwd.hpp"

namespace quorvia::account {

// `bytes` cryptographically random bytes as unpadded base64url.
[[nodiscard]] std::string token_urlsafe(std::size_t bytes);

struct Pkce {
  std::string verifier;   // 64 random bytes, unpadded base64url (86 characters)
  std::string challenge;  // unpadded base64url of the verifier's SHA-256 (43 characters)
};
[[nodiscard]] Pkce pkce();
// The S256 challenge of `verifier`.
[[nodiscard]] std::string pkce_challenge(std::string_view verifier);

// Unpadded base64url (trailing '=' removed first); nothing when it does not decode.
[[nodiscard]] std::optional<std::string> b64url_decode(std::string_view text);

// Whether `token` (header.claims.signature, see `jwt::parse`) carries an RS256 signature made by a key of
// `jwks` (by "kid" when the header names one, else any RSA key).
[[nodiscard]] bool rs256_valid(std::string_view token, const Json& jwks);

// The token's claims when its "iss" (trailing '/' removed) is `issuer`, its "aud" holds `client_id`, its
// "nonce" is `nonce`, its "exp" is not older than `now` - 60 s and its "sub" is a non-empty text. The
// signature is checked separately (`rs256_valid`).
[[nodiscard]] std::optional<Json> id_claims(std::string_view token, std::string_view issuer, std::string_view client_id,
                                            std::string_view nonce, double now);

// The HTML page the browser is shown after the callback: "You're signed in to Quorvia" or "Sign-in didn't
// finish".
[[nodiscard]] std::string page(bool success);

}  // namespace quorvia::account
