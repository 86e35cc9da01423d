/*
 * Checks the browser sign-in from its small helpers up to the whole flow. The first tests call the
 * PKCE, Base64 and ID token functions directly, with tokens built here or fetched from a fake
 * provider. The later ones share a fixture that joins a temporary database, a metadata peer, the
 * fake provider and an account. They start a sign-in, take the callback address out of its
 * authorization address, play the browser against the loopback listener, and then compare the
 * status, the stored record and the hook counters. The fixture's notification tells them when a
 * listener's socket has closed, which must come before some port checks.
 */
#include "backend/cloud/signin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "backend/cloud/account.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/credentials.hpp"
#include "backend/core/settings.hpp"
#include "backend/net/http.hpp"
#include "tests/peers/fake_idp.hpp"
#include "tests/peers/http_peer.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::account {
namespace {

// Encodes as URL-safe Base64 without padding, the form that the parts of a signed token have. For
// "hi" the 16 bits split into 26, 6 and a rest of four bits, 1001, which is filled up to 100100,
// or 36, giving "aGk".
std::string b64(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Bits already written are shifted out at the top. Fewer than six wait between bytes, so 32
    // bits are enough for input of any length.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += kAlphabet[(acc >> (bits -= 6)) & 0x3f];
  }
  // The two or four bits left over are moved to the top of a last group of six and filled with
  // zeros.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

TEST(SignIn, RandomTextsAndPkceHaveTheirSizes) {
  auto pair = pkce();
  // Each character carries six bits, so 64 bytes need 86 characters, and 32 bytes, such as a
  // SHA-256 digest, need 43.
  EXPECT_EQ(pair.verifier.size(), 86u);
  EXPECT_EQ(pair.challenge.size(), 43u);
  EXPECT_EQ(token_urlsafe(32).size(), 43u);
  EXPECT_NE(token_urlsafe(32), token_urlsafe(32));
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The plus sign belongs to the standard Base64 alphabet and not to the URL-safe one, so it is
  // refused, while padding at the end is accepted.
  EXPECT_FALSE(b64url_decode("a+b").has_value());
  EXPECT_EQ(b64url_decode("aGk="), "hi");
}

// The time is handed to `id_claims`, so a fixed value makes the expiry cases exact.
TEST(SignIn, IdClaimsChecks) {
  const double now = 1'000'000;
  struct Case {
    std::string_view name;
    Json overrides;
    bool ok;
  };
  // Each case changes one claim of a token that would otherwise pass. The two expiry cases place
  // the tolerated clock difference between 59 and 61 seconds. An expiry given as text fails
  // although its number lies in the future.
  const Case kCases[] = {
      {"plain", Json::object(), true},
      {"issuer with slash", {{"iss", "https://idp.example/"}}, true},
      {"other issuer", {{"iss", "https://other.example"}}, false},
      {"audience among others", {{"aud", {"x", "desktop-client"}}}, true},
      {"other audience", {{"aud", "x"}}, false},
      {"wrong nonce", {{"nonce", "n2"}}, false},
      {"expired 59 s ago", {{"exp", now - 59}}, true},
      {"expired 61 s ago", {{"exp", now - 61}}, false},
      {"exp as text", {{"exp", "2000000"}}, false},
      {"empty sub", {{"sub", ""}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json claims = {{"iss", "https://idp.example"},
                   {"aud", "desktop-client"},
                   {"nonce", "n1"},
                   {"exp", now + 300},
                   {"sub", "person-1"}};
    for (auto& [k, v] : c.overrides.items()) claims[k] = v;
    // The signature part only has to decode here: `id_claims` accepts "sig" in the good cases, so
    // it does not replace the check by `rs256_valid`.
    const auto token = b64(R"({"alg":"RS256"})") + "." + b64(claims.dump()) + "." + b64("sig");
    EXPECT_EQ(id_claims(token, "https://idp.example", "desktop-client", "n1", now).has_value(), c.ok);
  }
  const auto head = b64(R"({"alg":"RS256"})");
  // These claims would pass, so the two refusals below come from the token's shape: a signature
  // that is not URL-safe Base64, and a token with two parts in place of three.
  const auto body = b64(R"({"iss":"https://idp.example","aud":"desktop-client","nonce":"n1","exp":2000000,"sub":"p"})");
  EXPECT_FALSE(id_claims(head + "." + body + ".a+b", "https://idp.example", "desktop-client", "n1", now));
  EXPECT_FALSE(id_claims(head + "." + body, "https://idp.example", "desktop-client", "n1", now));
}

// Runs the provider's code flow as the browser and the desktop would, answering the ID token.
std::string id_token_from(testing::FakeIdp& idp, const std::string& nonce) {
  auto client = http::Client::create().value();
  const auto pair = pkce();
  // Nothing has to listen at this address, because the redirect to it is read and not followed. It
  // must be the same in both requests of the flow.
  const auto redirect = std::string("http://127.0.0.1:47820/callback");
  const auto query = http::form_encode({{"client_id", idp.client_id()},
                                        {"response_type", "code"},
                                        {"redirect_uri", redirect},
                                        {"state", "s1"},
                                        {"nonce", nonce},
                                        {"code_challenge", pair.challenge},
                                        {"code_challenge_method", "S256"}});
  auto sent = runtime::block_on(client->send({.url = idp.issuer() + "/authorize?" + query}));
  EXPECT_EQ(sent.value().status, 302);
  const std::string location(sent->headers.get("Location").value_or(""));
  // 5 is the length of "code=". If the code is the last parameter, the count is larger than the
  // rest and the text is taken to its end.
  const auto code_at = location.find("code=") + 5;
  const auto code = location.substr(code_at, location.find('&', code_at) - code_at);
  auto request = http::form_request("POST", idp.token_endpoint(),
                                    {{"grant_type", "authorization_code"},
                                     {"code", code},
                                     {"redirect_uri", redirect},
                                     {"client_id", idp.client_id()},
                                     {"code_verifier", pair.verifier}});
  auto answer = runtime::block_on(client->send(std::move(request))).value();
  EXPECT_EQ(answer.status, 200) << answer.body;
  // An answer without a readable ID token gives an empty string, which then fails the caller's
  // checks.
  return json::parse(answer.body).value_or(Json::object()).value("id_token", "");
}

TEST(SignIn, IdTokensAreCheckedAgainstTheProvidersKeys) {
  testing::FakeIdp idp;
  auto client = http::Client::create().value();
  // Fetched once and used for all the checks below, so the token signed by the stranger is
  // compared with the keys published before it.
  const auto jwks = json::parse(runtime::block_on(client->send({.url = idp.issuer() + "/jwks"})).value().body).value();

  const auto token = id_token_from(idp, "n1");
  EXPECT_TRUE(rs256_valid(token, jwks));
  const double now = static_cast<double>(std::time(nullptr));
  auto claims = id_claims(token, idp.issuer(), idp.client_id(), "n1", now);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ((*claims)["sub"], "person-1");

  // Changed claims under the same signature, and a key the provider does not publish.
  const auto first = token.find('.');
  const auto last = token.rfind('.');
  auto forged = Json(*claims);
  forged["sub"] = "someone-else";
  EXPECT_FALSE(rs256_valid(token.substr(0, first) + "." + b64(forged.dump()) + token.substr(last), jwks));
  idp.set_sign_with_stranger(true);
  EXPECT_FALSE(rs256_valid(id_token_from(idp, "n1"), jwks));
  // An empty key set offers nothing to check against, and that has to count as invalid.
  EXPECT_FALSE(rs256_valid(token, Json::object()));
}

// ---- the flow through the browser, against the fake provider ----

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// Without a question mark `find` gives npos, and adding one wraps to 0, so the whole text is
// returned.
std::string query_of(const std::string& url) { return url.substr(url.find('?') + 1); }

// Returns the value still encoded, or an empty string if the parameter is missing. The ampersand
// put in front lets the first parameter match like the others and keeps "state" from matching the
// end of a longer name.
std::string param_of(const std::string& url, std::string_view name) {
  const std::string query = "&" + query_of(url);
  const auto at = query.find("&" + std::string(name) + "=");
  if (at == std::string::npos) return "";
  // The 2 stands for the ampersand before the name and the equals sign after it.
  const auto from = at + name.size() + 2;
  return query.substr(from, query.find('&', from) - from);
}

std::string form_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+')
      out += ' ';
    else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The callback address the authorization address carries.
std::string redirect_in(const std::string& auth_url) { return form_decoded(param_of(auth_url, "redirect_uri")); }

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.find(':', url.find("//"));
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// Tries to bind the port and lets it go again on return. The address may be reused so that
// finished connections still waiting in TIME_WAIT do not make a closed listener look alive.
bool port_free(std::uint16_t port) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

// Sends `raw` on a fresh connection to `port` and answers everything read until the other side closes.
std::string raw_exchange(std::uint16_t port, std::string_view raw) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  boost::asio::write(socket, boost::asio::buffer(raw));
  std::string out;
  char buffer[1024];
  boost::system::error_code ec;
  // The overload with an error code ends the loop when the other side closes, where the other one
  // would throw. Connecting and writing above do throw, so an empty result means that the
  // connection was made and nothing came back.
  for (;;) {
    const auto n = socket.read_some(boost::asio::buffer(buffer), ec);
    if (ec) break;
    out.append(buffer, n);
  }
  return out;
}

// A bound loopback port for as long as it lives.
struct BusyPort {
  // Must stay before `acceptor`, which is built from it: members are initialised in the order of
  // their declaration.
  boost::asio::io_context io;
  // This constructor opens, binds and listens; port 0 takes whichever port the system has free.
  tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  [[nodiscard]] std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Gives each test its own database, key, provider and account. Tests that need other ports or
// another time-out call `open_account` again.
class SignInFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::Db::open(dir_ / "quorvia.db").value();
    key_ = fernet::Fernet::from_key(credentials::ensure_key(dir_.path()).value()).value();
    client_ = http::Client::create().value();
    // The answer is built anew for each request, so a test can change the metadata between two
    // sign-ins. The mutex covers a request that arrives while the test is writing.
    cloud_.on("/api/v1/metadata", [this](const testing::PeerRequest&) {
      std::lock_guard lock(metadata_mutex_);
      return testing::PeerAnswer{.body = metadata_.dump()};
    });
    // The issuer carries a trailing slash on purpose: the sign-in has to match it with the
    // provider's own issuer, which is stored without one.
    set_metadata({{"auth", {{"issuer", idp_.issuer() + "/"}, {"client_id", idp_.client_id()}}}});
    open_account({0});
  }

  // Replaces the account and sets the hooks on the new one. The counters and the notification
  // belong to the fixture and carry on across accounts.
  void open_account(std::vector<std::uint16_t> ports, std::chrono::seconds timeout = 300s) {
    account_ = Account::with_config(db_, key_, client_,
                                    Config{.ports = std::move(ports),
                                           .base_url = cloud_.url(),
                                           .timeout = timeout,
                                           .listener_closed = [closed = listener_closed_] { closed->notify(); }});
    account_.set_kick_hook([this] { kicks_.fetch_add(1); });
    account_.set_restore_hook([this] { restores_.fetch_add(1); });
    account_.set_signed_in_hook([this] { signed_in_.fetch_add(1); });
  }
  void set_metadata(Json metadata) {
    std::lock_guard lock(metadata_mutex_);
    metadata_ = std::move(metadata);
  }

  // Waits until a sign-in's listener has closed its socket since the last wait.
  bool listener_closed() { return runtime::block_on(listener_closed_->wait_for(5s)); }

  // Provider and port problems arrive in the "error" field of the status and not as a failed
  // result, so the tests read that field.
  Json start() { return runtime::block_on(account_.start_sign_in()).value(); }
  Json status() { return account_.core().status_now().value(); }
  // Null when no account is stored.
  Json stored() { return settings::stored(*db_).value().value("account", Json()); }

  http::Result get(const std::string& url, std::string method = "GET") {
    return runtime::block_on(client_->send({.method = std::move(method), .url = url}));
  }
  // What the browser does with the authorization address: the provider sends it back to the callback.
  http::Result browse(const std::string& auth_url) {
    // An answer other than a redirect is returned as it is. After a redirect the result is the
    // listener's page, or a failed result if nothing listens there any more.
    auto sent = get(auth_url);
    if (!sent || sent->status != 302) return sent;
    return get(std::string(sent->headers.get("Location").value_or("")));
  }

  // Declared first and so destroyed last, after the fixture has let go of the database inside it.
  testing::TempDir dir_;
  std::shared_ptr<db::Db> db_;
  fernet::Fernet key_ = fernet::Fernet::from_key(std::string(43, 'A') + "=").value();
  std::shared_ptr<http::Client> client_;
  testing::FakeIdp idp_;
  testing::HttpPeer cloud_;
  std::mutex metadata_mutex_;
  Json metadata_;
  Account account_;
  std::atomic<int> kicks_{0};
  std::atomic<int> restores_{0};
  std::atomic<int> signed_in_{0};
  // Shared with the accounts' listeners, which may outlive the test.
  std::shared_ptr<runtime::Notify> listener_closed_ = std::make_shared<runtime::Notify>();
};

TEST_F(SignInFlow, SignsInThroughTheBrowser) {
  const Json started = start();
  EXPECT_TRUE(started["pending"].get<bool>());
  EXPECT_EQ(started["error"], "");
  const std::string auth_url = started["auth_url"];
  // Searching backwards from position 0 can only match at the start, so this is a prefix test that
  // also fixes the order of the first parameters.
  ASSERT_EQ(auth_url.rfind(idp_.issuer() + "/authorize?client_id=desktop-client&response_type=code&", 0), 0u)
      << auth_url;
  EXPECT_NE(auth_url.find("&scope=openid+profile+email+offline_access&redirect_uri=http%3A%2F%2F127.0.0.1%3A"),
            std::string::npos);
  EXPECT_EQ(param_of(auth_url, "state").size(), 43u);
  EXPECT_EQ(param_of(auth_url, "nonce").size(), 43u);
  EXPECT_TRUE(auth_url.ends_with("&code_challenge_method=S256"));  // neither audience nor connection
  const std::string redirect = redirect_in(auth_url);
  EXPECT_TRUE(redirect.ends_with("/callback"));

  auto page = browse(auth_url);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(page->headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("You're signed in to Quorvia"), std::string::npos);

  const Json record = stored();
  std::vector<std::string> keys;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  // Compares names and order, so it relies on `Json` keeping the order of insertion. A field added
  // to the record fails here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"issuer", "client_id", "token_endpoint", "revocation_endpoint", "sub",
                                            "username", "email", "name", "refresh_token", "signed_in_at"}));
  EXPECT_EQ(record["issuer"], idp_.issuer());  // the metadata's trailing slash is gone
  EXPECT_EQ(record["sub"], "person-1");
  EXPECT_EQ(record["username"], "ada");
  EXPECT_EQ(record["name"], "Ada Lovelace");
  EXPECT_EQ(record["revocation_endpoint"], idp_.revocation_endpoint());
  // A time written as YYYY-MM-DDTHH:MM:SS+00:00 has 25 characters.
  EXPECT_EQ(record["signed_in_at"].get<std::string>().size(), 25u);
  // Only the encrypted refresh token is kept, and it is one the provider handed out.
  auto refresh = key_.decrypt(record["refresh_token"].get<std::string>());
  ASSERT_TRUE(refresh.has_value());
  EXPECT_EQ(refresh->rfind("rt-", 0), 0u);

  const Json after = status();
  EXPECT_TRUE(after["signed_in"].get<bool>());
  EXPECT_FALSE(after["pending"].get<bool>());
  EXPECT_EQ(after["auth_url"], "");
  EXPECT_EQ(after["error"], "");
  EXPECT_EQ(account_.core().fresh(), idp_.access_tokens().back());
  EXPECT_EQ(kicks_, 1);
  EXPECT_EQ(restores_, 1);
  EXPECT_EQ(signed_in_, 1);
  // The listener is gone once the callback is answered.
  ASSERT_TRUE(listener_closed());
  // Asked only after the notification, because the browser can have its page before the socket is
  // closed.
  EXPECT_TRUE(port_free(port_of(redirect)));
}

// Each case breaks one thing and must end the sign-in with its error, leaving the stored account,
// the access token and the hooks untouched.
TEST_F(SignInFlow, AFailedSignInStoresNothing) {
  const double now = static_cast<double>(std::time(nullptr));
  // An earlier sign-in of someone else stays as it is whatever goes wrong.
  const Json earlier = {{"sub", "person-0"}, {"refresh_token", key_.encrypt("rt-old")}};
  ASSERT_TRUE(settings::set_field(*db_, "account", earlier).has_value());
  // With an empty `callback` the browser goes through the provider, and the fault lies in the ID
  // token. Otherwise the test sends that query to the listener itself.
  struct Case {
    std::string_view name;
    Json claims;                // laid over the ID token's claims
    bool stranger = false;      // signed with a key the provider does not publish
    std::string_view callback;  // sent in place of the provider's redirect ("{state}" replaced)
    std::string_view error;
  };
  const Case kCases[] = {
      {"expired ID token", {{"exp", now - 61}}, false, "", "failed"},
      {"other audience", {{"aud", "someone-else"}}, false, "", "failed"},
      {"other issuer", {{"iss", "https://idp.example"}}, false, "", "failed"},
      {"no subject", {{"sub", nullptr}}, false, "", "failed"},
      {"forged signature", Json::object(), true, "", "failed"},
      {"code the provider never gave", Json::object(), false, "?code=nope&state={state}", "failed"},
      {"person said no", Json::object(), false, "?error=access_denied&state={state}", "denied"},
      {"empty code", Json::object(), false, "?code=&state={state}", "denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The provider keeps both settings, so they are set on every pass, also to undo those of the
    // case before.
    idp_.set_claim_overrides(c.claims);
    idp_.set_sign_with_stranger(c.stranger);
    const std::string auth_url = start()["auth_url"];
    http::Result page;
    if (c.callback.empty()) {
      page = browse(auth_url);
    } else {
      std::string query(c.callback);
      // 7 is the length of "{state}". The real state is needed, since a callback with a wrong one
      // is answered with 400 and does not end the sign-in.
      query.replace(query.find("{state}"), 7, param_of(auth_url, "state"));
      page = get(redirect_in(auth_url) + query);
    }
    ASSERT_TRUE(page.has_value()) << page.error().message;
    // A callback that ends the sign-in is answered with 200 even when it failed; 400 is for
    // callbacks that are not taken.
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Sign-in didn't finish"), std::string::npos);
    EXPECT_EQ(status()["error"], c.error);
    EXPECT_FALSE(status()["pending"].get<bool>());
    EXPECT_EQ(stored(), earlier);
    EXPECT_FALSE(account_.core().fresh().has_value());
  }
  EXPECT_EQ(kicks_, 0);
  EXPECT_EQ(signed_in_, 0);
}

TEST_F(SignInFlow, TheListenerAnswersOnlyItsCallback) {
  const std::string auth_url = start()["auth_url"];
  const std::string redirect = redirect_in(auth_url);
  const auto port = port_of(redirect);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto icon = get(base + "/favicon.ico");
  EXPECT_EQ(icon.value().status, 404);
  EXPECT_EQ(icon->body, "");
  // The path has to match exactly: a slash after "callback" is enough for a 404, even with the
  // right state.
  EXPECT_EQ(get(base + "/callback/?state=" + param_of(auth_url, "state")).value().status, 404);
  // Address and state are right here, so the method alone causes the refusal.
  EXPECT_EQ(get(redirect + "?code=c&state=" + param_of(auth_url, "state"), "POST").value().status, 404);
  auto wrong = get(redirect + "?code=c&state=not-it");
  EXPECT_EQ(wrong.value().status, 400);
  EXPECT_NE(wrong->body.find("Sign-in didn't finish"), std::string::npos);
  // A request line that is not three parts, or a head that never ends, is closed without a word.
  EXPECT_EQ(raw_exchange(port, "GET /callback\r\n\r\n"), "");
  EXPECT_EQ(raw_exchange(port, std::string(20000, 'x')), "");
  EXPECT_TRUE(status()["pending"].get<bool>());  // none of these ended the sign-in

  // The same listener still completes the real sign-in after all the stray requests.
  EXPECT_EQ(browse(auth_url).value().status, 200);
  EXPECT_EQ(stored()["sub"], "person-1");
}

TEST_F(SignInFlow, ACallbackIsTakenOnce) {
  const std::string auth_url = start()["auth_url"];
  auto sent = get(auth_url);
  ASSERT_EQ(sent.value().status, 302);
  const std::string callback(sent->headers.get("Location").value_or(""));
  // The browser sends the callback again while the first one is still being exchanged.
  http::Result second;
  // The hook runs while the provider handles the token request, when the first callback is still
  // waiting for its page. The second one therefore arrives in the middle of the exchange every
  // time, without relying on timing. The listener must answer it without waiting for the first.
  idp_.before_next_token([&] { second = get(callback); });
  auto first = get(callback);
  EXPECT_EQ(first.value().status, 200);
  EXPECT_NE(first->body.find("You're signed in to Quorvia"), std::string::npos);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->status, 400);
  EXPECT_NE(second->body.find("Sign-in didn't finish"), std::string::npos);
  // The second callback must not reach the provider, as an authorization code is good for one
  // exchange.
  EXPECT_EQ(idp_.token_requests(), 1);
}

TEST_F(SignInFlow, CancelEndsTheSignInAndStoresNothing) {
  // Nothing running: only the error is cleared.
  set_metadata(Json::object());
  EXPECT_EQ(start()["error"], "unavailable");
  runtime::block_on(account_.cancel_sign_in());
  EXPECT_EQ(status()["error"], "");
  set_metadata({{"auth", {{"issuer", idp_.issuer()}, {"client_id", idp_.client_id()}}}});

  std::string auth_url = start()["auth_url"];
  runtime::block_on(account_.cancel_sign_in());
  EXPECT_FALSE(status()["pending"].get<bool>());
  EXPECT_EQ(status()["error"], "");
  EXPECT_TRUE(port_free(port_of(redirect_in(auth_url))));  // cancelling waits for the socket to close
  // The provider still redirects, but no one listens at the callback port, so the request fails
  // with no answer at all.
  EXPECT_FALSE(browse(auth_url).has_value());

  // Cancelled while the code is being exchanged: the exchange finishes, but nothing of it is kept.
  auth_url = start()["auth_url"];
  // Cancels from inside the token request, after the callback was accepted and before its tokens
  // arrive.
  idp_.before_next_token([this] { runtime::block_on(account_.cancel_sign_in()); });
  auto page = browse(auth_url);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_NE(page->body.find("Sign-in didn't finish"), std::string::npos);
  // The only token request comes from this second sign-in; the one cancelled earlier never got as
  // far as a code.
  EXPECT_EQ(idp_.token_requests(), 1);
  EXPECT_TRUE(stored().is_null());
  EXPECT_FALSE(account_.core().fresh().has_value());
  EXPECT_EQ(status()["error"], "");
  EXPECT_EQ(kicks_, 0);
}

TEST_F(SignInFlow, ANewSignInEndsTheFirst) {
  const std::string first = start()["auth_url"];
  const std::string second = start()["auth_url"];
  ASSERT_NE(first, second);
  auto stale = browse(first);  // its listener is gone, or the state is not the current one
  // Both outcomes are right, because the system chooses the port. On another port the old address
  // finds no listener; on the same one the new listener refuses the old state.
  EXPECT_TRUE(!stale.has_value() || stale->status == 400);
  EXPECT_EQ(browse(second).value().status, 200);
  EXPECT_EQ(stored()["sub"], "person-1");
}

TEST_F(SignInFlow, ProviderProblemsAnswerUnavailable) {
  testing::HttpPeer other;  // a provider whose discovery document each case writes
  const std::string issuer = other.url();
  Json discovery;
  std::mutex mutex;
  other.on("/.well-known/openid-configuration", [&](const testing::PeerRequest&) {
    std::lock_guard lock(mutex);
    return testing::PeerAnswer{.body = discovery.dump()};
  });
  // Plain http is accepted here because the peer is on the loopback address, while the cases below
  // see it refused for another host. The document names no revocation endpoint, so that one is
  // optional.
  const Json good = {{"issuer", issuer},
                     {"authorization_endpoint", issuer + "/authorize"},
                     {"token_endpoint", issuer + "/token"},
                     {"jwks_uri", issuer + "/jwks"}};
  // Copies the good document and replaces or adds one key, so each case has a single reason to be
  // refused.
  auto with = [&](std::string_view key, Json value) {
    Json out = good;
    out[std::string(key)] = std::move(value);
    return out;
  };
  const Json auth = {{"auth", {{"issuer", issuer}, {"client_id", "desktop-client"}}}};
  struct Case {
    std::string_view name;
    Json metadata;
    Json discovery;
  };
  const Case kCases[] = {
      {"no auth", Json::object(), good},
      {"empty client id", {{"auth", {{"issuer", issuer}, {"client_id", ""}}}}, good},
      {"other issuer", auth, with("issuer", "https://idp.example")},
      {"no token endpoint", auth, with("token_endpoint", 7)},
      {"insecure token endpoint", auth, with("token_endpoint", "http://idp.example/token")},
      {"insecure authorization endpoint", auth, with("authorization_endpoint", "http://idp.example/authorize")},
      {"insecure revocation endpoint", auth, with("revocation_endpoint", "http://idp.example/revoke")},
      {"no keys to check the ID token with", auth, with("jwks_uri", nullptr)},
      {"insecure issuer", {{"auth", {{"issuer", "http://idp.example"}, {"client_id", "c"}}}}, good},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    set_metadata(c.metadata);
    {
      std::lock_guard lock(mutex);
      discovery = c.discovery;
    }
    const Json status = start();
    EXPECT_EQ(status["error"], "unavailable");
    EXPECT_FALSE(status["pending"].get<bool>());
    EXPECT_EQ(status["auth_url"], "");
  }
  set_metadata(auth);
  {
    std::lock_guard lock(mutex);
    discovery = good;
  }
  // Shows that the refusals came from the changed values, and that an earlier failure does not
  // stick to the provider.
  EXPECT_EQ(start()["error"], "");  // the same provider, once it is in order
}

TEST_F(SignInFlow, BlankAudienceIsSentAndBlankConnectionLeftOut) {
  set_metadata(
      {{"auth",
        {{"issuer", idp_.issuer()}, {"client_id", idp_.client_id()}, {"audience", " "}, {"connection", "  "}}}});
  const std::string auth_url = start()["auth_url"];
  // The single space is encoded as a plus sign. As this is the end of the address, no connection
  // parameter can follow it.
  EXPECT_TRUE(auth_url.ends_with("&code_challenge_method=S256&audience=+")) << auth_url;
}

TEST_F(SignInFlow, BusyPortsAreSkipped) {
  BusyPort first;
  BusyPort second;
  // The first port is held by the test, so the sign-in has to move on to the next entry, where 0
  // means any free port.
  open_account({first.port(), 0});
  const std::string auth_url = start()["auth_url"];
  EXPECT_NE(port_of(redirect_in(auth_url)), first.port());
  runtime::block_on(account_.cancel_sign_in());

  log::Capture capture;
  // Both ports are held and there is no 0 to fall back on, so no listener can open and the sign-in
  // ends at once.
  open_account({first.port(), second.port()});
  const Json status = start();
  EXPECT_EQ(status["error"], "failed");
  EXPECT_FALSE(status["pending"].get<bool>());
  ASSERT_EQ(capture.named("account_no_free_port").size(), 1u);
  EXPECT_EQ(capture.named("account_no_free_port")[0].field("ports"),
            std::to_string(first.port()) + "," + std::to_string(second.port()));
}

TEST_F(SignInFlow, ASignInWithoutCallbackTimesOut) {
  // The port is chosen beforehand, so the test need not read it from a sign-in that may already be
  // over. The inner block releases it before the account binds it.
  std::uint16_t port = 0;
  {
    BusyPort probe;  // a port that was free a moment ago
    port = probe.port();
  }
  // A time-out of zero ends the sign-in without the test having to wait.
  open_account({port}, 0s);
  (void)start();
  ASSERT_TRUE(listener_closed());  // closed by the time-out, after it set the error
  EXPECT_EQ(status()["error"], "timed_out");
  EXPECT_FALSE(status()["pending"].get<bool>());
  EXPECT_TRUE(port_free(port));
}

}  // namespace
}  // namespace quorvia::account
