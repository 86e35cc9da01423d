#pragma once
// The serving side of remote turns. While a person is signed in, the work loop long-polls this desktop's
// queue in the cloud, serves each remote turn it is handed in a task of its own (kind "model": one provider
// call; any other kind: a whole chat turn with the surface "remote") and posts each outcome once; it stops
// the turns the cloud lists as cancelled, which then post nothing.
//
//   runtime::AbortHandle loop = remote_turns::start(api::runs::work_source(state));   // with the background work
//   remote_turns::KICK().notify();                                    // a sign-in, a reconnect: poll at once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/desktops/remote_turns.hpp"
#include "backend/providers/providers.hpp"

namespace quorvia::models {
struct ProviderSpec;
}
namespace quorvia::usage {
class Usage;
}

namespace quorvia::remote_turns {

// The remote turns being served, by id, each with the abort handle of its task. An id that runs is not
// started again, and an entry is removed only by the task that owns it or by a cancel, so a cancel that
// comes later always reaches the task and a turn posts one result. The lock is held only to insert,
// remove or abort.
class Running {
 public:
  // Spawns `serve_task` under `id` unless that id runs already (false then, nothing spawned). The task is
  // given the entry's serial, which it hands to `finished` when it ends.
  bool start(const std::string& id, const std::function<asio::awaitable<void>(std::uint64_t serial)>& serve_task);
  // Removes the entry of `id` if it is still the one `serial` names.
  void finished(const std::string& id, std::uint64_t serial);
  // Removes the entry of `id` and aborts its task; nothing when the id does not run.
  void cancel(const std::string& id);
  [[nodiscard]] std::size_t size();

 private:
  struct Entry {
    std::uint64_t serial = 0;
    runtime::AbortHandle task;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> by_id_;
  std::uint64_t serial_ = 0;
};

// Why a served turn failed, as the requesting desktop reads it: the HTTP status, the sentence and the
// reason's code when there is one.
struct Failure {
  std::uint16_t status = 500;
  std::string detail;
  std::optional<std::string_view> code;  // fixed texts only, never built from input
};
using Served = std::expected<Json, Failure>;

// This desktop's stored connection to a provider.
struct Connection {
  std::string key;
  std::string base_url;
};

// What serving works with. Its pointers share the backend's state, which a served turn keeps alive.
struct WorkDeps {
  bool signed_in = false;
  Deps cloud;  // the queue's cloud calls
  std::shared_ptr<http::Client> client;
  providers::Endpoints endpoints;
  std::shared_ptr<usage::Usage> usage;
  // The provider's stored connection; nothing when none is stored.
  std::function<std::expected<std::optional<Connection>, Failure>(const models::ProviderSpec&)> connection;
  // A whole chat turn with the surface "remote" for `agent`, from a turn request {"messages", "resume"}.
  std::function<asio::awaitable<Served>(std::string agent, Json body)> turn;
};
// The backend's deps for one pass or one served turn; nothing once the backend is gone.
using WorkSource = std::function<std::optional<WorkDeps>()>;

// How the loop pauses: up to the limit or until woken (true). Unset: `KICK().wait_for`.
using Wait = std::function<asio::awaitable<bool>(runtime::Clock::duration limit)>;
inline constexpr std::chrono::seconds kSignedOutPause{5};
inline constexpr std::chrono::seconds kFailedPause{5};
inline constexpr std::chrono::seconds kDisconnectedPause{60};

// The loop; ends only when the backend is gone (its deps are held only within a pass, never across a wait).
asio::awaitable<void> run(WorkSource source, std::shared_ptr<Running> running, Wait wait = {});
// Spawns `run` with a running-work map of its own.
runtime::AbortHandle start(WorkSource source, Wait wait = {});

// Serves one remote turn and posts its outcome ("remote_turn_answer_failed" logged when that fails). Kind
// "model" also sends the usage event "Model Round Relayed".
asio::awaitable<void> serve(WorkDeps deps, std::string id, std::string agent, std::string kind, Json request);
// The "model" branch: {"text", "tool_calls", "raw"} of one provider call with this desktop's stored
// connection; 409 "'{provider}' is not set up on {name} any more." when there is none usable here; a
// provider failure answers its sentence with its status when that is an error status, else 502.
asio::awaitable<Served> answer_model(WorkDeps deps, Json request);

// The posted body of an outcome: {"result"} or {"error", "error_status", "error_code" (null when none)}.
[[nodiscard]] Json result_body(const Served& outcome);

}  // namespace quorvia::remote_turns
