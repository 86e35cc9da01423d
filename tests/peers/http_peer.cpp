#include "tests/peers/http_peer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "backend/common/runtime.hpp"
#include "tests/peers/peer_io.hpp"

namespace quorvia::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string head_text(const PeerAnswer& a, bool chunked, std::size_t body_size) {
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(a.status));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", a.status, std::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : a.headers) out += fmt::format("{}: {}\r\n", name, value);
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!a.headers.contains("Content-Length")) {
    out += fmt::format("Content-Length: {}\r\n", body_size);
  }
  out += "\r\n";
  return out;
}

}  // namespace

std::string PeerRequest::path() const { return target.substr(0, target.find('?')); }

struct HttpPeer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<PeerAnswer> script;
  PeerAnswer fallback;
  std::map<std::string, AsyncHandler> handlers;
  std::vector<PeerRequest> requests;
  std::size_t closed = 0;

  void note_closed() {
    std::lock_guard lock(mutex);
    ++closed;
    changed.notify_all();
  }

  asio::awaitable<PeerAnswer> answer_for(PeerRequest request) {
    std::optional<PeerAnswer> answer;
    AsyncHandler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      changed.notify_all();
      if (!script.empty()) {
        answer = std::move(script.front());
        script.pop_front();
      } else if (auto it = handlers.find(request.path()); it != handlers.end()) {
        handler = it->second;
      } else {
        answer = fallback;
      }
    }
    if (answer) co_return std::move(*answer);
    co_return co_await handler(std::move(request));
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
      (void)n;
      if (ec) {
        if (ec != asio::error::operation_aborted) note_closed();
        co_return;
      }
      auto& req = parser.get();
      PeerRequest request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      for (const auto& field : req) request.headers.add(std::string(field.name_string()), std::string(field.value()));
      request.body = req.body();
      const bool is_head = req.method() == bhttp::verb::head;
      bool keep_alive = req.keep_alive();

      PeerAnswer answer;
      try {
        answer = co_await answer_for(std::move(request));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "HTTP peer handler threw: " << e.what();
        answer = PeerAnswer{.status = 500, .body = e.what()};
      }
      if (auto c = answer.headers.get("Connection"); c && *c == "close") keep_alive = false;

      if (co_await pause(socket, answer.delay)) {
        note_closed();
        co_return;
      }
      if (answer.drop) {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
      const bool chunked = !answer.chunks.empty();
      std::string out = head_text(answer, chunked, answer.body.size());
      if (!chunked && !is_head) out += answer.body;
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
      (void)wn;
      if (wec) {
        note_closed();
        co_return;
      }
      if (chunked && !is_head) {
        for (const auto& chunk : answer.chunks) {
          if (co_await pause(socket, chunk.delay)) {
            note_closed();
            co_return;
          }
          if (chunk.data.empty()) continue;  // an empty HTTP chunk would end the body
          const std::string piece = fmt::format("{:x}\r\n{}\r\n", chunk.data.size(), chunk.data);
          auto [cec, cn] = co_await asio::async_write(socket, asio::buffer(piece), kTuple);
          (void)cn;
          if (cec) {
            note_closed();
            co_return;
          }
        }
        auto [eec, en] = co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), kTuple);
        (void)en;
        if (eec) {
          note_closed();
          co_return;
        }
      }
      if (!keep_alive) {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  template <typename Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

HttpPeer::HttpPeer() : impl_(std::make_shared<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpPeer::~HttpPeer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string HttpPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpPeer::push(PeerAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.push_back(std::move(answer));
}

void HttpPeer::set_default(PeerAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(answer);
}

void HttpPeer::on(std::string path, Handler handler) {
  on_async(std::move(path),
           [handler = std::move(handler)](PeerRequest r) -> asio::awaitable<PeerAnswer> { co_return handler(r); });
}

void HttpPeer::on_async(std::string path, AsyncHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[std::move(path)] = std::move(handler);
}

std::vector<PeerRequest> HttpPeer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpPeer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

std::size_t HttpPeer::closed_by_client() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

bool HttpPeer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [this, n] { return impl_->requests.size() >= n; });
}

bool HttpPeer::wait_for_closed(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [this, n] { return impl_->closed >= n; });
}

}  // namespace quorvia::testing
