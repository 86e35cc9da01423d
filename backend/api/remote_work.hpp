#pragma once
// The serving side of remote turns. While a person is signed in, the work loop long-polls this desktop's
// queue in the cloud, serves each remote turn it is handed in a task of its own (kind "model": one provider
// call; any other kind: a whole chat turn with the surface "remote") and posts each outcome once; it stops
// the turns the cloud lists as cancelled, which then post nothing.
//
//   runtime::AbortHandle loop = remote_turns::start(state);   // App::open, with the background work
//   remote_turns::KICK().notify();                           // a sign-in, a reconnect: poll at once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "backend/api/error.hpp"
#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/desktops/remote_turns.hpp"

namespace quorvia {
struct State;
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

// How the loop pauses: up to the limit or until woken (true). Unset: `KICK().wait_for`.
using Wait = std::function<asio::awaitable<bool>(runtime::Clock::duration limit)>;
inline constexpr std::chrono::seconds kSignedOutPause{5};
inline constexpr std::chrono::seconds kFailedPause{5};
inline constexpr std::chrono::seconds kDisconnectedPause{60};

// The loop; ends only when the backend is gone (the state is held weakly, never across a wait).
asio::awaitable<void> run(std::weak_ptr<State> state, std::shared_ptr<Running> running, Wait wait = {});
// Spawns `run` with a running-work map of its own.
runtime::AbortHandle start(const std::shared_ptr<State>& state, Wait wait = {});

// Serves one remote turn, then removes its entry from `running`.
asio::awaitable<void> take_work(std::shared_ptr<State> state, std::shared_ptr<Running> running, std::uint64_t serial,
                                Work work);
// Serves one remote turn and posts its outcome ("remote_turn_answer_failed" logged when that fails). Kind
// "model" also sends the usage event "Model Round Relayed".
asio::awaitable<void> serve(std::shared_ptr<State> state, std::string id, std::string agent, std::string kind,
                            Json request);
// The "model" branch: {"text", "tool_calls", "raw"} of one provider call with this desktop's stored
// connection; 409 "'{provider}' is not set up on {name} any more." when there is none usable here; a
// provider failure answers its sentence with its status when that is an error status, else 502.
asio::awaitable<std::expected<Json, ApiError>> answer_model(std::shared_ptr<State> state, Json request);

// The posted body of an outcome: {"result"} or {"error", "error_status", "error_code" (null when none)}.
[[nodiscard]] Json result_body(const std::expected<Json, ApiError>& outcome);

}  // namespace quorvia::remote_turns
