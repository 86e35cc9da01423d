#include "backend/net/http_server.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>
#include <unordered_set>

#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"

namespace quorvia::http_server {
namespace {

namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kModule = "quorvia::http_server";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// After a refused request the client may still be sending its body. Closing with unread data makes the
// kernel reset the connection, which can destroy the answer before the client reads it; so the server
// stops sending, then reads and drops (never keeps) what still comes, for a bounded time and amount.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1024 * 1024;

bool header_text_ok(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

struct Session {
  tcp::socket socket;
  asio::cancellation_signal stop;
  explicit Session(tcp::socket s) : socket(std::move(s)) {}
};

asio::awaitable<void> write_response(tcp::socket& socket, unsigned version, ServerResponse r, bool keep_alive) {
  if (r.status < 100 || r.status > 999) {
    log::event(log::Level::error, kModule, "bad_status", {{"status", r.status}});
    r = text(500, "Internal Server Error");
  }
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(r.status);
  for (const auto& [name, value] : r.headers) {
    if (text::iequals(name, "Content-Length") || text::iequals(name, "Transfer-Encoding") ||
        text::iequals(name, "Connection")) {
      continue;  // framing is the server's business
    }
    if (name.empty() || !header_text_ok(name) || name.find(':') != std::string::npos || !header_text_ok(value)) {
      log::event(log::Level::warn, kModule, "response_header_dropped", {{"status", r.status}});
      continue;
    }
    res.insert(name, value);
  }
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(socket, res, kTuple);
  (void)n;
  if (ec) throw boost::system::system_error(ec);
}

asio::awaitable<void> linger_close(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket.get_executor(), kLingerTime);
  std::array<char, 16 * 1024> scratch;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto won = co_await (socket.async_read_some(asio::buffer(scratch), kTuple) || timer.async_wait(kTuple));
    if (won.index() == 1) break;
    auto [ec, n] = std::get<0>(won);
    if (ec) break;
    drained += n;
  }
  socket.close(ignored);
}

}  // namespace

ServerResponse text(std::uint16_t status, std::string body) {
  ServerResponse r{status, {}, std::move(body)};
  r.headers.add("Content-Type", "text/plain; charset=utf-8");
  return r;
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Options options;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;

  std::mutex mutex;  // guards `stopped` and `sessions`
  bool stopped = false;
  std::unordered_set<std::shared_ptr<Session>> sessions;
  std::atomic<bool> draining{false};  // stop_accepting came first: connections end after their request

  explicit Impl(Options o) : options(std::move(o)), strand(asio::make_strand(runtime::io())), acceptor(strand) {}

  std::size_t limit_for(std::string_view method, std::string_view target) const {
    return options.body_limit ? options.body_limit(method, target) : kDefaultBodyLimit;
  }

  // Nothing when the Host header is acceptable; otherwise the refusal.
  std::optional<ServerResponse> check_host(const bhttp::request<bhttp::string_body>& req) const {
    if (options.allowed_hosts.empty()) return std::nullopt;
    if (req.count(bhttp::field::host) != 1) return text(400, "Missing or repeated Host header");
    const auto host = req[bhttp::field::host];
    for (const auto& allowed : options.allowed_hosts) {
      if (text::iequals(std::string_view(host.data(), host.size()), allowed)) return std::nullopt;
    }
    return text(421, "Unknown host");
  }

  // Reads a request's head, within `head_timeout` when there is one.
  asio::awaitable<error_code> read_head(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                        bhttp::request_parser<bhttp::string_body>& parser) {
    using namespace asio::experimental::awaitable_operators;
    if (options.head_timeout.count() <= 0) {
      auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
      (void)n;
      co_return ec;
    }
    asio::steady_timer timer(socket.get_executor(), options.head_timeout);
    auto won = co_await (bhttp::async_read_header(socket, buffer, parser, kTuple) || timer.async_wait(kTuple));
    if (won.index() == 1) co_return asio::error::timed_out;
    co_return std::get<0>(std::get<0>(won));
  }

  asio::awaitable<void> serve(std::shared_ptr<Session> s) {
    auto self = shared_from_this();
    tcp::socket& socket = s->socket;
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(boost::none);  // the real limit depends on the method and target, read first
      parser.header_limit(options.head_limit);
      const error_code ec = co_await read_head(socket, buffer, parser);
      if (ec) {
        if (is_parse_error(ec) && options.answer_malformed) {
          co_await write_response(socket, 11, text(400, "Bad Request"), false);
          co_await linger_close(socket);
        }
        co_return;
      }
      auto& req = parser.get();
      const unsigned version = req.version();

      std::optional<ServerResponse> refusal = check_host(req);
      const std::size_t limit = limit_for(std::string_view(req.method_string().data(), req.method_string().size()),
                                          std::string_view(req.target().data(), req.target().size()));
      if (!refusal && parser.content_length() && *parser.content_length() > limit) {
        refusal = text(413, std::string(kBodyTooLarge));
      }
      if (!refusal && !parser.is_done()) {
        const auto expect = req[bhttp::field::expect];
        if (text::iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
          bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
          auto [wec, wn] = co_await bhttp::async_write(socket, go_on, kTuple);
          (void)wn;
          if (wec) co_return;
        }
        parser.body_limit(limit);
        auto [bec, bn] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
        (void)bn;
        if (bec == bhttp::error::body_limit) {
          refusal = text(413, std::string(kBodyTooLarge));
        } else if (bec) {
          if (is_parse_error(bec) && options.answer_malformed) {
            co_await write_response(socket, version, text(400, "Bad Request"), false);
            co_await linger_close(socket);
          }
          co_return;
        }
      }
      if (refusal) {
        co_await write_response(socket, version, std::move(*refusal), false);
        co_await linger_close(socket);
        co_return;
      }

      const bool wants_more = req.keep_alive() && options.keep_alive;
      ServerRequest request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      for (const auto& field : req) request.headers.add(std::string(field.name_string()), std::string(field.value()));
      request.body = std::move(req.body());

      ServerResponse response;
      bool failed = false;
      try {
        response = co_await options.handler(std::move(request));
      } catch (const std::exception& e) {
        failed = true;
        log::event(log::Level::error, kModule, "handler_failed", {{"error", e.what()}});
      }
      if (failed) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;  // stop() ended it
        response = text(500, "Internal Server Error");
      }
      const bool keep_alive = wants_more && !draining.load();  // a drain may have begun meanwhile
      co_await write_response(socket, version, std::move(response), keep_alive);
      if (!keep_alive) {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::any_io_executor(asio::make_strand(runtime::io())), kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        log::event(log::Level::warn, kModule, "accept_failed", {{"error", ec.message()}});
        // Typically out of file descriptors: pause instead of spinning on the same failure.
        asio::steady_timer pause(strand, std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
        continue;
      }
      auto session = std::make_shared<Session>(std::move(socket));
      {
        std::lock_guard lock(mutex);
        if (stopped) co_return;
        sessions.insert(session);
      }
      asio::co_spawn(session->socket.get_executor(), serve(session),
                     asio::bind_cancellation_slot(session->stop.slot(), [self, session](std::exception_ptr e) {
                       {
                         std::lock_guard lock(self->mutex);
                         self->sessions.erase(session);
                       }
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const boost::system::system_error& err) {
                         // Writes to a peer that went away, and cancellation by stop(), end quietly.
                         if (err.code() == asio::error::operation_aborted) return;
                         log::event(log::Level::debug, kModule, "connection_ended", {{"error", err.what()}});
                       } catch (const std::exception& err) {
                         log::event(log::Level::error, kModule, "connection_failed", {{"error", err.what()}});
                       }
                     }));
    }
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::expected<std::unique_ptr<Server>, ServerError> Server::start(Options options) {
  if (!options.handler) {
    return std::unexpected(
        ServerError{std::make_error_code(std::errc::invalid_argument), "No request handler was given."});
  }
  error_code ec;
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) return std::unexpected(ServerError{ec, "Not an IP address: " + options.address});
  const tcp::endpoint endpoint(address, options.port);
  auto impl = std::make_shared<Impl>(std::move(options));
  auto fail = [&](std::string_view step) {
    return std::unexpected(ServerError{ec, std::string(step) + " " + endpoint.address().to_string() + ":" +
                                               std::to_string(endpoint.port()) + " failed: " + ec.message()});
  };
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("Opening");
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("Setting up");
  impl->acceptor.bind(endpoint, ec);
  if (ec) return fail("Binding");
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("Listening on");
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return fail("Reading the port of");
  asio::co_spawn(impl->strand, impl->accept_loop(), [impl](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      log::event(log::Level::error, kModule, "accept_loop_failed", {{"error", err.what()}});
    }
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::stop_accepting(std::function<void()> closed) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopped) {
      impl_->stopped = true;
      impl_->draining = true;
    }
  }
  asio::post(impl_->strand, [impl = impl_, closed = std::move(closed)] {
    error_code ignored;
    impl->acceptor.close(ignored);
    if (closed) closed();
  });
}

void Server::stop() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    open.assign(impl_->sessions.begin(), impl_->sessions.end());
  }
  asio::post(impl_->strand, [impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  for (auto& s : open) {
    asio::post(s->socket.get_executor(), [s] {
      s->stop.emit(asio::cancellation_type::terminal);
      error_code ignored;
      s->socket.shutdown(tcp::socket::shutdown_both, ignored);
      s->socket.close(ignored);
    });
  }
}

}  // namespace quorvia::http_server
