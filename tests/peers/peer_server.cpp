/*
 * Runs a small HTTP/1.1 server as coroutines on one io_context thread. The constructor binds and
 * listens, start() stores the callbacks and launches the thread, accept_loop() spawns one serve()
 * per connection, and serve() reads whole requests and passes them to the Respond callback, whose
 * result decides whether the connection is read again. The callbacks run on the server's thread,
 * so state they share with a test needs its own locking.
 */
#include "tests/peers/peer_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/peers/peer_io.hpp"
#include "tests/peers/thread_cpu.hpp"

namespace quorvia::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;
// Room for a whole request of the usual size, so that a body is read in a few large pieces rather than
// in many small ones that each rescan what came before.
constexpr std::size_t kReadBuffer = 64 * 1024;

}  // namespace

PeerServer::PeerServer() {
  // Port 0 lets the system pick a free port, so the number can be read back only after bind.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

PeerServer::~PeerServer() { stop(); }

// Call it once: assigning to a thread that is still joinable ends the program. The accept loop is
// queued before run(), which would return at once if it had no work.
void PeerServer::start(Respond respond, Ended ended) {
  respond_ = std::move(respond);
  ended_ = std::move(ended);
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

void PeerServer::stop() {
  // Pending coroutines are not resumed after this; they stay suspended until io_ is destroyed.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

double PeerServer::cpu_seconds() { return thread_cpu_seconds(thread_); }

std::string PeerServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

asio::awaitable<void> PeerServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
  }
}

asio::awaitable<void> PeerServer::serve(Socket socket) {
  // Lives across requests, because a read may already take in the start of the next one; a parser
  // serves a single message and is made anew.
  boost::beast::flat_buffer buffer;
  buffer.reserve(kReadBuffer);
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [ec, n] = co_await bhttp::async_read(*socket, buffer, parser, kTuple);
    (void)n;
    if (ec) {
      // A cancelled read comes from this side, so it is not reported as the client ending the
      // connection.
      if (ec != asio::error::operation_aborted && ended_) ended_();
      co_return;
    }
    auto& req = parser.get();
    IncomingRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(req.body());
    request.keep_alive = req.keep_alive();
    request.head = req.method() == bhttp::verb::head;
    if (!co_await respond_(socket, std::move(request))) co_return;
  }
}

std::string head_text(std::uint16_t status, const http::Headers& headers, std::string_view framing) {
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
  out += framing;
  out += "\r\n";
  return out;
}

void close_now(tcp::socket& socket) {
  // Errors are dropped because the client may already be gone, and then shutdown fails.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace quorvia::testing
