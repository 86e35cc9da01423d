// The Engine's HTTP/1.1 exchange over its Unix socket (Boost.Beast stays in this file).
#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/docker/docker.hpp"

namespace quorvia::docker {
namespace {

namespace bhttp = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;
// Makes each awaited operation hand back its error code as the first tuple element instead of
// throwing, so failures can become DockerErrors where they occur.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Also the most that a single next_chunk can return.
constexpr std::size_t kReadPiece = 64 * 1024;

}  // namespace

// All that one connection needs after the request is sent. send_on creates it and reads the head
// into it; the Body then shares it and goes on with the same parser. Dropping the last owner
// closes the socket.
struct Body::Impl {
  explicit Impl(Socket s) : socket(std::move(s)) {
    // Beast's parser otherwise has a default body limit, which would end a long log stream.
    parser.body_limit(boost::none);  // callers set their own limits
  }
  Socket socket;
  // Reading the head can also pull in the first body bytes. They stay here, so the body must be
  // read through this same buffer.
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::array<char, kReadPiece> piece{};
  asio::awaitable<std::pair<boost::system::error_code, std::optional<std::string>>> next();
};

// The next piece of the body: an empty optional at its end, or the connection's fault.
asio::awaitable<std::pair<boost::system::error_code, std::optional<std::string>>> Body::Impl::next() {
  while (!parser.is_done()) {
    // The parser writes straight into `piece` and moves these two fields on as it does, so they
    // are set again before every read.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto [ec, n] = co_await bhttp::async_read_some(socket, buffer, parser, kTuple);
    (void)n;
    // need_buffer only says that `piece` is full, so the bytes in it are still delivered.
    if (ec && ec != bhttp::error::need_buffer) co_return std::pair{ec, std::optional<std::string>()};
    // After the read, `size` is the room left over: 65000 of 65536 means 536 bytes arrived.
    const std::size_t got = piece.size() - parser.get().body().size;
    // A read may consume only framing, such as a chunk header, and give no body bytes. The loop
    // then reads on, so callers never get an empty piece.
    if (got > 0)
      co_return std::pair{boost::system::error_code(), std::optional<std::string>(std::string(piece.data(), got))};
  }
  co_return std::pair{boost::system::error_code(), std::optional<std::string>()};
}

asio::awaitable<Result<std::optional<std::string>>> Body::next_chunk() {
  auto [ec, chunk] = co_await impl_->next();
  if (ec) co_return std::unexpected(DockerError::other(fmt::format("Docker's answer broke off: {}", ec.message())));
  // A structured binding is not moved implicitly on return, so without std::move the piece would
  // be copied.
  co_return std::move(chunk);
}

asio::awaitable<Result<std::string>> Body::read_limited(std::size_t limit) {
  std::string all;
  for (;;) {
    auto [ec, chunk] = co_await impl_->next();
    if (ec)
      co_return std::unexpected(DockerError::other(fmt::format("Docker's answer could not be read: {}", ec.message())));
    if (!chunk) co_return all;
    // Tested before appending, so no more than `limit` bytes are gathered; a body of exactly
    // `limit` bytes passes.
    if (all.size() + chunk->size() > limit) {
      co_return std::unexpected(DockerError::other("Docker's answer could not be read: length limit exceeded"));
    }
    all += *chunk;
  }
}

asio::awaitable<Result<Body::Prefix>> Body::read_prefix(std::size_t limit) {
  Prefix prefix;
  for (;;) {
    auto [ec, chunk] = co_await impl_->next();
    if (ec)
      co_return std::unexpected(DockerError::other(fmt::format("Docker's answer could not be read: {}", ec.message())));
    if (!chunk) co_return prefix;
    // The gathered size never exceeds `limit`, so the subtraction below cannot wrap. With a limit
    // of 10, 8 bytes held and a piece of 5, 2 bytes are taken and `cut` is set. A body of exactly
    // 10 bytes is read to its end and stays uncut.
    if (prefix.bytes.size() + chunk->size() > limit) {
      prefix.bytes.append(*chunk, 0, limit - prefix.bytes.size());
      prefix.cut = true;
      co_return prefix;
    }
    prefix.bytes += *chunk;
  }
}

namespace {

// `bytes` without the multi-byte character that a cut split at its end, if any.
std::string_view whole_characters(std::string_view bytes) {
  // Walks back at most four bytes, the longest UTF-8 character, to find the last lead byte. For
  // "a" E2 82 it finds E2 at 2 back; E2 announces 3 bytes, more than the 2 present, so both are
  // dropped. With E2 82 AC all 3 are there and the text is kept whole.
  for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its lead byte lies further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? bytes.substr(0, bytes.size() - back) : bytes;
  }
  return bytes;
}

// Docker's message in an error body read up to the limit. A cut body is not JSON any more, so its message
// is its first part as text, marked as cut.
std::string message_of(const Body::Prefix& body) {
  if (!body.cut) return api_message(body.bytes);
  // The split character is removed before the UTF-8 repair, which would otherwise put a
  // replacement mark in front of the "…".
  const std::string text = text::to_valid_utf8(std::string(whole_characters(body.bytes)));
  return std::string(text::trim(text)) + "…";
}

// The HTTP/1.1 exchange on an open connection: writes the request and reads the answer's head.
asio::awaitable<Result<Response>> send_on(Socket socket, Request request) {
  bhttp::request<bhttp::string_body> req;
  // These setters can throw; caught here, the failure reaches the caller as a DockerError like the
  // others.
  try {
    req.method_string(request.method);
    req.target(request.target);
  } catch (const std::exception& e) {
    co_return std::unexpected(DockerError::other(e.what()));
  }
  req.version(11);
  // HTTP/1.1 demands a Host field, but a Unix socket has no host name, so a fixed word fills it.
  req.set(bhttp::field::host, "docker");
  if (request.content_type) req.set(bhttp::field::content_type, *request.content_type);
  req.body() = std::move(request.body);
  // Sets Content-Length from the body, which must therefore be in place already. A POST or PUT
  // without a body needs it too, to announce a length of 0; a GET without one goes out with no
  // length.
  if (!req.body().empty() || request.method == "POST" || request.method == "PUT") req.prepare_payload();

  // The socket moves in before the first write, because the connection has to outlive this
  // coroutine for as long as the Body is being read.
  auto impl = std::make_shared<Body::Impl>(std::move(socket));
  auto [wec, written] = co_await bhttp::async_write(impl->socket, req, kTuple);
  (void)written;
  if (wec)
    co_return std::unexpected(DockerError::other(fmt::format("The connection to Docker failed: {}", wec.message())));
  // Reads only as far as the end of the head, so a log stream that stays open for hours still
  // returns its Response at once.
  auto [rec, read] = co_await bhttp::async_read_header(impl->socket, impl->buffer, impl->parser, kTuple);
  (void)read;
  if (rec)
    co_return std::unexpected(DockerError::other(fmt::format("The connection to Docker failed: {}", rec.message())));
  Response response{
      .status = static_cast<std::uint16_t>(impl->parser.get().result_int()), .headers = {}, .body = Body(impl)};
  // Names and values are copied because the parser's fields live only as long as the Body. A
  // repeated field gives one pair per occurrence.
  for (const auto& field : impl->parser.get()) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  co_return response;
}

}  // namespace

asio::awaitable<Result<Response>> connect_and_send(EngineAddress address, Request request) {
  if (address.kind != AddressKind::unix_socket) {
    co_return std::unexpected(DockerError::unreachable(
        fmt::format("Quorvia cannot reach Docker at {}: only a local socket is supported.", address.text)));
  }
  // The socket runs on the executor of the awaiting coroutine, so its completions resume there.
  Socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(address.text), kTuple);
  if (ec) {
    co_return std::unexpected(DockerError::unreachable(fmt::format(
        "Docker is not running, or not installed: nothing answered at {} ({}). Start Docker Desktop (or your "
        "Docker engine) and try again.",
        address.text, ec.message())));
  }
  co_return co_await send_on(std::move(socket), std::move(request));
}

asio::awaitable<Result<Response>> Engine::send(std::string method, std::string path,
                                               std::optional<std::string> content_type, std::string body,
                                               std::chrono::steady_clock::duration limit) const {
  auto address = this->address();
  if (!address) co_return std::unexpected(std::move(address).error());
  Request request{std::move(method), std::move(path), std::move(content_type), std::move(body)};
  // Two layers come back: an empty outer value means the limit ran out, and the inner Result holds
  // what the exchange itself reported. Connecting, writing and reading the head share this one
  // limit.
  auto sent = co_await runtime::with_timeout(connect_and_send(std::move(*address), std::move(request)), limit);
  if (!sent) co_return std::unexpected(DockerError::timeout(limit));
  if (!*sent) co_return std::unexpected(std::move(*sent).error());
  Response response = std::move(**sent);
  // Docker answers 304 when there is nothing to change, such as starting a container that already
  // runs, so it counts as success.
  if ((response.status >= 200 && response.status <= 299) || response.status == 304) co_return response;
  // The error body gets the full limit again: with 60 seconds, a failing request can take up to
  // about 120.
  auto error_body = co_await runtime::with_timeout(response.body.read_prefix(kBodyLimit), limit);
  if (!error_body) co_return std::unexpected(DockerError::timeout(limit));
  // If the connection breaks while the error body is read, an empty text takes its place, so the
  // caller still learns Docker's status.
  const Body::Prefix error_text = *error_body ? std::move(**error_body) : Body::Prefix{};
  co_return std::unexpected(DockerError::api(response.status, message_of(error_text)));
}

asio::awaitable<Result<Json>> Engine::json(std::string method, std::string path) const {
  // Not a coroutine itself: it passes on the awaitable of json_text, which owns the moved strings.
  // The Engine must outlive that awaitable, since its members are read while it runs.
  return json_text(std::move(method), std::move(path), std::nullopt);
}

asio::awaitable<Result<Json>> Engine::json(std::string method, std::string path, Json body) const {
  return json_text(std::move(method), std::move(path), json::dump(body));
}

asio::awaitable<Result<Json>> Engine::json_text(std::string method, std::string path,
                                                std::optional<std::string> body) const {
  std::optional<std::string> content_type;
  std::string text;
  // The content type is sent only with a body. A JSON null given as the body still counts as one
  // and goes out as the text "null".
  if (body) {
    content_type = "application/json";
    text = std::move(*body);
  }
  auto response = co_await send(std::move(method), std::move(path), std::move(content_type), std::move(text), timeout);
  if (!response) co_return std::unexpected(std::move(response).error());
  // Waits for the end of the body, so this suits answers that finish, not followed logs or other
  // open streams.
  auto read = co_await runtime::with_timeout(response->body.read_limited(kBodyLimit), timeout);
  if (!read) co_return std::unexpected(DockerError::timeout(timeout));
  if (!*read) co_return std::unexpected(std::move(*read).error());
  // Answers such as 204 and 304 carry no body. They become JSON null here, because the parser
  // would reject empty text.
  if ((*read)->empty()) co_return Json();
  auto parsed = json::read(**read);
  if (!parsed) {
    co_return std::unexpected(
        DockerError::other(fmt::format("Docker answered with something that is not JSON: {}", parsed.error().detail)));
  }
  co_return std::move(*parsed);
}

}  // namespace quorvia::docker
