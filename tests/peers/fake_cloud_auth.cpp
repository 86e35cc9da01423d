// The cloud's sign-in service as the local MCP server's token check sees it: the metadata's "auth" issuer
// (url() + "/oidc") answers its discovery document and its key set without a token:
//   GET /oidc/.well-known/openid-configuration   {"issuer", "jwks_uri"}
//   GET /oidc/jwks                                {"keys": [...]}: the public halves of the signing keys
// The first key, "k1", is made on first use; tests add more with `add_signing_key` and sign access tokens
// with `sign_token`.
#include <vector>

#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/signing_key.hpp"

namespace quorvia::testing {
namespace {

constexpr std::string_view kAuthArea = "auth";

using Keys = std::vector<std::shared_ptr<SigningKey>>;

Keys& keys_of(CloudData& data) {
  Keys& keys = data.kept<Keys>(kAuthArea);
  if (keys.empty()) keys.push_back(std::make_shared<SigningKey>("k1"));
  return keys;
}

}  // namespace

namespace fake_cloud {

void install_auth(FakeCloud& cloud) {
  cloud.route(
      "GET", "/oidc/.well-known/openid-configuration",
      [&cloud](const CloudRequest&) {
        Json doc = Json::object();
        doc["issuer"] = cloud.issuer();
        doc["jwks_uri"] = cloud.issuer() + "/jwks";
        doc["id_token_signing_alg_values_supported"] = Json::array({"RS256"});
        return CloudAnswer::json(200, doc);
      },
      /*signed_in=*/false);
  cloud.route(
      "GET", "/oidc/jwks",
      [&cloud](const CloudRequest&) {
        Json keys = cloud.with([](CloudData& data) {
          Json out = Json::array();
          for (const auto& key : keys_of(data)) out.push_back(key->jwk());
          return out;
        });
        Json doc = Json::object();
        doc["keys"] = std::move(keys);
        return CloudAnswer::json(200, doc);
      },
      /*signed_in=*/false);
}

}  // namespace fake_cloud

std::string FakeCloud::issuer() const { return url() + "/oidc"; }

void FakeCloud::add_signing_key(std::string kid) {
  auto key = std::make_shared<SigningKey>(std::move(kid));
  with([&](CloudData& data) { keys_of(data).push_back(std::move(key)); });
}

std::string FakeCloud::sign_token(const Json& claims, std::string_view kid) {
  std::shared_ptr<SigningKey> key = with([&](CloudData& data) {
    std::shared_ptr<SigningKey> found;
    for (const auto& k : keys_of(data)) {
      if (k->kid() == kid) found = k;
    }
    return found;
  });
  // A key id the key set lacks: signed by a key nobody publishes.
  if (!key) key = std::make_shared<SigningKey>(std::string(kid));
  Json header = Json::object();
  header["alg"] = "RS256";
  header["typ"] = "JWT";
  header["kid"] = kid;
  return key->jwt(header, claims);
}

}  // namespace quorvia::testing
