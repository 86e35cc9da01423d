/*
 * Runs an HTTP/1.1 server on a Unix domain socket in a temporary directory, standing in for a
 * container engine with answers that a test sets. One background thread runs the io_context;
 * accepted connections become coroutines on it, while the test thread calls the public methods. A
 * mutex guards the answers, the request log and the connection count, which both sides use. A
 * request is read, matched to an answer, logged, possibly delayed, then answered with a plain body
 * or as chunks. A live body has its own lock and lets the test feed a response that is already
 * being sent.
 */
#include "tests/peers/fake_engine.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "backend/common/base64.hpp"
#include "tests/peers/peer_io.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using stream = asio::local::stream_protocol;

std::string reason(std::uint16_t status) {
  const auto r = bhttp::obsolete_reason(bhttp::int_to_status(status));
  return std::string(r.data(), r.size());
}

}  // namespace

// Shared by the test that pushes pieces and the connections that send them. Pieces stay in the
// list after sending, because each connection keeps its own position in it.
struct LiveBody::State {
  std::mutex mutex;
  std::vector<std::string> pieces;
  bool ended = false;
  std::vector<std::function<void()>> wakers;

  // The list is copied under the lock and called after it is released, so no waker runs with the
  // mutex held.
  void wake_all() {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mutex);
      wake = wakers;
    }
    for (auto& w : wake) w();
  }
};

LiveBody::LiveBody() : state_(std::make_shared<State>()) {}

// The lock is released before waking, since wake_all takes the same non-recursive mutex and would
// deadlock.
void LiveBody::push(std::string piece) {
  {
    std::lock_guard lock(state_->mutex);
    state_->pieces.push_back(std::move(piece));
  }
  state_->wake_all();
}

void LiveBody::end() {
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
  }
  state_->wake_all();
}

struct FakeEngine::Impl {
  TempDir dir;
  std::filesystem::path socket_path = dir / "docker.sock";
  asio::io_context io;
  stream::acceptor acceptor{io};
  std::thread thread;
  // Guards answers, requests and connections. It is not held across a co_await, so a slow answer
  // cannot block the test thread.
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, EngineAnswer> answers;
  std::vector<EngineRequest> requests;
  // Counts connections accepted so far, including those closed since.
  std::size_t connections = 0;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      // Each connection gets its own coroutine, so a silent or delayed answer on one does not stop
      // others from being served.
      asio::co_spawn(io, serve(std::make_shared<stream::socket>(std::move(socket))), asio::detached);
    }
  }

  // Writes the live body's pieces as HTTP chunks as they come, until it ends; false when the connection broke.
  asio::awaitable<bool> stream_live(stream::socket& socket, std::shared_ptr<LiveBody::State> live) {
    // Set to the latest possible time, the timer serves as a signal: cancelling it is what ends
    // the wait below.
    auto timer = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(live->mutex);
      // Wakers run on the thread that calls push or end, and a timer must not be used from two
      // threads at once, so the cancel is posted to the io thread. The weak pointer turns a waker
      // into a no-op once its stream is over, as wakers are not removed from the list.
      live->wakers.push_back([this, weak = std::weak_ptr<asio::steady_timer>(timer)] {
        asio::post(io, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      });
    }
    // Starts at zero for each response, so one that begins late still sends the pieces pushed
    // before it.
    std::size_t sent = 0;
    for (;;) {
      std::string out;
      bool ended = false;
      {
        std::lock_guard lock(live->mutex);
        for (; sent < live->pieces.size(); ++sent) {
          // A chunk of size zero would mean the end of the body, so empty pieces are skipped. A
          // piece of 26 bytes goes out as "1a", a line break, the bytes and another line break.
          if (live->pieces[sent].empty()) continue;
          out += fmt::format("{:x}\r\n{}\r\n", live->pieces[sent].size(), live->pieces[sent]);
        }
        // Read under the same lock as the pieces, so the last chunk follows everything pushed
        // before the end.
        ended = live->ended;
      }
      if (ended) out += "0\r\n\r\n";
      if (!out.empty()) {
        auto [wec, written] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
        (void)written;
        if (wec) co_return false;
      }
      if (ended) co_return true;
      timer->expires_at(asio::steady_timer::time_point::max());
      auto [tec] = co_await timer->async_wait(kTuple);
      (void)tec;
      if (!socket.is_open()) co_return false;
    }
  }

  // Writes `head`, then each piece of `source` as an HTTP chunk, then the last chunk; false when the
  // connection broke.
  asio::awaitable<bool> stream_source(stream::socket& socket, std::string head, std::function<std::string()> source) {
    auto [hec, written] = co_await asio::async_write(socket, asio::buffer(head), kTuple);
    (void)written;
    if (hec) co_return false;
    for (;;) {
      // Called on the io thread without the mutex held; an empty string marks the end of the body.
      const std::string piece = source();
      // For the empty piece this is the whole last chunk, and the other two buffers are empty.
      const std::string size = piece.empty() ? "0\r\n\r\n" : fmt::format("{:x}\r\n", piece.size());
      const std::array<asio::const_buffer, 3> buffers{asio::buffer(size), asio::buffer(piece),
                                                      asio::buffer(std::string_view(piece.empty() ? "" : "\r\n"))};
      auto [wec, n] = co_await asio::async_write(socket, buffers, kTuple);
      (void)n;
      if (wec) co_return false;
      if (piece.empty()) co_return true;
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<stream::socket> socket) {
    // Kept across requests, because a read may take in bytes of the next request on the same
    // connection.
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // A body over 64 MiB makes the read fail, which closes the connection without an answer.
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await bhttp::async_read(*socket, buffer, parser, kTuple);
      (void)n;
      if (ec) co_return;
      auto& req = parser.get();
      EngineRequest request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      request.path = request.target.substr(0, request.target.find('?'));
      for (const auto& field : req)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      request.body = req.body();
      EngineAnswer answer{.status = 404, .content_type = "application/json", .body = R"({"message":"page not found"})"};
      {
        std::lock_guard lock(mutex);
        // The full target, query included, wins over the bare path: an answer set for "/a?x=1" is
        // used for that query, and one set for "/a" covers the others. With neither, the 404 above
        // stands.
        if (auto it = answers.find({request.method, request.target}); it != answers.end()) {
          // Copied under the lock, so a later call to `on` changes the next request's answer and
          // not this one.
          answer = it->second;
        } else if (auto bare = answers.find({request.method, request.path}); bare != answers.end()) {
          answer = bare->second;
        }
        // Logged before the delay and the reply, so a test can see a request that is still waiting
        // for its answer.
        requests.push_back(std::move(request));
      }
      asio::steady_timer timer(io, answer.silent
                                       ? std::chrono::hours(1)
                                       : std::chrono::duration_cast<std::chrono::steady_clock::duration>(answer.delay));
      if (answer.silent || answer.delay.count() > 0) {
        auto [wec] = co_await timer.async_wait(kTuple);
        if (wec) co_return;
      }
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, reason(answer.status));
      if (!answer.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", answer.content_type);
      for (const auto& [name, value] : answer.headers) out += fmt::format("{}: {}\r\n", name, value);
      // When several kinds of body are set, live comes first, then source, then chunks, then the
      // plain body.
      if (answer.live) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        auto [hec, head] = co_await asio::async_write(*socket, asio::buffer(out), kTuple);
        (void)head;
        if (hec || !co_await stream_live(*socket, answer.live->state())) co_return;
        continue;
      }
      if (answer.source) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        if (!co_await stream_source(*socket, std::move(out), answer.source)) co_return;
        continue;
      }
      if (answer.chunks.empty()) {
        out += fmt::format("Content-Length: {}\r\n\r\n", answer.body.size());
        out += answer.body;
      } else {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        for (const auto& chunk : answer.chunks) {
          if (chunk.empty()) continue;
          out += fmt::format("{:x}\r\n", chunk.size());
          out += chunk;
          out += "\r\n";
        }
        out += "0\r\n\r\n";
      }
      auto [wec, written] = co_await asio::async_write(*socket, asio::buffer(out), kTuple);
      (void)written;
      if (wec) co_return;
    }
  }
};

// The socket is listening before the constructor returns, so a client can connect at once. The
// accept loop is spawned before the thread starts, as run() would return immediately with no work.
FakeEngine::FakeEngine() : impl_(std::make_shared<Impl>()) {
  const stream::endpoint endpoint(impl_->socket_path.string());
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

// Stopping abandons waits in progress, so a silent answer does not hold up the join.
FakeEngine::~FakeEngine() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

const std::filesystem::path& FakeEngine::socket() const { return impl_->socket_path; }

// Replaces an earlier answer for the same method and path.
void FakeEngine::on(std::string method, std::string path, EngineAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers[{std::move(method), std::move(path)}] = std::move(answer);
}

std::vector<EngineRequest> FakeEngine::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeEngine::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Base64 of a JSON object. The name and link target are inserted without escaping, so they must
// not contain quotes or backslashes.
std::string path_stat_header(std::string_view name, std::uint64_t size, std::uint64_t mode,
                             std::string_view link_target) {
  return base64::encode(
      fmt::format(R"({{"name":"{}","size":{},"mode":{},"mtime":"2026-01-02T03:04:05Z","linkTarget":"{}"}})", name, size,
                  mode, link_target));
}

// Builds a frame with an 8-byte header: the type, three zero bytes, then the payload size as 32
// bits, highest byte first. A payload of 300 bytes gives the size bytes 0, 0, 1, 44.
std::string log_frame(std::uint8_t type, std::string_view payload) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(type);
  const auto n = static_cast<std::uint32_t>(payload.size());
  out[4] = static_cast<char>(n >> 24);
  out[5] = static_cast<char>(n >> 16);
  out[6] = static_cast<char>(n >> 8);
  out[7] = static_cast<char>(n);
  out += payload;
  return out;
}

}  // namespace quorvia::testing
