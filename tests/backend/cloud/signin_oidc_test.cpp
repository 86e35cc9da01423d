// The browser sign-in against a real OpenID Connect provider (an npm package run with node), the test
// standing in for the person at the browser.
#include "backend/cloud/signin.hpp"

#include <gtest/gtest.h>

#include <map>

#include "backend/cloud/account.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/credentials.hpp"
#include "backend/core/settings.hpp"
#include "backend/net/http.hpp"
#include "tests/peers/http_peer.hpp"
#include "tests/peers/oidc_provider.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::account {
namespace {

// What a browser keeps between the provider's pages: its cookies, and where it is.
class Browser {
 public:
  // `origin` must have no trailing slash: relative addresses are appended to it as they are, and
  // its length is used to cut the path out of a full address.
  Browser(std::shared_ptr<http::Client> client, std::string origin)
      : client_(std::move(client)), origin_(std::move(origin)) {}

  // Sends one request with all the cookies in the jar and keeps those that the answer sets. The
  // jar knows no domains or paths, so the desktop's callback gets the provider's cookies too. A
  // redirect comes back as an ordinary answer, which `authorize` relies on to see each hop.
  http::Result send(std::string method, std::string url, std::string form = "") {
    http::Request request{.method = std::move(method), .url = absolute(url)};
    std::string cookies;
    for (const auto& [name, value] : jar_) cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
    if (!cookies.empty()) request.headers.add("Cookie", cookies);
    if (!form.empty()) {
      request.headers.add("Content-Type", "application/x-www-form-urlencoded");
      request.body = std::move(form);
    }
    auto answer = runtime::block_on(client_->send(std::move(request)));
    if (!answer) return answer;
    // An answer can carry several Set-Cookie headers, so all headers are walked instead of looking
    // one up. Of "sid=abc; path=/; httponly" only sid and abc are kept. An empty value removes the
    // cookie, which is how a server clears one; expiry attributes are not read.
    for (const auto& [name, value] : answer->headers) {
      if (!http::iequals(name, "Set-Cookie")) continue;
      const std::string pair = value.substr(0, value.find(';'));
      const auto eq = pair.find('=');
      const std::string key = pair.substr(0, eq);
      const std::string v = eq == std::string::npos ? "" : pair.substr(eq + 1);
      if (v.empty())
        jar_.erase(key);
      else
        jar_[key] = v;
    }
    return answer;
  }

  // Follows the provider from the authorization address until it sends the browser to `callback`,
  // answering the login with `login` (or saying no when `login` is empty) and granting the consent.
  // Answers the address the provider finally redirects to.
  std::string authorize(const std::string& auth_url, const std::string& callback, const std::string& login) {
    // Each pass handles one address: an interaction page is answered with a POST, anything else is
    // fetched. The next address comes from the Location header.
    std::string url = auth_url;
    // The limit turns a redirect loop into an empty answer instead of a hanging test.
    for (int hop = 0; hop < 20; ++hop) {
      // Checked before anything is sent, so the callback is returned unvisited and the test itself
      // decides when the desktop receives it.
      if (url.starts_with(callback)) return url;
      // Cutting by length assumes that every address up to the callback lies on the provider's
      // origin.
      const auto path = absolute(url).substr(origin_.size());
      http::Result answer;
      if (path.starts_with("/interaction/")) {
        auto details = send("GET", url);
        if (!details || details->status != 200) {
          ADD_FAILURE() << "no interaction at " << url << ": " << (details ? details->body : details.error().message);
          return "";
        }
        // The interaction address answers with JSON naming the prompt it waits for. A body that
        // does not parse leaves the prompt empty, which takes the confirm branch below.
        const Json step = json::parse(details->body).value_or(Json::object());
        const std::string prompt = step.value("prompt", "");
        // An empty login aborts at the first interaction, whichever prompt that is.
        if (login.empty())
          answer = send("POST", url + "/abort");
        else if (prompt == "login")
          answer = send("POST", url + "/login", http::form_encode({{"login", login}}));
        else
          answer = send("POST", url + "/confirm");
      } else {
        answer = send("GET", url);
      }
      // Every step has to answer with a redirect. ADD_FAILURE does not stop the test, so the empty
      // return value is what makes the caller's ASSERT on the callback fail.
      if (!answer || answer->status < 300 || answer->status > 399) {
        ADD_FAILURE() << "the provider answered " << (answer ? answer->status : 0) << " at " << url << ": "
                      << (answer ? answer->body : answer.error().message);
        return "";
      }
      // This may be a relative address; `send` puts the origin in front of it.
      url = std::string(answer->headers.get("Location").value_or(""));
    }
    return "";
  }

 private:
  std::string absolute(const std::string& url) const { return url.starts_with("/") ? origin_ + url : url; }

  std::shared_ptr<http::Client> client_;
  std::string origin_;
  std::map<std::string, std::string> jar_;
};

// Reads the callback address out of the authorization address and undoes its percent-encoding, so
// "%3A" becomes ":". A plus sign stays as it is.
std::string redirect_of(const std::string& auth_url) {
  // 14 is the length of "&redirect_uri=". If no further parameter follows, the count below is
  // larger than what is left and the rest of the text is taken.
  const auto at = auth_url.find("&redirect_uri=") + 14;
  std::string encoded = auth_url.substr(at, auth_url.find('&', at) - at);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      out += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

// One account and one browser go through refusal, sign-in, refresh and sign-out in turn, so each
// part starts from the state that the one before left behind.
TEST(SignInOidc, SignsInRefreshesAndSignsOutAtARealProvider) {
  auto provider = testing::OidcProvider::start();
  // scripts/setup installs the provider's packages; without them this is a failed set-up, not a skip.
  ASSERT_TRUE(provider) << provider.error();
  const std::string issuer = (*provider)->issuer();
  testing::TempDir dir;
  auto db = db::Db::open(dir / "quorvia.db").value();
  auto key = fernet::Fernet::from_key(credentials::ensure_key(dir.path()).value()).value();
  auto client = http::Client::create().value();
  testing::HttpPeer cloud;
  // The handler holds `issuer` by reference; `issuer` is declared before the peer and therefore
  // outlives it.
  cloud.on("/api/v1/metadata", [&](const testing::PeerRequest&) {
    const Json metadata = {{"auth", {{"issuer", issuer}, {"client_id", testing::OidcProvider::kClientId}}}};
    return testing::PeerAnswer{.body = metadata.dump()};
  });
  // Port 0 lets the system pick a free callback port, so the address has to be read from each
  // `auth_url`.
  auto account = Account::with_config(db, key, client, Config{.ports = {0}, .base_url = cloud.url()});
  Browser browser(client, issuer);

  // The person says no: nothing is stored.
  std::string auth_url = runtime::block_on(account.start_sign_in()).value()["auth_url"];
  ASSERT_TRUE(auth_url.starts_with(issuer)) << auth_url;
  std::string callback = browser.authorize(auth_url, redirect_of(auth_url), "");
  ASSERT_NE(callback.find("error=access_denied"), std::string::npos) << callback;
  auto page = browser.send("GET", callback);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_NE(page->body.find("Sign-in didn't finish"), std::string::npos);
  EXPECT_EQ(account.core().status_now().value()["error"], "denied");
  // The database has held no account so far, so a refusal must leave it without one.
  EXPECT_FALSE(stored_in(*db).value().has_value());

  // Signed in: the provider's code, PKCE and ID token pass the desktop's checks.
  auth_url = runtime::block_on(account.start_sign_in()).value()["auth_url"];
  callback = browser.authorize(auth_url, redirect_of(auth_url), "person-e2e");
  ASSERT_NE(callback.find("code="), std::string::npos) << callback;
  page = browser.send("GET", callback);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("You're signed in to Quorvia"), std::string::npos) << page->body;
  const Json status = account.core().status_now().value();
  EXPECT_TRUE(status["signed_in"].get<bool>());
  EXPECT_EQ(status["error"], "");
  auto record = stored_in(*db).value();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["issuer"], issuer);
  EXPECT_EQ((*record)["sub"], "person-e2e");
  EXPECT_EQ((*record)["username"], "person-e2e");
  EXPECT_EQ((*record)["email"], "person-e2e@example.com");
  EXPECT_EQ((*record)["name"], "Ada Lovelace");
  // Kept to compare with the token that the refresh brings.
  const auto first_access = account.core().fresh();
  ASSERT_TRUE(first_access.has_value());

  // A refresh with the stored refresh token, which this provider rotates for public clients.
  account.forget();
  auto refreshed = runtime::block_on(account.access_token());
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message;
  // A different token shows that it came from a new grant and was not the one held before.
  EXPECT_NE(*refreshed, *first_access);
  // Read again because the rotation replaced the refresh token in the record. The copy taken
  // before the refresh would hold the used one, and its rejection would prove nothing about
  // signing out.
  record = stored_in(*db).value();
  const std::string refresh_token = key.decrypt((*record)["refresh_token"].get<std::string>()).value();

  // Signing out revokes that refresh token at the provider.
  ASSERT_TRUE(runtime::block_on(account.sign_out()).has_value());
  EXPECT_FALSE(stored_in(*db).value().has_value());
  // Asks the provider directly, without the account, using the copy of the record made before
  // signing out. Other mistakes in the request can also answer 400, so the body has to name
  // `invalid_grant`.
  auto again = runtime::block_on(client->send(http::form_request(
      "POST", (*record)["token_endpoint"].get<std::string>(),
      {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", "quorvia-desktop"}})));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 400);
  EXPECT_NE(again->body.find("invalid_grant"), std::string::npos);
}

}  // namespace
}  // namespace quorvia::account
