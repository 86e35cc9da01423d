#include "backend/cloud/signin.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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
#include "backend/net/http.hpp"

namespace quorvia::account {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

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

std::unique_ptr<EVP_PKEY, PkeyFree> rsa_key(std::string_view n, std::string_view e) {
  std::unique_ptr<BIGNUM, BnFree> bn_n{
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr)};
  std::unique_ptr<BIGNUM, BnFree> bn_e{
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr)};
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

bool verify(EVP_PKEY* key, std::string_view input, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, MdFree> md{EVP_MD_CTX_new()};
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

std::string trimmed_issuer(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// ---- the browser sign-in ----

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kModule = "quorvia::account";
constexpr auto kProviderTimeout = 10s;
constexpr auto kHeadTimeout = 10s;
constexpr std::size_t kHeadLimit = 16384;
// How long closing a sign-in waits for its listener's socket to be closed.
constexpr auto kListenerCloseLimit = 5s;

// Whether a token or the person may be sent to `url`: https, or plain http to this computer. Anything else
// ends the sign-in before anything is sent there.
bool secure_endpoint(std::string_view url, std::string_view what) {
  if (!url.empty() && environment::secure(url)) return true;
  log::event(log::Level::warn, kModule, "account_provider_insecure",
             {{"endpoint", what},
              {"url", environment::redact_userinfo(url)},
              {"reason", "The sign-in service's address is neither https nor on this computer, so it is not used."}});
  return false;
}

double now_seconds() {
  const auto since = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return since > 0 ? since : 0.0;
}

std::string utc_now_rfc3339() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return out;
}

std::optional<tcp::acceptor> listen(const std::vector<std::uint16_t>& ports) {
  for (auto port : ports) {
    tcp::acceptor acceptor(runtime::io());
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (ec) continue;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    return acceptor;
  }
  return std::nullopt;
}

std::string ports_text(const std::vector<std::uint16_t>& ports) {
  std::string out;
  for (auto port : ports) out += (out.empty() ? "" : ",") + std::to_string(port);
  return out;
}

// Waits, within a limit, until the flow's listener has closed its socket.
asio::awaitable<void> wait_listener(std::shared_ptr<Flow> flow) {
  const auto deadline = runtime::Clock::now() + kListenerCloseLimit;
  while (!flow->listener_ended.load()) {
    const auto now = runtime::Clock::now();
    if (now >= deadline) {
      log::event(log::Level::warn, kModule, "account_listener_still_open");
      co_return;
    }
    co_await flow->listener_end.wait_for(std::min<runtime::Clock::duration>(deadline - now, 100ms));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query's pairs; pairs with an empty value are left out, and of several with one name the first counts.
std::map<std::string, std::string> query_pairs(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto value = eq == std::string_view::npos ? std::string() : form_unescape(pair.substr(eq + 1));
    if (value.empty()) continue;
    out.emplace(form_unescape(pair.substr(0, eq)), std::move(value));
  }
  return out;
}

// The path and the query of a request target, read as an address relative to http://127.0.0.1/ would be.
struct Target {
  std::string path;
  std::string query;
};

std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (segment == "." || segment == "%2e" || segment == "%2E") {
      if (last) segments.emplace_back();
    } else if (segment == ".." || segment == ".%2e" || segment == "%2e." || segment == "%2e%2e" || segment == ".%2E" ||
               segment == "%2E." || segment == "%2E%2E") {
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
    if (c == '\t' || c == '\n' || c == '\r') continue;
    target += c == '\\' ? '/' : c;
  }
  if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  std::string query;
  if (const auto q = target.find('?'); q != std::string::npos) {
    query = target.substr(q + 1);
    target.resize(q);
  }
  // A scheme: letters, digits, '+', '-', '.' before a ':' (first a letter).
  const auto colon = target.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(target[0])) &&
      target.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") >= colon) {
    const std::string scheme = target.substr(0, colon);
    if (!http::iequals(scheme, "http") && !http::iequals(scheme, "https")) return std::nullopt;
    target = target.substr(colon + 1);
    if (target.rfind("//", 0) != 0 && !http::iequals(scheme, "http")) return std::nullopt;
  }
  if (target.rfind("//", 0) == 0) {
    const auto slash = target.find('/', 2);
    if (slash == 2) return std::nullopt;  // an empty host
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  if (target.empty() || target[0] != '/') target = "/" + target;
  return Target{remove_dot_segments(target), std::move(query)};
}

asio::awaitable<void> respond(tcp::socket& socket, std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::optional<std::string>> read_head(tcp::socket& socket) {
  std::string data;
  char buffer[2048];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    data.append(buffer, n);
    if (const auto end = data.find("\r\n\r\n"); end != std::string::npos) co_return data.substr(0, end + 4);
    if (data.size() > kHeadLimit) co_return std::nullopt;
  }
}

asio::awaitable<void> serve(std::shared_ptr<Core> core, std::shared_ptr<Flow> flow, tcp::socket& socket) {
  auto head = co_await runtime::with_timeout(read_head(socket), kHeadTimeout);
  if (!head || !*head) co_return;
  const std::string_view line = std::string_view(**head).substr(0, (*head)->find('\r'));
  std::vector<std::string_view> parts;
  std::string_view rest = line;
  while (parts.size() < 2) {
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) break;
    parts.push_back(rest.substr(0, space));
    rest = rest.substr(space + 1);
  }
  parts.push_back(rest);
  if (parts.size() != 3) co_return;

  auto target = resolve(parts[1]);
  if (!target || parts[0] != "GET" || target->path != "/callback") {
    co_await respond(socket, "404 Not Found", "");
    co_return;
  }
  auto params = query_pairs(target->query);
  auto state = params.find("state");
  if (state == params.end() || state->second != flow->state || flow->done.exchange(true)) {
    co_await respond(socket, "400 Bad Request", page(false));
    co_return;
  }
  std::string outcome;
  if (auto code = params.find("code"); code == params.end()) {
    auto error = params.find("error");
    log::event(log::Level::info, kModule, "account_sign_in_denied",
               {{"error", error == params.end() ? std::string() : error->second}});
    outcome = "denied";
  } else {
    outcome = co_await core->exchange(flow, code->second);
  }
  core->finish(flow, outcome);
  co_await respond(socket, "200 OK", page(outcome.empty()));
}

asio::awaitable<void> handle(std::shared_ptr<Core> core, std::shared_ptr<Flow> flow, tcp::socket socket) {
  co_await serve(core, flow, socket);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Core> core, std::shared_ptr<Flow> flow, tcp::acceptor acceptor) {
  // However the loop ends, its socket is closed before anyone is told it ended.
  struct Ended {
    tcp::acceptor& acceptor;
    Flow& flow;
    const Config& config;
    ~Ended() {
      boost::system::error_code ec;
      acceptor.close(ec);
      flow.listener_ended.store(true);
      flow.listener_end.notify();
      if (config.listener_closed) config.listener_closed();
    }
  } ended{acceptor, *flow, core->config()};
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      log::event(log::Level::info, kModule, "account_accept_failed", {{"error", ec.message()}});
      co_await runtime::sleep_for(100ms);
      continue;
    }
    runtime::spawn("account_callback", [core, flow, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
      co_await handle(core, flow, std::move(socket));
    });
  }
}

}  // namespace

std::string token_urlsafe(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // No usable randomness means no safe sign-in; this is not input, so it is not an error value.
    std::abort();
  }
  return base64::encode_url(raw);
}

std::string pkce_challenge(std::string_view verifier) { return base64::encode_url(sha256(verifier)); }

Pkce pkce() {
  Pkce out;
  out.verifier = token_urlsafe(64);
  out.challenge = pkce_challenge(out.verifier);
  return out;
}

std::optional<std::string> b64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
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
  if (first == std::string_view::npos || first == last) return false;
  auto header = b64_json(token.substr(0, first));
  auto signature = b64url_decode(token.substr(last + 1));
  if (!header || !signature || !header->contains("alg") || (*header)["alg"] != "RS256") return false;
  if (!jwks.is_object() || !jwks.contains("keys") || !jwks["keys"].is_array()) return false;
  const Json kid = header->value("kid", Json());
  for (const auto& key : jwks["keys"]) {
    if (!key.is_object() || key.value("kty", Json()) != "RSA") continue;
    if (kid.is_string() && key.value("kid", Json()) != kid) continue;
    if (!key.value("n", Json()).is_string() || !key.value("e", Json()).is_string()) continue;
    auto n = b64url_decode(key["n"].get<std::string>());
    auto e = b64url_decode(key["e"].get<std::string>());
    if (!n || !e) continue;
    auto pkey = rsa_key(*n, *e);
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
  if (!b64_json(token.substr(0, first)) || !b64url_decode(token.substr(second + 1))) return std::nullopt;
  auto claims = b64_json(token.substr(first + 1, second - first - 1));
  if (!claims) return std::nullopt;
  const Json& c = *claims;

  std::string iss;
  if (c.contains("iss")) iss = c["iss"].is_string() ? c["iss"].get<std::string>() : c["iss"].dump();
  if (trimmed_issuer(std::move(iss)) != issuer) return std::nullopt;

  bool audience = false;
  if (c.contains("aud")) {
    const Json& aud = c["aud"];
    if (aud.is_array()) {
      for (const auto& a : aud) audience = audience || (a.is_string() && a.get<std::string>() == client_id);
    } else {
      audience = aud.is_string() && aud.get<std::string>() == client_id;
    }
  }
  if (!audience) return std::nullopt;
  if (!c.contains("nonce") || !c["nonce"].is_string() || c["nonce"].get<std::string>() != nonce) return std::nullopt;
  if (!c.contains("exp") || !c["exp"].is_number() || c["exp"].get<double>() < now - 60) return std::nullopt;
  if (!c.contains("sub") || !c["sub"].is_string() || c["sub"].get<std::string>().empty()) return std::nullopt;
  return claims;
}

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
  http::Request request{.url = url};
  request.headers.add("Accept", "application/json");
  request.timeout = kProviderTimeout;
  auto answer = co_await client_->send(std::move(request));
  if (!answer) {
    log::event(log::Level::info, kModule, "account_unreachable",
               {{"url", environment::redact_userinfo(url)}, {"error", answer.error().message}});
    co_return std::nullopt;
  }
  if (answer->status != 200) {
    log::event(log::Level::info, kModule, "account_refused",
               {{"url", environment::redact_userinfo(url)}, {"status", answer->status}});
    co_return std::nullopt;
  }
  auto body = json::parse(answer->body);
  if (!body || !body->is_object()) co_return std::nullopt;
  co_return std::move(*body);
}

asio::awaitable<std::optional<Provider>> Core::provider() const {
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
  p.connection = std::string(text::trim(str_of(auth, "connection")));
  if (p.issuer.empty() || !secure_endpoint(p.issuer, "issuer")) co_return std::nullopt;

  auto discovery = co_await get_json(p.issuer + "/.well-known/openid-configuration");
  if (!discovery) co_return std::nullopt;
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
  if (!secure_endpoint(p.authorization_endpoint, "authorization") || !secure_endpoint(p.token_endpoint, "token") ||
      !secure_endpoint(p.jwks_uri, "jwks") ||
      (!p.revocation_endpoint.empty() && !secure_endpoint(p.revocation_endpoint, "revocation"))) {
    co_return std::nullopt;
  }
  co_return p;
}

asio::awaitable<std::string> Core::exchange(std::shared_ptr<Flow> flow, std::string code) {
  auto request = http::form_request("POST", flow->token_endpoint,
                                    {{"grant_type", "authorization_code"},
                                     {"code", code},
                                     {"redirect_uri", flow->redirect_uri},
                                     {"client_id", flow->client_id},
                                     {"code_verifier", flow->verifier}});
  request.timeout = kProviderTimeout;
  auto answer = co_await client_->send(std::move(request));
  if (!answer) {
    log::event(log::Level::info, kModule, "account_exchange_failed", {{"error", answer.error().message}});
    co_return "failed";
  }
  Json body;
  if (answer->status == 200) {
    if (auto parsed = json::parse(answer->body)) body = std::move(*parsed);
  }
  auto id_token = non_empty(body, "id_token");
  auto refresh_token = non_empty(body, "refresh_token");
  if (!id_token || !refresh_token) {
    log::event(log::Level::info, kModule, "account_exchange_refused", {{"status", answer->status}});
    co_return "failed";
  }

  // The ID token counts only when the provider's own key signed it.
  auto jwks = co_await get_json(flow->jwks_uri);
  std::optional<Json> claims;
  if (jwks && rs256_valid(*id_token, *jwks)) {
    claims = id_claims(*id_token, flow->issuer, flow->client_id, flow->nonce, now_seconds());
  }
  if (!claims) {
    log::event(log::Level::warn, kModule, "account_id_token_rejected");
    co_return "failed";
  }

  Json record = Json::object();
  record["issuer"] = flow->issuer;
  record["client_id"] = flow->client_id;
  record["token_endpoint"] = flow->token_endpoint;
  record["revocation_endpoint"] = flow->revocation_endpoint;
  record["sub"] = str_of(*claims, "sub");
  auto username = non_empty(*claims, "nickname");
  if (!username) username = non_empty(*claims, "preferred_username");
  record["username"] = username.value_or("");
  record["email"] = str_of(*claims, "email");
  record["name"] = name_of(*claims);
  record["refresh_token"] = fernet_.encrypt(*refresh_token);
  record["signed_in_at"] = utc_now_rfc3339();

  auto access = non_empty(body, "access_token");
  const auto expiry = expires_at(body);
  // Storing and closing exclude each other: a sign-in cancelled or replaced before this point stores nothing.
  auto write = [this, flow, &record, &access, expiry]() -> std::optional<db::Result<void>> {
    std::lock_guard lock(flow->store_mutex);
    if (flow->closed) return std::nullopt;
    auto stored = store(std::move(record));
    if (stored && access) set_token(std::move(*access), expiry);
    return stored;
  };
  auto stored = co_await runtime::blocking(write);
  if (!stored) {
    log::event(log::Level::info, kModule, "account_sign_in_closed");
    co_return "failed";
  }
  if (!*stored) {
    log::event(log::Level::warn, kModule, "account_store_failed", {{"error", stored->error().text()}});
    co_return "failed";
  }
  log::event(log::Level::info, kModule, "account_signed_in");
  notify_signed_in();
  co_return "";
}

void Core::close(const std::shared_ptr<Flow>& flow) {
  flow->done.store(true);
  {
    std::lock_guard lock(flow->store_mutex);
    flow->closed = true;
  }
  std::optional<runtime::AbortHandle> timer;
  {
    std::lock_guard lock(flow->timer_mutex);
    timer = std::exchange(flow->timer_task, std::nullopt);
  }
  if (timer) timer->abort();
  std::optional<runtime::AbortHandle> listener;
  {
    std::lock_guard lock(flow->listener_mutex);
    listener = std::exchange(flow->listener_task, std::nullopt);
  }
  if (listener) listener->abort();
  std::lock_guard lock(mem_mutex_);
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
  close(flow);
}

void Core::expire(const std::shared_ptr<Flow>& flow) {
  if (!flow->done.load()) {
    {
      std::lock_guard lock(mem_mutex_);
      if (mem_.flow == flow) {
        mem_.error = "timed_out";
        mem_.flow.reset();
      }
    }
    log::event(log::Level::info, kModule, "account_sign_in_timed_out");
  }
  close(flow);
}

// ---- Account: starting and cancelling ----

asio::awaitable<db::Result<Json>> Account::start_sign_in() const {
  auto core = core_;
  if (auto old = core->take_flow()) {
    core->close(old);
    co_await wait_listener(old);
  }
  core->set_error("");

  auto provider = co_await core->provider();
  if (!provider) {
    core->set_error("unavailable");
    co_return core->status_now();
  }
  auto acceptor = listen(core->config().ports);
  if (!acceptor) {
    log::event(log::Level::warn, kModule, "account_no_free_port", {{"ports", ports_text(core->config().ports)}});
    core->set_error("failed");
    co_return core->status_now();
  }

  auto flow = std::make_shared<Flow>();
  flow->issuer = provider->issuer;
  flow->client_id = provider->client_id;
  flow->token_endpoint = provider->token_endpoint;
  flow->revocation_endpoint = provider->revocation_endpoint;
  flow->jwks_uri = provider->jwks_uri;
  flow->redirect_uri = "http://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()) + "/callback";
  auto pair = pkce();
  flow->verifier = std::move(pair.verifier);
  flow->state = token_urlsafe(32);
  flow->nonce = token_urlsafe(32);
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
  flow->auth_url = provider->authorization_endpoint + joint + http::form_encode(fields);

  // The flow is current before its tasks start, so that a quick callback or time-out finds it; a close that
  // comes first marks it done, and a task is then not started at all.
  std::shared_ptr<Flow> replaced;  // a sign-in started meanwhile by another request
  {
    std::lock_guard lock(core->mem_mutex_);
    replaced = std::exchange(core->mem_.flow, flow);
  }
  if (replaced) core->close(replaced);
  {
    std::lock_guard lock(flow->listener_mutex);
    if (!flow->done.load()) {
      flow->listener_task = runtime::spawn(
          "account_listener", [core, flow, acceptor = std::move(*acceptor)]() mutable -> asio::awaitable<void> {
            co_await accept_loop(core, flow, std::move(acceptor));
          });
    } else {
      boost::system::error_code ec;
      acceptor->close(ec);
      flow->listener_ended.store(true);
      flow->listener_end.notify();
      if (core->config().listener_closed) core->config().listener_closed();
    }
  }
  {
    std::lock_guard lock(flow->timer_mutex);
    if (!flow->done.load()) {
      flow->timer_task = runtime::spawn("account_sign_in_timer", [core, flow]() -> asio::awaitable<void> {
        co_await runtime::sleep_for(core->config().timeout);
        core->expire(flow);
      });
    }
  }
  log::event(log::Level::info, kModule, "account_sign_in_started");
  co_return core->status_now();
}

asio::awaitable<void> Account::cancel_sign_in() const {
  auto core = core_;
  if (auto flow = core->take_flow()) {
    core->close(flow);
    co_await wait_listener(flow);
  }
  core->set_error("");
}

}  // namespace quorvia::account
