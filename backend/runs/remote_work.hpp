#pragma once
// The serving side of remote turns. While a person is signed in, the work loop long-polls this desktop's
// queue in the cloud, serves each remote turn it is handed in a task of its own (kind "model": one provider
// call; any other kind: a whole chat turn with the surface "remote") and posts each outcome; it stops the
// turns the cloud lists as cancelled, which then post nothing.
//
// However many turns one poll hands out, only `budget::kRemoteTurns` are served at once: each turn's task
// takes a `budget::Resource::remote_turn` slot before it does any work and holds it until its outcome is
// posted (or handed on to be posted again); the others wait in line, and a cancel or the loop's end takes a
// waiting turn out of the line at once. An outcome whose post fails is kept in memory and posted again after
// a back-off (`Unposted`), so that a cloud that was briefly out of reach loses no answer while the program
// runs. Nothing is written to disk: the cloud hands a turn out once, so an outcome still unposted at exit is
// lost as a turn still being served then is, and its requester ends the wait with its own Stop.
//
//   runtime::AbortHandle loop = remote_turns::start(api::runs::work_source(state));   // with the background work
//   remote_turns::KICK().notify();                                    // a sign-in, a reconnect: poll at once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // Removes every entry and aborts its task (the loop's end); answers their handles.
  std::vector<runtime::AbortHandle> cancel_all();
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

// The outcomes whose post failed, posted again one at a time in the order they were kept: after a failure
// the next try waits a back-off that doubles from kFirstRetry up to kLongestRetry, and after a success the
// next outcome goes at once. An outcome is dropped once the cloud takes it, when the cloud refuses it for
// good (a conflict, or an error status other than 401, 408, 429 and 5xx: asking again would get the same
// answer), when its turn is cancelled, or, oldest first, when the kept outcomes pass kMaxUnpostedBytes.
// Thread-safe; `run` is the one loop that posts.
inline constexpr std::chrono::seconds kFirstRetry{1};
inline constexpr std::chrono::seconds kLongestRetry{60};
inline constexpr std::size_t kMaxUnpostedBytes = std::size_t{64} << 20;
class Unposted {
 public:
  // Keeps the outcome `body` of turn `id` (in place of one kept for that id before).
  void keep(std::string id, Json body);
  // Drops the outcome of `id`, if one is kept.
  void forget(const std::string& id);
  // Posts the kept outcomes with the cloud deps of `source`, as above; ends when the backend is gone.
  asio::awaitable<void> run(WorkSource source);

 private:
  struct Entry {
    std::uint64_t serial = 0;
    std::string id;
    std::shared_ptr<const Json> body;
    std::size_t bytes = 0;
  };
  std::mutex mutex_;
  std::deque<Entry> line_;
  std::size_t bytes_ = 0;
  std::uint64_t serial_ = 0;
  runtime::Notify kept_;
};

// How the loop pauses: up to the limit or until woken (true). Unset: `KICK().wait_for`.
using Wait = std::function<asio::awaitable<bool>(runtime::Clock::duration limit)>;
inline constexpr std::chrono::seconds kSignedOutPause{5};
inline constexpr std::chrono::seconds kFailedPause{5};
inline constexpr std::chrono::seconds kDisconnectedPause{60};

// The loop, with the posting loop of its `Unposted` beside it; ends only when the backend is gone (its deps
// are held only within a pass, never across a wait). On its way out, an abort included, it cancels every
// turn it started, running or waiting for its slot, and ends once they have.
asio::awaitable<void> run(WorkSource source, std::shared_ptr<Running> running, Wait wait = {});
// Spawns `run` with a running-work map of its own.
runtime::AbortHandle start(WorkSource source, Wait wait = {});

// Serves one remote turn and posts its outcome; an outcome whose post fails ("remote_turn_answer_failed"
// logged) goes to `unposted`. Kind "model" also sends the usage event "Model Round Relayed". Takes no slot of
// the budget: the caller holds it.
asio::awaitable<void> serve(WorkDeps deps, std::shared_ptr<Unposted> unposted, std::string id, std::string agent,
                            std::string kind, Json request);
// The "model" branch: {"text", "tool_calls", "raw"} of one provider call with this desktop's stored
// connection; 409 "'{provider}' is not set up on {name} any more." when there is none usable here; a
// provider failure answers its sentence with its status when that is an error status, else 502.
asio::awaitable<Served> answer_model(WorkDeps deps, Json request);

// The posted body of an outcome: {"result"} or {"error", "error_status", "error_code" (null when none)}.
[[nodiscard]] Json result_body(const Served& outcome);

}  // namespace quorvia::remote_turns
