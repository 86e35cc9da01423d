#pragma once
// A real OpenID Connect provider for the sign-in test: the npm package in tests/peers/oidc, run with node
// on a loopback port for as long as this object lives. Its login and consent steps are answered over HTTP
// (see tests/peers/oidc/provider.mjs); the client is "quorvia-desktop", public, with PKCE.
//
//   auto provider = testing::OidcProvider::start();   // fails when node or `npm ci` is missing
//   ... metadata {"auth": {"issuer": provider->issuer(), "client_id": testing::OidcProvider::kClientId}} ...
#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quorvia::testing {

class OidcProvider {
 public:
  static constexpr std::string_view kClientId = "quorvia-desktop";

  // Starts the provider and waits (at most 30 s) until it listens. The error says what is missing.
  [[nodiscard]] static std::expected<std::unique_ptr<OidcProvider>, std::string> start();
  ~OidcProvider();  // stops the process and waits for it
  OidcProvider(const OidcProvider&) = delete;
  OidcProvider& operator=(const OidcProvider&) = delete;

  [[nodiscard]] const std::string& issuer() const { return issuer_; }  // "http://127.0.0.1:<port>"

 private:
  OidcProvider(pid_t pid, std::string issuer) : pid_(pid), issuer_(std::move(issuer)) {}
  pid_t pid_;
  std::string issuer_;
};

}  // namespace quorvia::testing
