#include "tests/peers/fake_engine.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/test_support.hpp"

namespace quorvia::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using stream = asio::local::stream_protocol;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string reason(std::uint16_t status) {
  const auto r = bhttp::obsolete_reason(bhttp::int_to_status(status));
  return std::string(r.data(), r.size());
}

}  // namespace

struct FakeEngine::Impl {
  TempDir dir;
  std::filesystem::path socket_path = dir / "docker.sock";
  asio::io_context io;
  stream::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, EngineAnswer> answers;
  std::vector<EngineRequest> requests;
  std::size_t connections = 0;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      asio::co_spawn(io, serve(std::make_shared<stream::socket>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<stream::socket> socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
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
        if (auto it = answers.find({request.method, request.path}); it != answers.end()) answer = it->second;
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

FakeEngine::FakeEngine() : impl_(std::make_shared<Impl>()) {
  const stream::endpoint endpoint(impl_->socket_path.string());
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeEngine::~FakeEngine() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

const std::filesystem::path& FakeEngine::socket() const { return impl_->socket_path; }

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
