// The cloud's sign-in service as the local MCP server's token check sees it: the metadata's "auth" issuer
// (url() + "/oidc") answers its discovery document and its key set without a token:
//   GET /oidc/.well-known/openid-configuration   {"issuer", "jwks_uri"}
//   GET /oidc/jwks                                {"keys": [...]}: the public halves of the signing keys
// The first key, "k1", is made on first use; tests add more with `add_signing_key` and sign access tokens
// with `sign_token`.
#include <map>
#include <mutex>
#include <vector>

#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/signing_key.hpp"

namespace quorvia::testing {
namespace {

// Private keys are not JSON, so they live beside the cloud's data, by cloud.
std::mutex g_mutex;
std::map<const FakeCloud*, std::vector<std::shared_ptr<SigningKey>>> g_keys;

std::vector<std::shared_ptr<SigningKey>>& keys_of(const FakeCloud* cloud) {
  auto& keys = g_keys[cloud];
  if (keys.empty()) keys.push_back(std::make_shared<SigningKey>("k1"));
  return keys;
}

}  // namespace

namespace fake_cloud {

void install_auth(FakeCloud& cloud) {
  {
    std::lock_guard lock(g_mutex);
    g_keys.erase(&cloud);  // a cloud that reuses the address of an earlier one starts afresh
  }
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
        Json keys = Json::array();
        std::lock_guard lock(g_mutex);
        for (const auto& key : keys_of(&cloud)) keys.push_back(key->jwk());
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
  std::lock_guard lock(g_mutex);
  keys_of(this).push_back(std::move(key));
}

std::string FakeCloud::sign_token(const Json& claims, std::string_view kid) const {
  std::shared_ptr<SigningKey> key;
  {
    std::lock_guard lock(g_mutex);
    for (const auto& k : keys_of(this)) {
      if (k->kid() == kid) key = k;
    }
  }
  // A key id the key set lacks: signed by a key nobody publishes.
  if (!key) key = std::make_shared<SigningKey>(std::string(kid));
  Json header = Json::object();
  header["alg"] = "RS256";
  header["typ"] = "JWT";
  header["kid"] = kid;
  return key->jwt(header, claims);
}

}  // namespace quorvia::testing
