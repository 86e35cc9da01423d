#include "backend/mcp/mcp_local.hpp"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/mcp/mcp_front.hpp"
#include "backend/mcp/mcp_origin.hpp"

namespace quorvia::mcp_local {

namespace {
constexpr std::string_view kLocalModule = "quorvia::mcp::local";
}  // namespace

// The running server: the listener, the count of requests in progress (a stop waits for it to reach 0),
// the port asked for and the port bound (they differ when 0 was asked for).
struct Running {
  std::unique_ptr<http_server::Server> server;
  std::atomic<int> busy{0};
  runtime::Notify idle;     // notified whenever `busy` drops to 0
  runtime::Notify unbound;  // notified once a stop has closed the listener
  std::int64_t wanted = 0;
  std::uint16_t bound = 0;
};

// Counts one request in progress while it lives.
class Busy {
 public:
  explicit Busy(Running& r) : r_(r) { r_.busy.fetch_add(1); }
  ~Busy() {
    if (r_.busy.fetch_sub(1) == 1) r_.idle.notify();
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  Running& r_;
};

Json get_status(const McpLocal& local, db::Db& db) {
  const Status status = local.status(forward_of(db));
  Json out = Json::object();
  out["url"] = status.url;
  out["base"] = status.base;
  out["local"] = status.local;
  out["error"] = status.error;
  return out;
}

}  // namespace quorvia::mcp_local

namespace quorvia {

using mcp_local::Busy;
using mcp_local::kLocalModule;
using mcp_local::Running;

McpLocal::McpLocal() = default;

McpLocal::~McpLocal() {
  if (running_ && running_->server) running_->server->stop();
}

asio::awaitable<void> McpLocal::sync_with(db::Db& db, http_server::Handler handler, http_server::Screen screen) {
  const auto held = co_await gate_.hold();
  std::optional<std::int64_t> wanted;
  if (auto read = mcp_local::wanted_port(db)) {
    wanted = *read;
  } else {
    log::event(log::Level::warn, kLocalModule, "mcp_local_check_failed", {{"error", read.error().text()}});
  }
  {
    std::lock_guard lock(mutex_);
    if (running_ && wanted == running_->wanted) co_return;
  }
  co_await stop_locked();
  if (wanted) start_locked(*wanted, std::move(handler), std::move(screen));
}

asio::awaitable<void> McpLocal::aclose() {
  const auto held = co_await gate_.hold();
  co_await stop_locked();
}

asio::awaitable<void> McpLocal::stop_locked() {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    error_.clear();
    running = std::move(running_);
  }
  if (!running) co_return;
  running->server->stop_accepting([running] { running->unbound.notify(); });
  const auto until = runtime::Clock::now() + mcp_local::kStopWait;
  while (running->busy.load() > 0) {
    const auto left = until - runtime::Clock::now();
    if (left <= runtime::Clock::duration::zero()) break;
    (void)co_await running->idle.wait_for(left);
  }
  running->server->stop();
  // The port is free again once a stop returns, for a start at the same port right after it.
  (void)co_await running->unbound.wait_for(mcp_local::kStopWait);
}

void McpLocal::start_locked(std::int64_t port, http_server::Handler handler, http_server::Screen screen) {
  auto running = std::make_shared<Running>();
  running->wanted = port;
  std::optional<std::unique_ptr<http_server::Server>> server;
  if (port >= 0 && port <= 65535) {
    http_server::Options options;
    options.address = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(port);
    options.body_limit = [](std::string_view, std::string_view) { return mcp_local::kBodyLimit; };
    options.too_large = mcp_local::too_large();
    // Both count the requests in progress, so that a stop can let them finish. The weak pointer: the
    // record owns the server, which owns these.
    const std::weak_ptr<Running> weak = running;
    options.handler = [weak, handler = std::move(handler)](
                          http_server::ServerRequest request) -> asio::awaitable<http_server::ServerResponse> {
      auto held = weak.lock();
      if (!held) co_return http_server::text(503, "Service Unavailable");
      const Busy busy(*held);
      co_return co_await handler(std::move(request));
    };
    if (screen) {
      options.screen =
          [weak, screen = std::move(screen)](
              http_server::ServerRequest head) -> asio::awaitable<std::optional<http_server::ServerResponse>> {
        auto held = weak.lock();
        if (!held) co_return http_server::text(503, "Service Unavailable");
        const Busy busy(*held);
        co_return co_await screen(std::move(head));
      };
    }
    if (auto started = http_server::Server::start(std::move(options))) server = std::move(*started);
  }
  std::lock_guard lock(mutex_);
  if (!server) {
    error_ = fmt::format("Port {} could not be opened — another program may be using it. Choose another port.", port);
    log::event(log::Level::warn, kLocalModule, "mcp_local_failed", {{"port", port}});
    return;
  }
  running->bound = (*server)->port();
  running->server = std::move(*server);
  running_ = std::move(running);
  error_.clear();
  log::event(log::Level::info, kLocalModule, "mcp_local_started", {{"port", running_->bound}});
}

mcp_local::Status McpLocal::status(std::string_view forward) const {
  std::lock_guard lock(mutex_);
  mcp_local::Status status;
  if (running_) status.local = fmt::format("http://127.0.0.1:{}", running_->bound);
  status.base = !forward.empty() && !status.local.empty() ? std::string(forward) : status.local;
  if (!status.base.empty()) status.url = status.base + "/mcp";
  status.error = error_;
  return status;
}

}  // namespace quorvia
