#pragma once
// The local MCP server's lifecycle: an HTTP listener on 127.0.0.1 that runs only while the person has
// turned it on. `McpLocal` (a field of the shared state) starts, restarts and stops it to match the
// settings, and answers the status the settings page shows.
//
//   co_await state->mcp_local.sync(state);        // after the settings changed, at open, after sign-out
//   co_await state->mcp_local.aclose();           // at shutdown
//   Json status = mcp_local::get_status(state->mcp_local, *state->db);
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/async.hpp"
#include "backend/common/async_lock.hpp"
#include "backend/common/json.hpp"
#include "backend/net/http_server.hpp"
#include "backend/store/db.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::mcp_local {

// How long a stop lets requests in progress finish before their connections are cut.
inline constexpr runtime::Clock::duration kStopWait = std::chrono::seconds(10);

// What the settings page shows: "url" (base + "/mcp"), "base" (the forwarding origin when set, else the
// local base), "local" ("http://127.0.0.1:<port>") and "error" (the last failed start); the first three
// are "" while the server is not running.
struct Status {
  std::string url, base, local, error;
};

struct Running;

}  // namespace quorvia::mcp_local

namespace quorvia {

class McpLocal {
 public:
  McpLocal();
  ~McpLocal();
  McpLocal(const McpLocal&) = delete;
  McpLocal& operator=(const McpLocal&) = delete;

  // Brings the server in line with the settings: started at the wanted port, stopped when none is wanted,
  // restarted when the port changed, left alone when it runs at the wanted port. Never fails: a port that
  // cannot be opened is kept as the status's error and logged. Syncs and closes run one at a time, in the
  // order they were called. Defined beside the routes, which alone reach the state.
  asio::awaitable<void> sync(std::shared_ptr<State> state);
  // The same for the settings in `db`, serving with `handler`, each request's head first passed through
  // `screen` when one is given.
  asio::awaitable<void> sync_with(db::Db& db, http_server::Handler handler, http_server::Screen screen = {});
  // Stops the server: requests in progress get up to `kStopWait` to finish.
  asio::awaitable<void> aclose();
  // The status for the forwarding origin `forward` ("" when off). Never waits for a start or a stop.
  [[nodiscard]] mcp_local::Status status(std::string_view forward) const;

 private:
  asio::awaitable<void> stop_locked();
  void start_locked(std::int64_t port, http_server::Handler handler, http_server::Screen screen);

  runtime::AsyncLock gate_;   // the one-holder lock of syncs and closes
  mutable std::mutex mutex_;  // guards the two below; held only for short reads and writes
  std::string error_;
  std::shared_ptr<mcp_local::Running> running_;
};

}  // namespace quorvia

namespace quorvia::mcp_local {

// The status as the document {"url", "base", "local", "error"}, the forwarding origin read from `db`.
[[nodiscard]] Json get_status(const McpLocal& local, db::Db& db);

}  // namespace quorvia::mcp_local
