/*
 * Answers HTTP requests from a script that the test can change while the peer runs. For each
 * request the server calls Impl::respond, which asks answer_for to record it and pick an answer,
 * then writes head and body with the pauses asked for. The test thread and the peer's thread meet
 * only in Impl, whose mutex guards the script, the handlers and the records. Each new request or
 * noticed closing signals the condition variable on which the two wait functions sleep.
 */
#include "tests/peers/http_peer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "backend/common/runtime.hpp"
#include "tests/peers/peer_io.hpp"
#include "tests/peers/peer_server.hpp"

namespace quorvia::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A Content-Length set by the test is kept as it is, so an answer can declare 100 bytes and carry
// 5. Chunked framing is chosen first, whatever the headers hold.
std::string head_of(const PeerAnswer& a, bool chunked, std::size_t body_size) {
  if (chunked) return head_text(a.status, a.headers, "Transfer-Encoding: chunked\r\n");
  if (a.headers.contains("Content-Length")) return head_text(a.status, a.headers, "");
  return head_text(a.status, a.headers, fmt::format("Content-Length: {}\r\n", body_size));
}

}  // namespace

// "/items?page=2" gives "/items"; without a question mark, find returns npos and substr keeps the
// whole target.
std::string PeerRequest::path() const { return target.substr(0, target.find('?')); }

struct HttpPeer::Impl {
  PeerServer server;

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

  // Recording and choosing happen under one lock, so concurrent requests take script steps in the
  // order they are recorded. The handler is copied out and awaited after the lock is released: it
  // may suspend, or call back into the peer, which would otherwise deadlock. Waiters are woken
  // before the answer is written, so wait_for_requests can return while the client is still
  // waiting.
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

  // Answers one request; true when the connection carries on.
  asio::awaitable<bool> respond(PeerServer::Socket connection, IncomingRequest incoming) {
    tcp::socket& socket = *connection;
    PeerRequest request{std::move(incoming.method), std::move(incoming.target), std::move(incoming.headers),
                        std::move(incoming.body)};
    bool keep_alive = incoming.keep_alive;

    PeerAnswer answer;
    // A throwing handler fails the test and still gives the client a 500, so that the client does
    // not hang without an answer.
    try {
      answer = co_await answer_for(std::move(request));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "HTTP peer handler threw: " << e.what();
      answer = PeerAnswer{.status = 500, .body = e.what()};
    }
    if (auto c = answer.headers.get("Connection"); c && *c == "close") keep_alive = false;

    if (co_await pause(socket, answer.delay)) {
      note_closed();
      co_return false;
    }
    // Not counted as closed by the client, since the peer ends this connection itself.
    if (answer.drop) {
      close_now(socket);
      co_return false;
    }
    const bool chunked = !answer.chunks.empty();
    std::string out = head_of(answer, chunked, answer.body.size());
    // A HEAD request gets the length of the body but not the body: "hello" gives Content-Length 5
    // and nothing after the head.
    if (!chunked && !incoming.head) out += answer.body;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
    (void)wn;
    if (wec) {
      note_closed();
      co_return false;
    }
    if (chunked && !incoming.head) {
      for (const auto& chunk : answer.chunks) {
        // The pause comes before the check for empty data, so an empty chunk with a delay works as
        // a plain pause in the stream.
        if (co_await pause(socket, chunk.delay)) {
          note_closed();
          co_return false;
        }
        if (chunk.data.empty()) continue;  // an empty HTTP chunk would end the body
        // The size is in hex: 26 bytes of data go out under "1a".
        const std::string piece = fmt::format("{:x}\r\n{}\r\n", chunk.data.size(), chunk.data);
        auto [cec, cn] = co_await asio::async_write(socket, asio::buffer(piece), kTuple);
        (void)cn;
        if (cec) {
          note_closed();
          co_return false;
        }
      }
      // The zero-length chunk ends the body; without it the client would go on waiting for more.
      auto [eec, en] = co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), kTuple);
      (void)en;
      if (eec) {
        note_closed();
        co_return false;
      }
    }
    if (!keep_alive) {
      error_code ignored;
      // Closes only the sending side, so the client can read the whole answer and then sees the
      // end of the stream.
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return false;
    }
    co_return true;
  }

  // The predicate runs with the mutex held, so it must read the fields directly; calling
  // request_count there would lock the same mutex twice.
  template <typename Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

HttpPeer::HttpPeer() : impl_(std::make_shared<Impl>()) {
  port_ = impl_->server.port();
  Impl* impl = impl_.get();
  // Both callbacks hold a bare pointer to Impl, which is why the destructor stops the server
  // first. The second one counts closings that respond does not see, as it runs only once a
  // request is in.
  impl_->server.start([impl](PeerServer::Socket socket,
                             IncomingRequest request) { return impl->respond(std::move(socket), std::move(request)); },
                      [impl] { impl->note_closed(); });
}

HttpPeer::~HttpPeer() { impl_->server.stop(); }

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
  // Wrapped as a coroutine so that one map serves both kinds of handler; registering a path again
  // replaces its handler, whichever kind it was.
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
