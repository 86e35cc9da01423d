#pragma once
// A small HTTP/1.1 server on the shared runtime, for local listeners (the developer tool's `serve`, the
// local MCP server, the sign-in callback) and test peers.
//
// Each connection is served on its own strand, one request after another (keep-alive). A request's body
// limit is picked from its method and target before the body is read; a body over the limit is never
// buffered: the request is answered 413 and the connection closed. A listener that must decide on a
// request from its head alone (a token check) gives a `screen`, which runs before the body is read. A request with more
// than one Host or more than one Origin header is answered 400, whatever the options. When a list of accepted Host
// values is given, any other Host (or none) is refused before the body is read; the same holds for a list of accepted
// Origin values, which keeps web pages of other sites out. A listener that serves one request per connection, or that
// must not answer what is not HTTP, says so in its `Options`.
//
// No connection is held for ever: a header must arrive within `header_limit`, a body within
// `body_time_limit`, a kept-alive connection may wait for its next request for `idle_limit`, and at most
// `max_connections` are open at once, so silent or slow sockets can neither use up the process's
// descriptors nor keep other clients out.
//
// A request whose handler (or screen) is cut by a stop (see `runtime::is_stop`) is logged as
// `request_stopped` and its connection closed unanswered; what else a handler throws is answered 500.
//
//   auto server = http_server::Server::start({.port = 0, .handler = [](http_server::ServerRequest req)
//       -> asio::awaitable<http_server::ServerResponse> { co_return http_server::text(200, req.target); }});
//   if (!server) ...;                 // the port was taken ...
//   (*server)->port();                // the bound port
//   (*server)->stop();
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "backend/net/http.hpp"

namespace quorvia::http_server {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  http::Headers headers;
  std::string body;
};

struct ServerResponse {
  std::uint16_t status = 200;
  http::Headers headers;  // Content-Length is set by the server
  std::string body;
};

// A plain-text answer ("text/plain; charset=utf-8").
[[nodiscard]] ServerResponse text(std::uint16_t status, std::string body);

// The answer to an over-limit body.
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
// The limit when `Options::body_limit` is not set.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

using Handler = std::function<asio::awaitable<ServerResponse>(ServerRequest)>;
// Looks at a request before its body is read: the request as the handler will get it, its body still
// empty. An answer it gives is sent in place of the handler's, the body never read (the connection then
// closes, unless the request had no body); nothing lets the request go on to its body and the handler.
using Screen = std::function<asio::awaitable<std::optional<ServerResponse>>(ServerRequest head)>;
// The largest body accepted for a request, from its method and target.
using BodyLimit = std::function<std::size_t(std::string_view method, std::string_view target)>;

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port (see `Server::port`)
  BodyLimit body_limit;
  // The answer to a body over the limit; the plain text `kBodyTooLarge` when not set.
  std::optional<ServerResponse> too_large;
  // When not empty, only requests whose Host header equals one of these (ignoring letter case) are
  // served; a missing Host is answered 400, another one 421.
  std::vector<std::string> allowed_hosts;
  // When not empty, a request that carries an Origin header (as browsers send with a page's fetches and
  // form posts) is served only when it equals one of these (ignoring letter case), such as
  // "http://127.0.0.1:8790"; any other Origin or "null" is answered 403. A request without Origin is
  // served.
  std::vector<std::string> allowed_origins;
  // How long a request's header may take to arrive: from the connection's start for its first request,
  // from its first byte for a later one. A connection past it is closed without an answer.
  std::chrono::steady_clock::duration header_limit = std::chrono::seconds(10);
  // How long a request's body may take to arrive, from the end of its header (and its screen). A body
  // that comes slower is a slow client: it is answered 408 and the connection closed.
  std::chrono::steady_clock::duration body_time_limit = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for the first byte of its next request; also the bound for
  // writing one answer.
  std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(60);
  // Connections open at once. The one after them is still accepted, and another is closed to make room:
  // the one that has waited longest for a request (one whose request is already in its socket, unread,
  // does not count as waiting), else the one that has been reading its request's header or body the
  // longest, which is answered 503 with "Retry-After" before it closes; a connection accepted or answered
  // less than `first_bytes_grace` ago, whose next request may still be on its way, only after those. While
  // every other connection is busy with a screen, a handler or an answer, accepting pauses until one ends.
  std::size_t max_connections = 128;
  // How long a just-accepted connection without a byte yet, or a kept-alive one just answered, counts as a
  // request on its way, not as silent.
  std::chrono::steady_clock::duration first_bytes_grace = std::chrono::seconds(1);
  // False: one request per connection; the answer says "Connection: close" and the connection ends.
  bool keep_alive = true;
  // The largest request head (request line and header fields); a longer one is a malformed request.
  std::uint32_t head_limit = 8 * 1024;
  // A malformed request is answered 400 when true; when false its connection is closed without a word.
  bool answer_malformed = true;
  Handler handler;
  Screen screen;  // not set: every request goes on to its body
};

struct ServerError {
  std::error_code code;
  std::string message;
};

// Runs on the shared runtime (`runtime::io()`). Thread-safe. Destroying it stops it.
class Server {
 public:
  // Binds and starts accepting. Fails when the address is unusable or the port is taken.
  [[nodiscard]] static std::expected<std::unique_ptr<Server>, ServerError> start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // Stops accepting and closes every connection, also those that a `stop_accepting` left open; a handler
  // still running is cancelled. Idempotent.
  void stop();
  // Stops accepting: the listening socket is closed, then `closed` runs (on the server's strand). Open
  // connections are not cut: each ends after the request it is on (an idle keep-alive connection waits
  // for its next request, up to `idle_limit`), unless `stop` follows. A later `stop_accepting` changes
  // nothing more (`closed` still runs).
  //
  // Destroying the server stops it, unless `stop_accepting` came first: its connections then still end
  // after their request.
  void stop_accepting(std::function<void()> closed = {});

 private:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvia::http_server
