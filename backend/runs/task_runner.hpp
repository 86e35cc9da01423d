#pragma once
// Task runs: starting one (`begin`, the one way in for the run routes, the side panel and the scheduler),
// its unattended run body, stopping it, and the clean-up after runs an earlier process left unfinished.
//
// A run is active while its run id is a key of `ActiveRuns::by_run`; its rounds worker also stands in the
// running chat turns under the run id (`Deps::add_turn`), so the chat engine's turn cancel stops it too.
// The run row is final before the run leaves both tables, and "Task Run Ended" follows.
//
//   auto begun = task_runner::begin(api::runs::runner_deps(state), task, "manual");  // deps built at the api edge
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/chat/tool_runner.hpp"
#include "backend/chat/turn_report.hpp"
#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/common/runtime.hpp"
#include "backend/desktops/remote_turns.hpp"
#include "backend/store/db.hpp"

namespace quorvia::models {
struct ProviderSpec;
}
namespace quorvia::usage {
class Usage;
}

namespace quorvia::task_runner {

inline constexpr std::string_view kNoPlanText = "This task has no plan yet. Write one on its Plan tab.";
inline constexpr std::string_view kNoModelText = "This task has no model chosen. Pick one on its Run tab.";
inline constexpr std::string_view kAlreadyRunningText = "This task is already running.";
inline constexpr std::string_view kToolLimitText =
    "The task was still calling tools when it reached the limit for one run.";
inline constexpr std::string_view kStorageText = "The database could not be read or written.";
inline constexpr runtime::Clock::duration kStopWait = std::chrono::seconds(10);

// One task run in progress: its stop signal, which keeps a signal given while nobody waits (the run body
// waits on it), and the handle of the run body once it is spawned.
struct Active {
  std::shared_ptr<runtime::Notify> stop;
  std::optional<runtime::AbortHandle> body;
  std::string task_id;  // whose run this is, so that a second start of the task is refused
};
// Task runs in progress by run id, from registration until the run has stored its end. Held only for
// single map operations, never together with the running chat turns and never across a wait.
struct ActiveRuns {
  std::mutex mutex;
  std::unordered_map<std::string, Active> by_run;
  // Tasks whose new run row is being written: claimed in the same hold as the busy check.
  std::unordered_set<std::string> starting;
};

// Where a run's model calls go: here with the stored key and address, or through another desktop.
struct Reach {
  std::string api_key;
  std::string base_url;
  std::optional<std::string> home;  // the install id of the desktop that serves the provider
};
// The placement of a provider's calls: nothing when no desktop serves it, a sentence when that cannot be
// told.
using PlaceFn =
    std::function<asio::awaitable<std::expected<std::optional<Reach>, std::string>>(const models::ProviderSpec&)>;

// What a run works with. The pointers share the backend's state, so a run keeps it alive until it ends.
struct Deps {
  std::shared_ptr<db::Db> db;
  std::shared_ptr<usage::Usage> usage;
  std::shared_ptr<ActiveRuns> active;
  // The turn dependencies, settings read anew on each call (the recordings folder comes from them).
  std::function<quorvia::chat::TurnDeps()> turn_deps;
  PlaceFn place;
  remote_turns::Deps remote;  // for rounds relayed through another desktop
  // Enter and leave the running chat turns, where a turn cancel reaches the run's worker.
  std::function<void(const std::string& id, runtime::AbortHandle worker)> add_turn;
  std::function<void(const std::string& id)> remove_turn;
  // Tells the page that a task's runs or its next run changed (called with the task id from any thread);
  // may be empty.
  std::function<void(const std::string& task_id)> changed;
};

// Calls `deps.changed` when it is set.
void announce(const Deps& deps, const std::string& task_id);

// Why `begin` started nothing: the task has no plan or no model, a run of it is active, or its run row
// could not be written (`cause`).
enum class RefusalCode { no_plan, no_model, already_running, storage };
struct Refusal {
  RefusalCode code = RefusalCode::storage;
  std::optional<db::DbError> cause;
};
// The sentence the person reads for a refusal.
[[nodiscard]] std::string_view sentence(const Refusal& refusal);

// Checks the task's plan and model, writes its "running" row, registers the run, sends "Task Run Started"
// and spawns the run body; answers the new row's run JSON at once. The task's change is announced once
// the row is written and again once the run's end is stored. A task with an active run (any of its runs)
// is refused with `already_running`; the check and the claim on the task are one hold of the running-tasks
// lock, so two overlapping starts never both run. `trigger` is "manual" or "schedule".
[[nodiscard]] std::expected<Json, Refusal> begin(const Deps& deps, const Json& task, std::string_view trigger);

// Tells the run to stop and waits at most `kStopWait` for its body to end; a body that outlasts the wait
// ends on its own later. Nothing when the run is not active.
asio::awaitable<void> stop(std::shared_ptr<ActiveRuns> active, std::string run_id);

// The stop signals of the task's runs in progress among its newest 1000 runs, each taken in one hold of
// the lock and none given yet: a caller deleting the task gives them once its rows are gone, so that a
// stopping run never writes its end into a deleted task's history. Fails when the runs cannot be read.
[[nodiscard]] db::Result<std::vector<std::shared_ptr<runtime::Notify>>> stops_of_task(db::Db& db, ActiveRuns& active,
                                                                                      std::string_view task_id);

// What a run stores at its end: status, output, messages and error (absent ones stored as NULL).
struct Outcome {
  std::string status;
  std::optional<std::string> output;
  std::optional<Json> messages;
  std::optional<std::string> error;
};
// The outcome of what the rounds worker ended with: its turn result, its failure, its abort or an escaped
// exception. Pure.
[[nodiscard]] Outcome outcome(const runtime::TaskEnd<quorvia::chat::TurnOutcome>& ended);

// Marks every "running" row that no active run owns "interrupted" (at start-up: all of them). Logs the
// count, or a warning when the database fails; never fails its caller.
void recover(db::Db& db, ActiveRuns& active);

}  // namespace quorvia::task_runner
