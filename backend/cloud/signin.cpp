/*
 * Signs a person in through the browser with the OAuth authorization-code flow and PKCE.
 * start_sign_in looks up the provider, opens a loopback listener, fills a Flow and builds the
 * authorization address; the browser's callback then reaches answer, which claims the flow, has
 * exchange trade the code for tokens and lets finish record the outcome. The current flow and the
 * last error live in mem_ under mem_mutex_, while a flow's store, timer and listener each have a
 * mutex of their own. Callback, time-out, cancelling and replacement all end in Core::close, which
 * may run more than once for one flow.
 */
#include "backend/cloud/signin.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <utility>

#include "backend/cloud/account.hpp"
#include "backend/common/base64.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/core/environment.hpp"
#include "backend/crypto/digest.hpp"
#include "backend/crypto/jwt.hpp"
#include "backend/net/http.hpp"
#include "backend/net/http_server.hpp"

namespace quorvia::account {
namespace {

// Every trailing slash goes, so "a//" and "a" compare equal. A text of slashes alone becomes
// empty, which provider() refuses.
std::string trimmed_issuer(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// ---- the browser sign-in ----

using namespace std::chrono_literals;

constexpr std::string_view kSignInModule = "quorvia::account";
constexpr auto kSignInProviderTimeout = 10s;
constexpr auto kHeadTimeout = 10s;
constexpr std::uint32_t kHeadLimit = 16384;
// How long closing a sign-in waits for its listener's socket to be closed.
constexpr auto kListenerCloseLimit = 5s;

// Whether a token or the person may be sent to `url`: https, or plain http to this computer. Anything else
// ends the sign-in before anything is sent there.
bool secure_endpoint(std::string_view url, std::string_view what) {
  // An empty address is refused as well, so a discovery document without a jwks_uri ends the
  // sign-in. The revocation endpoint may be missing, and provider() therefore asks about it only
  // when it is set.
  if (!url.empty() && environment::secure(url)) return true;
  log::event(log::Level::warn, kSignInModule, "account_provider_insecure",
             {{"endpoint", what},
              {"url", environment::redact_userinfo(url)},
              {"reason", "The sign-in service's address is neither https nor on this computer, so it is not used."}});
  return false;
}

double now_seconds() {
  const auto since = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 counts as 0 instead of giving a negative time.
  return since > 0 ? since : 0.0;
}

std::string utc_now_rfc3339() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // gmtime_r fills the local tm, not a buffer shared between threads. The time is UTC, which is
  // why the offset in the format can be fixed text; the result has 25 characters and fits the
  // buffer.
  gmtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return out;
}

std::string ports_text(const std::vector<std::uint16_t>& ports) {
  std::string out;
  // Ports 8001 and 8002 give "8001,8002"; no ports give an empty text.
  for (auto port : ports) out += (out.empty() ? "" : ",") + std::to_string(port);
  return out;
}

// Waits, within a limit, until the flow's listener has closed its socket.
asio::awaitable<void> wait_listener(std::shared_ptr<Flow> flow) {
  const auto deadline = runtime::Clock::now() + kListenerCloseLimit;
  while (!flow->listener_ended.load()) {
    const auto now = runtime::Clock::now();
    if (now >= deadline) {
      log::event(log::Level::warn, kSignInModule, "account_listener_still_open");
      co_return;
    }
    // The flag is looked at again at least every 100 ms, so a notification that falls between the
    // test and this wait costs a short delay at most. Near the deadline the wait shrinks to the
    // time that is left.
    co_await flow->listener_end.wait_for(std::min<runtime::Clock::duration>(deadline - now, 100ms));
  }
}

// The query's pairs; pairs with an empty value are left out, and of several with one name the first counts.
std::map<std::string, std::string> query_pairs(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    // Without another '&' the pair above was the whole rest, and the emptied query ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto value = eq == std::string_view::npos ? std::string() : text::percent_decode(pair.substr(eq + 1), true);
    // Skipping comes before the insertion, so an empty pair does not take the name:
    // "state=&state=x" gives state "x".
    if (value.empty()) continue;
    // emplace leaves an existing entry alone, which makes the first value win: "code=a&code=b"
    // gives "a".
    out.emplace(text::percent_decode(pair.substr(0, eq), true), std::move(value));
  }
  return out;
}

// The path and the query of a request target, read as an address relative to http://127.0.0.1/ would be.
struct Target {
  // Starts with '/', with dot segments already resolved.
  std::string path;
  // The text after the first '?', still percent-encoded; empty when there is none.
  std::string query;
};

// The path must begin with '/', as resolve ensures, because the first character is dropped unseen.
// "/a/./b/../c" collects a and b, drops b at "..", adds c and gives "/a/c".
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (segment == "." || segment == "%2e" || segment == "%2E") {
      // A final dot segment leaves an empty one behind, so the result keeps its closing slash:
      // "/a/." becomes "/a/".
      if (last) segments.emplace_back();
    } else if (segment == ".." || segment == ".%2e" || segment == "%2e." || segment == "%2e%2e" || segment == ".%2E" ||
               segment == "%2E." || segment == "%2E%2E") {
      // A ".." at the root has nothing to remove and is ignored, so "/../callback" is "/callback".
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else {
      segments.emplace_back(segment);
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

std::optional<Target> resolve(std::string_view raw) {
  std::string target;
  for (char c : text::trim(raw)) {
    // Tabs and line breaks vanish wherever they stand, and a backslash counts as a slash, before
    // any part is split off.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    target += c == '\\' ? '/' : c;
  }
  // The fragment is cut before the query is looked for, since a '?' behind '#' belongs to the
  // fragment. The query in turn goes before the scheme test, so that a ':' inside it is not taken
  // for the end of a scheme.
  if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  std::string query;
  if (const auto q = target.find('?'); q != std::string::npos) {
    query = target.substr(q + 1);
    target.resize(q);
  }
  // A scheme: letters, digits, '+', '-', '.' before a ':' (first a letter).
  const auto colon = target.find(':');
  // The ':' is itself outside the listed characters, so the first character not listed is at the
  // colon exactly when everything before it is allowed in a scheme.
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(target[0])) &&
      target.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") >= colon) {
    const std::string scheme = target.substr(0, colon);
    if (!text::iequals(scheme, "http") && !text::iequals(scheme, "https")) return std::nullopt;
    target = target.substr(colon + 1);
    // The base address is http, so "http:callback" is still a relative reference and ends up as
    // "/callback". With https there is no such base, and a host has to follow.
    if (target.rfind("//", 0) != 0 && !text::iequals(scheme, "http")) return std::nullopt;
  }
  if (target.rfind("//", 0) == 0) {
    const auto slash = target.find('/', 2);
    if (slash == 2) return std::nullopt;  // an empty host
    // Host and port are dropped: "//h:1/callback" becomes "/callback", and a bare "//h" becomes
    // "/".
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  if (target.empty() || target[0] != '/') target = "/" + target;
  return Target{remove_dot_segments(target), std::move(query)};
}

http_server::ServerResponse html(std::uint16_t status, std::string body) {
  http_server::ServerResponse out{status, {}, std::move(body)};
  out.headers.add("Content-Type", "text/html; charset=utf-8");
  // The address of this answer can carry the authorization code, so the browser is told not to
  // keep it.
  out.headers.add("Cache-Control", "no-store");
  return out;
}

// Whether `flow` holds its listener: start_sign_in hands it over last, once every member of the flow is
// set, and under this lock, so a callback that sees it also sees the rest.
bool listening(Flow& flow) {
  std::lock_guard lock(flow.listener_mutex);
  return flow.listener != nullptr;
}

// The answer to one request of the browser. Only a GET of /callback counts; the flow takes the first one
// that carries its state, and only while it is open.
asio::awaitable<http_server::ServerResponse> answer(std::shared_ptr<Core> core, std::shared_ptr<Flow> flow,
                                                    http_server::ServerRequest request) {
  auto target = resolve(request.target);
  if (!target || request.method != "GET" || target->path != "/callback") co_return html(404, "");
  auto params = query_pairs(target->query);
  auto state = params.find("state");
  // The order matters. The pointers are tested before they are used, and done is exchanged last,
  // so a request with a missing or wrong state does not use up the flow. The exchange is atomic:
  // of two matching callbacks at the same moment only one reads false and goes on.
  if (!core || !flow || state == params.end() || !listening(*flow) || state->second != flow->state ||
      flow->done.exchange(true)) {
    co_return html(400, page(false));
  }
  // Empty means success; any other text is the error that finish records.
  std::string outcome;
  // An empty code counts as missing too, because query_pairs leaves it out.
  if (auto code = params.find("code"); code == params.end()) {
    auto error = params.find("error");
    log::event(log::Level::info, kSignInModule, "account_sign_in_denied",
               {{"error", error == params.end() ? std::string() : error->second}});
    outcome = "denied";
  } else {
    outcome = co_await core->exchange(flow, code->second);
  }
  // The outcome is recorded and the flow closed before the page is handed back, so the status is
  // already settled when the browser shows it.
  core->finish(flow, outcome);
  co_return html(200, page(outcome.empty()));
}

// The callback listener on the first of `ports` that is free on 127.0.0.1: one request per connection,
// and what is not HTTP is closed without a word. It holds the core and the flow weakly, so that a flow
// owning its listener is no cycle.
std::unique_ptr<http_server::Server> listen(const std::shared_ptr<Core>& core, const std::shared_ptr<Flow>& flow,
                                            const std::vector<std::uint16_t>& ports) {
  for (auto port : ports) {
    // A port that cannot be opened just moves the loop on: with 8001 taken and 8002 free the
    // listener is on 8002, and start_sign_in reads that number back for the redirect address.
    auto server = http_server::Server::start(
        {.port = port,
         .header_limit = kHeadTimeout,
         .keep_alive = false,
         .head_limit = kHeadLimit,
         .answer_malformed = false,
         .handler = [core = std::weak_ptr(core), flow = std::weak_ptr(flow)](http_server::ServerRequest request) {
           // lock() gives null once the core or the flow is gone, which answer tests for. While a
           // request is being answered, its own shared pointers keep both alive.
           return answer(core.lock(), flow.lock(), std::move(request));
         }});
    if (server) return std::move(*server);
  }
  return nullptr;
}

// Closes the listener's socket and tells the flow once it is closed. Callbacks already being answered
// finish.
void stop_listening(const std::shared_ptr<Flow>& flow, http_server::Server& listener, std::function<void()> closed) {
  // The callback owns a share of the flow, so the flag and the signal outlive a caller that drops
  // the flow right after this.
  listener.stop_accepting([flow, closed = std::move(closed)] {
    // Set before the notification, so that a woken wait_listener finds it true and does not wait
    // again.
    flow->listener_ended.store(true);
    flow->listener_end.notify();
    if (closed) closed();
  });
}

}  // namespace

std::string token_urlsafe(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // No usable randomness means no safe sign-in; this is not input, so it is not an error value.
    std::abort();
  }
  // Base64url without padding turns 32 bytes into 43 characters and 64 bytes into 86.
  return base64::encode_url(raw);
}

// The hash is taken over the verifier's text as it is sent, not over the random bytes behind it;
// the provider repeats the same calculation on the text it receives.
std::string pkce_challenge(std::string_view verifier) { return digest::sha256_base64url(verifier); }

Pkce pkce() {
  Pkce out;
  out.verifier = token_urlsafe(64);
  out.challenge = pkce_challenge(out.verifier);
  return out;
}

std::optional<std::string> b64url_decode(std::string_view text) { return base64::decode_url(text); }

bool rs256_valid(std::string_view token, const Json& jwks) {
  const auto jws = jwt::parse(token);
  // A token that does not parse is simply not valid; the keys are consulted only for one that
  // does.
  return jws && jwt::verify_rs256(*jws, jwks);
}

std::optional<Json> id_claims(std::string_view token, std::string_view issuer, std::string_view client_id,
                              std::string_view nonce, double now) {
  const auto jws = jwt::parse(token);
  if (!jws) return std::nullopt;
  auto claims = jwt::claims(*jws);
  if (!claims) return std::nullopt;
  const Json& c = *claims;

  std::string iss;
  // An "iss" of another type is compared by its JSON text, so it leads to a mismatch and not to a
  // failed conversion.
  if (c.contains("iss")) iss = c["iss"].is_string() ? c["iss"].get<std::string>() : c["iss"].dump();
  // Only the token's side is trimmed here. The caller must pass an issuer without trailing
  // slashes, as provider() prepares it.
  if (trimmed_issuer(std::move(iss)) != issuer) return std::nullopt;

  bool audience = false;
  if (c.contains("aud")) {
    const Json& aud = c["aud"];
    // "aud" may be one text or a list. The list ["a","b"] passes for client "b", and entries that
    // are not texts are passed over.
    if (aud.is_array()) {
      for (const auto& a : aud) audience = audience || (a.is_string() && a.get<std::string>() == client_id);
    } else {
      audience = aud.is_string() && aud.get<std::string>() == client_id;
    }
  }
  if (!audience) return std::nullopt;
  if (!c.contains("nonce") || !c["nonce"].is_string() || c["nonce"].get<std::string>() != nonce) return std::nullopt;
  // The 60 seconds allow for clocks that differ: with now at 1000, an "exp" of 940 still passes
  // and 939 does not.
  if (!c.contains("exp") || !c["exp"].is_number() || c["exp"].get<double>() < now - 60) return std::nullopt;
  if (!c.contains("sub") || !c["sub"].is_string() || c["sub"].get<std::string>().empty()) return std::nullopt;
  return claims;
}

// Both variants consist of fixed text; nothing from the request or the provider is put into the
// page.
std::string page(bool success) {
  const std::string_view heading = success ? "You're signed in to Quorvia" : "Sign-in didn't finish";
  const std::string_view paragraph =
      success ? "Quorvia is back in front. You can close this tab." : "Go back to Quorvia and try again.";
  std::string out =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Quorvia</title>\n<style>\n"
      "body{margin:0;min-height:90vh;display:flex;align-items:center;justify-content:center;"
      "font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,sans-serif;background:#fafaf9;color:#292524}\n"
      "main{max-width:28rem;padding:2rem;text-align:center}\n"
      "h1{font-size:1.25rem;margin:0 0 .5rem}\n"
      "p{margin:0;opacity:.75}\n"
      "@media (prefers-color-scheme: dark){body{background:#1c1917;color:#f5f5f4}}\n"
      "</style>\n</head>\n<body>\n<main>\n<h1>";
  out += heading;
  out += "</h1>\n<p>";
  out += paragraph;
  out += "</p>\n</main>\n</body>\n</html>\n";
  return out;
}

// ---- Core: the sign-in's steps ----

asio::awaitable<std::optional<Json>> Core::get_json(std::string url) const {
  // The address is copied, because the log lines below still need it after the request has been
  // moved away.
  http::Request request{.url = url};
  request.headers.add("Accept", "application/json");
  request.timeout = kSignInProviderTimeout;
  auto answer = co_await client_->send(std::move(request));
  if (!answer) {
    log::event(log::Level::info, kSignInModule, "account_unreachable",
               {{"url", environment::redact_userinfo(url)}, {"error", answer.error().message}});
    co_return std::nullopt;
  }
  if (answer->status != 200) {
    log::event(log::Level::info, kSignInModule, "account_refused",
               {{"url", environment::redact_userinfo(url)}, {"status", answer->status}});
    co_return std::nullopt;
  }
  auto body = json::parse(answer->body);
  // Callers get an object or nothing, so they can look up members without testing the type first.
  if (!body || !body->is_object()) co_return std::nullopt;
  co_return std::move(*body);
}

asio::awaitable<std::optional<Provider>> Core::provider() const {
  // Two lookups build the provider: the cloud's metadata names the issuer and client, then the
  // issuer's own discovery document names the endpoints.
  auto metadata = co_await get_json(cloud_url("/api/v1/metadata"));
  if (!metadata) co_return std::nullopt;
  auto auth_it = metadata->find("auth");
  if (auth_it == metadata->end() || !auth_it->is_object()) co_return std::nullopt;
  const Json& auth = *auth_it;
  auto issuer = non_empty(auth, "issuer");
  auto client_id = non_empty(auth, "client_id");
  if (!issuer || !client_id) co_return std::nullopt;
  Provider p;
  p.issuer = trimmed_issuer(*issuer);
  p.client_id = *client_id;
  p.audience = str_of(auth, "audience");
  // A connection of blanks alone becomes empty here and is then left out of the authorization
  // address.
  p.connection = std::string(text::trim(str_of(auth, "connection")));
  // The issuer is checked before the first request goes to it.
  if (p.issuer.empty() || !secure_endpoint(p.issuer, "issuer")) co_return std::nullopt;

  auto discovery = co_await get_json(p.issuer + "/.well-known/openid-configuration");
  if (!discovery) co_return std::nullopt;
  // The document must name the issuer it was fetched from, or endpoints of a different provider
  // could be used under this one's name. Both sides are trimmed, so a trailing slash makes no
  // difference.
  if (trimmed_issuer(str_of(*discovery, "issuer")) != p.issuer) co_return std::nullopt;
  const Json& d = *discovery;
  if (!d.contains("authorization_endpoint") || !d["authorization_endpoint"].is_string() ||
      !d.contains("token_endpoint") || !d["token_endpoint"].is_string()) {
    co_return std::nullopt;
  }
  p.authorization_endpoint = d["authorization_endpoint"].get<std::string>();
  p.token_endpoint = d["token_endpoint"].get<std::string>();
  p.revocation_endpoint = str_of(d, "revocation_endpoint");
  p.jwks_uri = str_of(d, "jwks_uri");
  // All addresses are judged now, before the browser or the code is sent to one of them.
  if (!secure_endpoint(p.authorization_endpoint, "authorization") || !secure_endpoint(p.token_endpoint, "token") ||
      !secure_endpoint(p.jwks_uri, "jwks") ||
      (!p.revocation_endpoint.empty() && !secure_endpoint(p.revocation_endpoint, "revocation"))) {
    co_return std::nullopt;
  }
  co_return p;
}

asio::awaitable<std::string> Core::exchange(std::shared_ptr<Flow> flow, std::string code) {
  // Returns an empty text on success and "failed" otherwise. The redirect address repeats the one
  // from the authorization request, and the verifier proves that this is the program that sent the
  // challenge.
  auto request = http::form_request("POST", flow->token_endpoint,
                                    {{"grant_type", "authorization_code"},
                                     {"code", code},
                                     {"redirect_uri", flow->redirect_uri},
                                     {"client_id", flow->client_id},
                                     {"code_verifier", flow->verifier}});
  request.timeout = kSignInProviderTimeout;
  auto answer = co_await client_->send(std::move(request));
  if (!answer) {
    log::event(log::Level::info, kSignInModule, "account_exchange_failed", {{"error", answer.error().message}});
    co_return "failed";
  }
  Json body;
  // Any other status, or an answer that is not JSON, leaves the body without tokens and ends in
  // the refusal below.
  if (answer->status == 200) {
    if (auto parsed = json::parse(answer->body)) body = std::move(*parsed);
  }
  auto id_token = non_empty(body, "id_token");
  auto refresh_token = non_empty(body, "refresh_token");
  // Both tokens are required: one says who signed in, the other goes into the stored record. The
  // access token is optional.
  if (!id_token || !refresh_token) {
    log::event(log::Level::info, kSignInModule, "account_exchange_refused", {{"status", answer->status}});
    co_return "failed";
  }

  // The ID token counts only when the provider's own key signed it.
  auto jwks = co_await get_json(flow->jwks_uri);
  std::optional<Json> claims;
  // The claims are read only after the signature has passed, since id_claims does not look at the
  // signature itself.
  if (jwks && rs256_valid(*id_token, *jwks)) {
    claims = id_claims(*id_token, flow->issuer, flow->client_id, flow->nonce, now_seconds());
  }
  if (!claims) {
    log::event(log::Level::warn, kSignInModule, "account_id_token_rejected");
    co_return "failed";
  }

  Json record = Json::object();
  record["issuer"] = flow->issuer;
  record["client_id"] = flow->client_id;
  record["token_endpoint"] = flow->token_endpoint;
  record["revocation_endpoint"] = flow->revocation_endpoint;
  record["sub"] = str_of(*claims, "sub");
  auto username = non_empty(*claims, "nickname");
  // The first name that is present counts: nickname, then preferred_username, then an empty text.
  if (!username) username = non_empty(*claims, "preferred_username");
  record["username"] = username.value_or("");
  record["email"] = str_of(*claims, "email");
  record["name"] = name_of(*claims);
  // The refresh token enters the record only in encrypted form.
  record["refresh_token"] = fernet_.encrypt(*refresh_token);
  record["signed_in_at"] = utc_now_rfc3339();

  auto access = non_empty(body, "access_token");
  const auto expiry = expires_at(body);
  // Storing and closing exclude each other: a sign-in cancelled or replaced before this point stores nothing.
  auto write = [this, flow, &record, &access, expiry]() -> std::optional<db::Result<void>> {
    // Held for the whole store. Core::close needs the same lock to set closed, so it waits for a
    // store that has begun and bars one that has not.
    std::lock_guard lock(flow->store_mutex);
    // The outer optional being empty means the flow was closed; a database failure travels in the
    // inner result. The two are told apart below.
    if (flow->closed) return std::nullopt;
    auto stored = store(std::move(record));
    // The access token is taken over only once the record is stored, so a failed store leaves no
    // new token behind.
    if (stored && access) set_token(std::move(*access), expiry);
    return stored;
  };
  // The lambda refers to locals of this coroutine, which stay alive because it waits here for the
  // result.
  auto stored = co_await runtime::blocking(write);
  if (!stored) {
    log::event(log::Level::info, kSignInModule, "account_sign_in_closed");
    co_return "failed";
  }
  if (!*stored) {
    log::event(log::Level::warn, kSignInModule, "account_store_failed", {{"error", stored->error().text()}});
    co_return "failed";
  }
  log::event(log::Level::info, kSignInModule, "account_signed_in");
  // This runs before answer calls finish, so the flow may still be the current one at this moment.
  notify_signed_in();
  co_return "";
}

void Core::close(const std::shared_ptr<Flow>& flow) {
  // Must come first. start_sign_in tests done under the listener's and the timer's lock, so either
  // it sees the flag and keeps nothing, or what it put there is found and taken below.
  flow->done.store(true);
  {
    std::lock_guard lock(flow->store_mutex);
    flow->closed = true;
  }
  std::optional<runtime::AbortHandle> timer;
  {
    std::lock_guard lock(flow->timer_mutex);
    // Taking the handle out leaves nothing for a second close to abort; the listener below is
    // handled the same way.
    timer = std::exchange(flow->timer_task, std::nullopt);
  }
  if (timer) timer->abort();
  std::unique_ptr<http_server::Server> listener;
  {
    std::lock_guard lock(flow->listener_mutex);
    listener = std::exchange(flow->listener, nullptr);
  }
  if (listener) stop_listening(flow, *listener, config_.listener_closed);
  std::lock_guard lock(mem_mutex_);
  // A newer flow may have taken the place already, and it must not be dropped along with this one.
  if (mem_.flow == flow) mem_.flow.reset();
}

void Core::finish(const std::shared_ptr<Flow>& flow, std::string outcome) {
  {
    // A flow that was closed meanwhile (cancelled, replaced, timed out) leaves the error to whoever closed it.
    // The error and the end of the flow are seen together.
    std::lock_guard lock(mem_mutex_);
    if (mem_.flow == flow) {
      mem_.error = std::move(outcome);
      mem_.flow.reset();
    }
  }
  // close takes mem_mutex_ itself, so the block above has to release it first.
  close(flow);
}

void Core::expire(const std::shared_ptr<Flow>& flow) {
  // Once a callback has claimed the flow, its outcome is not overwritten by a time-out.
  if (!flow->done.load()) {
    {
      std::lock_guard lock(mem_mutex_);
      if (mem_.flow == flow) {
        mem_.error = "timed_out";
        mem_.flow.reset();
      }
    }
    log::event(log::Level::info, kSignInModule, "account_sign_in_timed_out");
  }
  close(flow);
}

// ---- Account: starting and cancelling ----

asio::awaitable<db::Result<Json>> Account::start_sign_in() const {
  // The copy keeps the core alive across the suspensions below.
  auto core = core_;
  if (auto old = core->take_flow()) {
    core->close(old);
    // The old socket should be closed before listen tries the same ports again; the wait ends at
    // its limit even if it is not.
    co_await wait_listener(old);
  }
  core->set_error("");

  auto provider = co_await core->provider();
  if (!provider) {
    core->set_error("unavailable");
    co_return core->status_now();
  }

  auto flow = std::make_shared<Flow>();
  // The listener comes before the flow's values because the redirect address needs its port. A
  // callback that arrives in between is turned away, since listening() is still false.
  auto listener = listen(core, flow, core->config().ports);
  if (!listener) {
    log::event(log::Level::warn, kSignInModule, "account_no_free_port", {{"ports", ports_text(core->config().ports)}});
    core->set_error("failed");
    co_return core->status_now();
  }
  flow->issuer = provider->issuer;
  flow->client_id = provider->client_id;
  flow->token_endpoint = provider->token_endpoint;
  flow->revocation_endpoint = provider->revocation_endpoint;
  flow->jwks_uri = provider->jwks_uri;
  flow->redirect_uri = "http://127.0.0.1:" + std::to_string(listener->port()) + "/callback";
  auto pair = pkce();
  flow->verifier = std::move(pair.verifier);
  // The state ties the callback to this flow, and the nonce ties the ID token to it. They are
  // drawn independently.
  flow->state = token_urlsafe(32);
  flow->nonce = token_urlsafe(32);
  // offline_access asks for the refresh token, without which exchange fails.
  http::FormFields fields = {{"client_id", provider->client_id},
                             {"response_type", "code"},
                             {"scope", "openid profile email offline_access"},
                             {"redirect_uri", flow->redirect_uri},
                             {"state", flow->state},
                             {"nonce", flow->nonce},
                             {"code_challenge", pair.challenge},
                             {"code_challenge_method", "S256"}};
  if (!provider->audience.empty()) fields.emplace_back("audience", provider->audience);
  if (!provider->connection.empty()) fields.emplace_back("connection", provider->connection);
  // An endpoint that carries a query of its own keeps it.
  const char joint = provider->authorization_endpoint.find('?') == std::string::npos ? '?' : '&';
  // An endpoint ending in "/authorize" continues with '?', one ending in "/authorize?x=1" with
  // '&'.
  flow->auth_url = provider->authorization_endpoint + joint + http::form_encode(fields);

  // The flow is current before its tasks start, so that a quick callback or time-out finds it; a close that
  // comes first marks it done, and a task is then not started at all.
  std::shared_ptr<Flow> replaced;  // a sign-in started meanwhile by another request
  {
    std::lock_guard lock(core->mem_mutex_);
    // The slot may be filled again, because another request can have started a flow while this one
    // was waiting for the provider.
    replaced = std::exchange(core->mem_.flow, flow);
  }
  if (replaced) core->close(replaced);
  {
    std::lock_guard lock(flow->listener_mutex);
    // Testing and handing over happen under the lock with which close takes the listener, so it
    // cannot be left open by a close in between.
    if (!flow->done.load()) {
      flow->listener = std::move(listener);
    } else {
      stop_listening(flow, *listener, core->config().listener_closed);
    }
  }
  {
    std::lock_guard lock(flow->timer_mutex);
    // The same pairing with close, this time for the timer.
    if (!flow->done.load()) {
      flow->timer_task = runtime::spawn("account_sign_in_timer", [core, flow]() -> asio::awaitable<void> {
        co_await runtime::sleep_for(core->config().timeout);
        core->expire(flow);
      });
    }
  }
  log::event(log::Level::info, kSignInModule, "account_sign_in_started");
  co_return core->status_now();
}

asio::awaitable<void> Account::cancel_sign_in() const {
  auto core = core_;
  if (auto flow = core->take_flow()) {
    core->close(flow);
    // On return the port is normally closed, or the limit has passed.
    co_await wait_listener(flow);
  }
  // Also clears what an earlier sign-in left behind when none is running.
  core->set_error("");
}

}  // namespace quorvia::account
