#pragma once
// Outbound HTTP(S): one shared client for every cloud, identity-provider, analytics and model-provider call.
//
// A `Client` drives all of its requests at once on the runtime's event loop, with a connection pool for
// each io thread that sends (a strand of its own there waits on the sockets), so a slow peer ties up no
// thread and a request stays on the thread that runs it. `send` is an awaitable that completes on the caller's executor
// and honours asio cancellation: a cancelled send (a lost `runtime::with_timeout` race, an aborted task) drops the
// transfer at once and closes its connection.
//
// TLS is verified against the system's roots. No proxy is used, whatever the environment says, and
// redirects are followed only when a request asks for it. Nothing here logs a header or a body.
//
//   auto request = http::json_request("POST", base + "/v1/messages", body);
//   request.headers.add("x-api-key", key);
//   request.timeout = std::chrono::seconds(600);
//   QV_CO_ASSIGN_OR_RETURN(auto answer, co_await client->send(std::move(request)));
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/common/json_fwd.hpp"
#include "backend/common/text.hpp"

namespace quorvia {
namespace asio = boost::asio;
}

namespace quorvia::http {

// Header fields in the order they were added; names compare without regard to letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The value of the first field called `name`; nothing when there is none.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }

  [[nodiscard]] std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  [[nodiscard]] std::vector<Field>::const_iterator end() const { return fields_.end(); }
  [[nodiscard]] std::size_t size() const { return fields_.size(); }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Header names and host names compare ignoring ASCII letter case.
using text::iequals;

// Called with each piece of a streamed answer's body as it arrives, together with the answer's status.
// Runs on the sender's executor, one piece at a time; the transfer pauses until it returns. Return false
// to stop reading: `send` then succeeds with the status and headers and drops the connection.
using ChunkFn = std::function<bool(std::uint16_t status, std::string_view chunk)>;

// The most body bytes an answer may bring when its request sets no bound of its own.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{64} << 20;

struct Request {
  std::string method = "GET";
  std::string url;  // http or https
  Headers headers;  // sent in this order, after the ones the transfer itself needs (Host ...)
  std::string body;
  // Limit on the whole exchange, from connecting to the last byte of the answer. None: no limit beyond
  // the client's connect time-out.
  std::optional<std::chrono::milliseconds> timeout;
  // Limit until the answer's status and headers are in.
  std::optional<std::chrono::milliseconds> head_timeout;
  // Once the head is in: the longest wait for the next piece of the body.
  std::optional<std::chrono::milliseconds> idle_timeout;
  bool follow_redirects = false;
  // When set the body is handed over piece by piece and `Response::body` stays empty.
  ChunkFn on_chunk;
  // The most body bytes the answer may bring, counted as they arrive, whether collected or streamed. An
  // answer whose Content-Length is larger fails before any of its body is read; one that brings more fails
  // as the byte past the bound arrives. Either way the send fails with `too_large` and the connection is
  // dropped at once.
  std::size_t max_body = kDefaultMaxBody;
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;  // of the final answer (not of 1xx or followed redirects)
  std::string body;
};

enum class ErrorKind {
  connect,    // name lookup failed, or no connection could be made
  timeout,    // one of the limits passed (connecting included)
  tls,        // TLS handshake or certificate check failed
  refused,    // the request itself was unusable (bad URL, method or header); nothing was sent
  cancelled,  // the send was cancelled, or the client went away
  too_large,  // the answer's body is (or says it is) longer than the request's `max_body`
  other,      // any other transport failure (connection broken mid-answer ...)
};

// `message` is for logs and people: it names what failed and never holds a header value or a body.
struct HttpError {
  ErrorKind kind = ErrorKind::other;
  std::string message;
  // Set when the failure struck after the answer's head had arrived (a time-out or a broken connection
  // while the body was being read): that status and those headers, with an empty body. Never set for
  // `too_large`: such an answer is not to be read as one with an empty body.
  std::optional<Response> head;
};

using Result = std::expected<Response, HttpError>;

using FormFields = std::vector<std::pair<std::string, std::string>>;
// The fields as application/x-www-form-urlencoded text, in the given order: letters, digits and `*-._`
// stay, a blank becomes "+", every other byte becomes %XX (upper-case hex).
[[nodiscard]] std::string form_encode(const FormFields& fields);
// A request whose body is `body` as compact JSON, with content type application/json.
[[nodiscard]] Request json_request(std::string method, std::string url, const Json& body);
// A request whose body is `form_encode(fields)`, with content type application/x-www-form-urlencoded.
[[nodiscard]] Request form_request(std::string method, std::string url, const FormFields& fields);

// The content coding an answer's body came in, when it names one: the client asks for none (it sends no
// Accept-Encoding) and hands bodies over as they came, so such a body is not the answer's text. Nothing for
// a body with no coding or "identity".
[[nodiscard]] std::optional<std::string> content_coding(const Headers& headers);

struct Options {
  // Limit on making a connection (name lookup and TLS included); zero leaves libcurl's default.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
};

// Shared by reference count; every member may be called from any thread.
class Client : public std::enable_shared_from_this<Client> {
  struct Private {};

 public:
  // Fails when the options are unusable (a negative limit) or the transfer machinery cannot be set up.
  [[nodiscard]] static std::expected<std::shared_ptr<Client>, HttpError> create(Options options = {});

  Client(Private, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and reads the whole answer (or streams it to `on_chunk`). Any status is a success;
  // only transport failures are errors. Header names must be tokens and header values must not hold CR,
  // LF or NUL: such a request fails with `refused` and nothing is sent.
  asio::awaitable<Result> send(Request request);

  struct Core;  // the transfers and the event loop's side of them; public only so the .cpp's helpers can name it

 private:
  struct Cores;
  std::shared_ptr<Cores> cores_;
};

}  // namespace quorvia::http
