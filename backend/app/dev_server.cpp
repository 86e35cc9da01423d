#include "backend/app/dev_server.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <utility>
#include <vector>

#include "backend/api/routes.hpp"
#include "backend/app/app.hpp"
#include "backend/common/text.hpp"
#include "backend/crypto/digest.hpp"

namespace quorvia::dev_server {
namespace {

constexpr std::size_t kKeyBytes = 32;
// Named apart from the routes' own query parameters (one route reads a "key" of its own).
constexpr std::string_view kKeyParam = "dev_key";
constexpr std::string_view kRefused = R"({"detail":"Missing or wrong key: open the address that the server printed"})";

// The pieces of `text` between each `separator`.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
  // The result is never empty: "a&&b" gives "a", "" and "b", and an empty text gives one empty
  // piece. The pieces are views into `text`, which must outlive them.
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto end = text.find(separator, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// A request target with every "dev_key" parameter taken out of its query, and the first one's value.
struct Keyless {
  std::string target;
  std::optional<std::string> key;
};

// Works on the raw target without percent-decoding. "/a?x=1&dev_key=K&y=2#f" becomes
// "/a?x=1&y=2#f" with key "K", and "/?dev_key=K" becomes "/", since the "?" is put back only when
// a parameter is left.
Keyless take_key(std::string_view target) {
  const auto query_at = target.find('?');
  if (query_at == std::string_view::npos) return {std::string(target), std::nullopt};
  const auto fragment_at = target.find('#', query_at);
  const auto query = target.substr(
      query_at + 1, fragment_at == std::string_view::npos ? std::string_view::npos : fragment_at - query_at - 1);
  Keyless out{std::string(target.substr(0, query_at)), std::nullopt};
  std::string kept;
  for (const auto& part : pieces(query, '&')) {
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (part.substr(0, eq) == kKeyParam) {
      // The first key wins, but later ones are still dropped from the target. A bare "dev_key"
      // without "=" counts as a key with an empty value.
      if (!out.key) out.key = std::string(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
      continue;
    }
    if (!kept.empty()) kept += '&';
    kept += part;
  }
  if (!kept.empty()) out.target += "?" + kept;
  if (fragment_at != std::string_view::npos) out.target += target.substr(fragment_at);
  return out;
}

// The key's length is no secret; its bytes are compared in constant time.
bool same_key(std::string_view given, std::string_view key) {
  // The size test must come first: it keeps CRYPTO_memcmp, which reads `key.size()` bytes from
  // both sides, inside `given`.
  return given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

// Looks through every Cookie header and every pair in it, so one matching pair is enough even when
// another of the same name holds a stale key. Pairs are usually parted by "; ", hence the trim
// before the name is compared.
bool cookie_carries(const http::Headers& headers, std::string_view name, std::string_view key) {
  bool found = false;
  for (const auto& [field, value] : headers) {
    if (!http::iequals(field, "cookie")) continue;
    for (const auto& pair : pieces(value, ';')) {
      const auto item = text::trim(pair);
      const auto eq = item.find('=');
      if (eq != std::string_view::npos && item.substr(0, eq) == name && same_key(item.substr(eq + 1), key))
        found = true;
    }
  }
  return found;
}

}  // namespace

// The match is exact at the edges: "/health?x=1" is a backend path, while "/healthz" and "/api"
// without its trailing slash are page files.
bool is_backend_path(std::string_view target) {
  const auto path = target.substr(0, target.find_first_of("?#"));
  return path == "/health" || path.starts_with("/api/") || path.starts_with("/agent/");
}

std::string new_key() {
  std::array<unsigned char, kKeyBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();  // no secure randomness left
  // Hexadecimal digits need no escaping in a query or a cookie, which lets the key be compared as
  // it was sent.
  return digest::hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string address(std::uint16_t port, std::string_view key) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?" + std::string(kKeyParam) + "=" + std::string(key);
}

std::string cookie_name(std::uint16_t port) { return "quorvia_dev_key_" + std::to_string(port); }

std::expected<std::unique_ptr<http_server::Server>, std::string> serve(std::shared_ptr<App> app, std::uint16_t port,
                                                                       std::string key, PageFiles pages,
                                                                       http_server::Options limits) {
  // Two empty texts are equal to `same_key`, so an empty key would let in any request with a bare
  // "dev_key".
  if (key.empty()) return std::unexpected("the server needs a key");
  // The caller's limits are only the base; the fields assigned below replace whatever they held.
  http_server::Options options = std::move(limits);
  options.address = "127.0.0.1";
  options.port = port;
  const std::string authority = std::to_string(port);
  options.allowed_hosts = {"127.0.0.1:" + authority, "localhost:" + authority};
  options.allowed_origins = {"http://127.0.0.1:" + authority, "http://localhost:" + authority};
  options.body_limit = [app](std::string_view method, std::string_view target) {
    return app->router().body_limit(method, target);
  };
  const std::string set_cookie = cookie_name(port) + "=" + key + "; Path=/; HttpOnly; SameSite=Strict";
  // Decided on the head alone, so that a refused request's body is never read.
  options.screen = [key, name = cookie_name(port), set_cookie, has_pages = static_cast<bool>(pages)](
                       http_server::ServerRequest head) -> asio::awaitable<std::optional<http_server::ServerResponse>> {
    // The cut target is used for the redirect only; the handler gets the target with the key still
    // in it.
    auto keyless = take_key(head.target);
    const bool by_query = keyless.key && same_key(*keyless.key, key);
    if (!by_query && !cookie_carries(head.headers, name, key)) {
      http_server::ServerResponse refused{.status = 401, .body = std::string(kRefused)};
      refused.headers.add("Content-Type", "application/json");
      co_return refused;
    }
    // Only a page load is redirected. A keyed route call, or a keyed POST, passes on to the
    // handler, which sets the cookie on its answer instead.
    if (by_query && has_pages && (head.method == "GET" || head.method == "HEAD") && !is_backend_path(keyless.target)) {
      http_server::ServerResponse moved{.status = 303};
      moved.headers.add("Set-Cookie", set_cookie);
      moved.headers.add("Location", std::move(keyless.target));
      moved.headers.add("Cache-Control", "no-store");
      co_return moved;
    }
    // No answer from the screen means that the request goes on to the handler.
    co_return std::nullopt;
  };
  options.handler = [app, key, set_cookie, pages = std::move(pages)](
                        http_server::ServerRequest request) -> asio::awaitable<http_server::ServerResponse> {
    http_server::ServerResponse response;
    // The screen let only keyed requests through; a key in the query also sets the cookie.
    auto keyless = take_key(request.target);
    // Must happen before the page callback or the route table sees the target, as both are to work
    // without the key.
    request.target = std::move(keyless.target);
    if (keyless.key && same_key(*keyless.key, key)) response.headers.add("Set-Cookie", set_cookie);
    if (pages && !is_backend_path(request.target)) {
      auto file = pages(request.target);
      response.status = file ? 200 : 404;
      if (file) {
        response.headers.add("Content-Type", std::move(file->content_type));
        response.body = std::move(file->bytes);
      }
      co_return response;
    }
    // The method as sent (methods are case-sensitive over HTTP), and the content type as sent, or none:
    // a route that takes JSON refuses anything else. What a handler throws is answered 500 by the server.
    std::string content_type(request.headers.get("content-type").value_or(""));
    auto answer = co_await app->router().handle(std::move(request.method), std::move(request.target),
                                                std::move(content_type), std::move(request.body));
    response.status = answer.status;
    response.headers.add("Content-Type", std::move(answer.content_type));
    // Only route answers are repaired as text; page bytes went out unchanged above, since an image
    // would be damaged by it.
    response.body = text::to_valid_utf8(std::move(answer.body));
    co_return response;
  };
  auto server = http_server::Server::start(std::move(options));
  if (!server) return std::unexpected("could not listen on 127.0.0.1:" + authority + ": " + server.error().message);
  return std::move(*server);
}

}  // namespace quorvia::dev_server
