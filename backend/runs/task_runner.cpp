/*
 * Runs a stored task without anyone present, by sending its plan through the chat engine's rounds
 * and writing the end into the run's row. `begin` checks the task, claims it, writes the row and
 * hands a `RunJob` to `launch`, which registers the run and spawns `run_body`; that awaits
 * `execute`, then announces and reports the end. The shared state is `ActiveRuns`: a task stands
 * in `starting` until its run id is in `by_run`, and either place makes a second start fail.
 * `stop` only gives the run's signal, which a watcher turns into an abort of the rounds worker, so
 * a stopped run still stores its end on the normal path.
 */
#include "backend/runs/task_runner.hpp"

#include <fmt/format.h>

#include "backend/chat/chat_messages.hpp"
#include "backend/chat/prompts.hpp"
#include "backend/chat/turn_rounds.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/core/usage.hpp"
#include "backend/providers/models.hpp"
#include "backend/recordings/browser_recording.hpp"
#include "backend/tasks/task_runs.hpp"
#include "backend/tasks/tasks.hpp"

namespace quorvia::task_runner {
namespace {

namespace store = quorvia::tasks;

constexpr std::string_view kModule = "quorvia::task_runner";
// How many of a deleted task's newest runs are looked at for runs in progress.
constexpr std::int64_t kStopLookback = 1000;

std::string text_or_empty(const Json& object, std::string_view key) {
  return object.is_object() ? json::string_at(object, key).value_or("") : std::string();
}

// What one run carries from `begin` into its body.
struct RunJob {
  Deps deps;
  Json task;
  std::string run_id;
  std::string provider;
  std::string model;
  // The same signal object that `by_run` holds, so a stop given through the map reaches this run's
  // watcher.
  std::shared_ptr<runtime::Notify> stop;
  // The properties of the started event, kept so that the ended event repeats them with status and
  // duration added.
  Json props;
};

// A failed write is logged and not passed on, so `execute` still goes on to take the run out of
// the tables.
void finish(db::Db& db, const std::string& run_id, const Outcome& outcome) {
  auto stored = store::finish_run(db, run_id, outcome.status, outcome.output, outcome.messages, outcome.error);
  if (!stored) {
    log::event(log::Level::warn, kModule, "task_run_finish_failed",
               {{"run", run_id}, {"error", stored.error().text()}});
  }
}

Outcome failed(std::string error) {
  return Outcome{std::string(store::kFailed), std::nullopt, std::nullopt, std::move(error)};
}

// Removes the run from the running turns, then from the running tasks; writes nothing.
void done(const Deps& deps, const std::string& run_id) {
  // Called before the lock is taken, because the running-tasks lock is never held together with
  // that of the chat turns. The erase below is what lets `claim` accept the task again.
  deps.remove_turn(run_id);
  std::lock_guard lock(deps.active->mutex);
  deps.active->by_run.erase(run_id);
}

// The rounds of one run: the task's plan as the one user message, the task's settings as the agent's.
asio::awaitable<quorvia::chat::TurnOutcome> rounds(Deps deps, Json task, std::string provider, std::string model,
                                                   Reach reach, std::shared_ptr<recording::Recording> recording) {
  // Reports "stopped" unless `ended` says otherwise, also when the worker is aborted.
  quorvia::chat::TurnReport report(deps.usage, "task", provider, model, reach.home.has_value());
  const Json config = store::as_agent_config(task);
  std::string title = text_or_empty(task, "label");
  if (title.empty()) title = text_or_empty(task, "name");
  std::string system = quorvia::chat::task_prompt(title, text_or_empty(task, "description"), config);
  const std::string task_id = text_or_empty(task, "id");
  std::optional<remote_turns::Relay> relay;
  if (reach.home) relay = remote_turns::Relay{*reach.home, task_id, deps.remote};
  quorvia::chat::Rounds turn{
      .owner = quorvia::chat::TurnOwner::task(task_id),
      .messages = Json::array({Json{{"role", "user"}, {"content", text_or_empty(task, "prompt")}}}),
      .deps = deps.turn_deps(),
      .system = std::move(system),
      .config = config,
      .provider = provider,
      .model = model,
      .api_key = std::move(reach.api_key),
      .base_url = std::move(reach.base_url),
      .relay = relay,
      .surface = "task",
      .browser = std::nullopt,
      .recording = std::move(recording),
  };
  // The rounds fill `report.counts` as they go, so the report has its numbers even when an abort
  // keeps `ended` from being reached.
  auto result = co_await quorvia::chat::run_rounds(std::move(turn), report.counts);
  report.ended(result);
  co_return result;
}

// Where the run's model calls go, or the sentence its failed row keeps.
asio::awaitable<std::expected<Reach, std::string>> placed(const Deps& deps, const std::string& provider_id) {
  const auto* provider = models::provider(provider_id);
  if (provider == nullptr) co_return std::unexpected(fmt::format("'{}' is not a provider Quorvia knows.", provider_id));
  // The answer has two layers: the outer one fails with a sentence when the placement cannot be
  // told, the inner one is empty when no desktop serves the provider. Both become the failed row's
  // error, and only a filled inner value is moved out at the end.
  auto reach = co_await deps.place(*provider);
  if (!reach) co_return std::unexpected(std::move(reach).error());
  if (!*reach) {
    co_return std::unexpected(fmt::format(
        "{} is not set up on this computer, nor on another of your desktops that is running.", provider->label));
  }
  co_return std::move(**reach);
}

// Aborts `worker` once the run's stop signal is given; a stop given before the worker starts still reaches it.
runtime::AbortHandle watch_stop(std::shared_ptr<runtime::Notify> stop, runtime::AbortHandle worker) {
  return runtime::spawn("task_run_stop", [stop = std::move(stop), worker]() -> asio::awaitable<void> {
    for (;;) {
      // True means the signal was given. Otherwise either the 24 hours passed, and the loop waits
      // again, or the watcher itself was aborted because the run is over; the check below then
      // leaves without touching the worker.
      if (co_await stop->wait_for(std::chrono::hours(24))) break;
      auto cancel = co_await asio::this_coro::cancellation_state;
      if (cancel.cancelled() != asio::cancellation_type::none) co_return;
    }
    worker.abort();
  });
}

// From the provider check to `done`: the row is final and the run gone from both tables when it returns.
asio::awaitable<void> execute(const RunJob& job) {
  // Placement comes first, so a run without a usable provider ends before a recording, a chat turn
  // or a watcher exists. A stop given during this wait is kept by the signal and takes effect once
  // the watcher starts.
  auto reach = co_await placed(job.deps, job.provider);
  if (!reach) {
    finish(*job.deps.db, job.run_id, failed(std::move(reach).error()));
    done(job.deps, job.run_id);
    co_return;
  }
  // Recorded only while recordings are on; the folder is made by the first frame or step.
  const auto turn_deps = job.deps.turn_deps();
  auto recorded = recording::start(turn_deps.recordings_dir, text_or_empty(job.task, "name"));

  // The handle is made before its work, so that the chat turns and the watcher can both hold it by
  // the time the rounds begin.
  const runtime::AbortHandle worker = runtime::AbortHandle::unstarted();
  job.deps.add_turn(job.run_id, worker);
  const runtime::AbortHandle watcher = watch_stop(job.stop, worker);
  // An abort or an exception in the rounds comes back as a value in `ended` instead of unwinding
  // this coroutine, so the steps below run for every kind of end.
  auto ended = co_await runtime::run_abortable(
      worker, rounds(job.deps, job.task, job.provider, job.model, std::move(*reach), recorded));
  // Without this the watcher would go on waiting for a signal after its run has ended.
  watcher.abort();
  finish(*job.deps.db, job.run_id, outcome(ended));
  if (auto folder = recording::finish(recorded, turn_deps.notifier)) {
    if (auto stored = store::set_run_recording(*job.deps.db, job.run_id, folder->string()); !stored) {
      log::event(log::Level::warn, kModule, "task_run_recording_not_saved",
                 {{"run", job.run_id}, {"error", stored.error().text()}});
    }
  }
  // Must stay last: while the id is in `by_run`, `claim` refuses the task and `recover` spares the
  // row, so neither can interfere before the end is stored.
  done(job.deps, job.run_id);
}

// Takes the job by value, so that the coroutine's frame owns what `execute` only refers to.
asio::awaitable<void> run_body(RunJob job) {
  const auto started = std::chrono::steady_clock::now();
  co_await execute(job);
  announce(job.deps, text_or_empty(job.task, "id"));
  std::string status = "unknown";
  // The status is read back from the row, since `execute` returns none; "unknown" remains when the
  // row cannot be read or is gone.
  if (auto row = store::get_run(*job.deps.db, job.run_id); row && *row) {
    if (auto text = json::string_at(**row, "status")) status = std::move(*text);
  }
  Json props = std::move(job.props);
  props["status"] = status;
  props["duration_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  job.deps.usage->track("Task Run Ended", std::move(props));
}

// Claims the task for a new run unless a run of it is active or starting.
bool claim(ActiveRuns& running, const std::string& task_id) {
  // One hold covers both checks and the insert: of two overlapping starts, the first inserts the
  // id and the second finds it in `starting`. `by_run` is keyed by run id, so the task has to be
  // searched for among the values.
  std::lock_guard lock(running.mutex);
  if (running.starting.contains(task_id)) return false;
  for (const auto& [id, active] : running.by_run) {
    if (active.task_id == task_id) return false;
  }
  running.starting.insert(task_id);
  return true;
}

// "trigger" tells what started this run, "schedule" how the task itself is set up. A scheduled
// task started by hand therefore has "manual" for the first and its own trigger type for the
// second; a task without a type gets "manual" for both.
Json started_props(const Json& task, std::string_view trigger, const std::string& provider, const std::string& model) {
  Json props = Json::object();
  props["trigger"] = trigger;
  const Json& type = json::member_or_null(json::member_or_null(task, "trigger"), "type");
  props["schedule"] = type.is_string() ? type.get<std::string>() : std::string("manual");
  props["provider"] = provider;
  props["model"] = model;
  return props;
}

// Registers the run and spawns its body; the body's handle is kept once it is spawned.
void launch(RunJob job) {
  // Stays valid after `job` is moved away below, because the caller's deps share the same
  // `ActiveRuns`.
  ActiveRuns& running = *job.deps.active;
  const std::string run_id = job.run_id;
  {
    std::lock_guard lock(running.mutex);
    // The claim is exchanged for the `by_run` entry in one hold, so `claim` can never find the
    // task in neither place.
    running.starting.erase(text_or_empty(job.task, "id"));
    running.by_run[run_id] = Active{job.stop, std::nullopt, text_or_empty(job.task, "id")};
  }
  const runtime::AbortHandle body =
      runtime::spawn("task_run", [job = std::move(job)]() mutable { return run_body(std::move(job)); });
  std::lock_guard lock(running.mutex);
  // The body may already have ended and erased its entry. Looking it up, rather than using `[]`,
  // avoids creating a new entry that nothing would remove and that would block the task from then
  // on.
  if (auto it = running.by_run.find(run_id); it != running.by_run.end()) it->second.body = body;
}

}  // namespace

void announce(const Deps& deps, const std::string& task_id) {
  if (deps.changed) deps.changed(task_id);
}

std::string_view sentence(const Refusal& refusal) {
  switch (refusal.code) {
    case RefusalCode::no_plan:
      return kNoPlanText;
    case RefusalCode::no_model:
      return kNoModelText;
    case RefusalCode::already_running:
      return kAlreadyRunningText;
    // Shares the return after the switch, which also gives every path an answer.
    case RefusalCode::storage:
      break;
  }
  return kStorageText;
}

std::expected<Json, Refusal> begin(const Deps& deps, const Json& task, std::string_view trigger) {
  const std::string task_id = text_or_empty(task, "id");
  if (text::trim(text_or_empty(task, "prompt")).empty()) return std::unexpected(Refusal{RefusalCode::no_plan, {}});
  const std::string chat_model = text_or_empty(task, "chat_model");
  const auto colon = chat_model.find(':');
  // Splits at the first colon and needs text on both sides: "acme:large:v2" gives provider "acme"
  // and model "large:v2", while ":large" (colon at 0) and "acme:" (4 + 1 equals the size 5) are
  // refused.
  if (colon == std::string::npos || colon == 0 || colon + 1 == chat_model.size()) {
    return std::unexpected(Refusal{RefusalCode::no_model, {}});
  }
  std::string provider = chat_model.substr(0, colon);
  std::string model = chat_model.substr(colon + 1);
  // Claimed only after the checks that need no undoing; from here every way out must release the
  // claim, either below or in `launch`.
  if (!claim(*deps.active, task_id)) return std::unexpected(Refusal{RefusalCode::already_running, {}});
  auto row = store::start_run(*deps.db, task_id, provider + ":" + model, trigger);
  if (!row) {
    // Gives the claim back, or the task would count as running although no run exists.
    std::lock_guard lock(deps.active->mutex);
    deps.active->starting.erase(task_id);
    return std::unexpected(Refusal{RefusalCode::storage, std::move(row).error()});
  }
  const std::string run_id = text_or_empty(*row, "id");
  Json props = started_props(task, trigger, provider, model);
  // Sent before the launch, since a run that fails at once could otherwise report its end before
  // its start. The properties are copied here because the job takes them afterwards.
  deps.usage->track("Task Run Started", props);
  launch(RunJob{deps, task, run_id, std::move(provider), std::move(model), std::make_shared<runtime::Notify>(),
                std::move(props)});
  log::event(log::Level::info, kModule, "task_run_started",
             {{"task", task_id}, {"run", run_id}, {"trigger", std::string(trigger)}});
  announce(deps, task_id);
  return std::move(*row);
}

asio::awaitable<void> stop(std::shared_ptr<ActiveRuns> active, std::string run_id) {
  std::optional<runtime::AbortHandle> body;
  {
    std::lock_guard lock(active->mutex);
    if (auto it = active->by_run.find(run_id); it != active->by_run.end()) {
      if (it->second.stop) it->second.stop->notify();
      // Takes the handle out, so only the first caller waits; a later stop repeats the signal and
      // returns at once. The same happens when the body has no handle stored yet.
      body = std::exchange(it->second.body, std::nullopt);
    }
  }
  // Waits after the lock is released, because the ending body needs that lock in `done`.
  if (body) co_await runtime::with_timeout(body->ended(), kStopWait);
}

db::Result<std::vector<std::shared_ptr<runtime::Notify>>> stops_of_task(db::Db& db, ActiveRuns& active,
                                                                        std::string_view task_id) {
  auto runs = QV_TRY(store::list_runs(db, task_id, kStopLookback));
  std::vector<std::shared_ptr<runtime::Notify>> stops;
  for (const auto& run : runs) {
    const std::string run_id = json::string_at(run, "id").value_or("");
    // Locked anew for each run and only for the lookup. A run that ended since the list was read
    // is no longer in the map and is skipped.
    std::lock_guard lock(active.mutex);
    if (auto it = active.by_run.find(run_id); it != active.by_run.end() && it->second.stop) {
      stops.push_back(it->second.stop);
    }
  }
  return stops;
}

Outcome outcome(const runtime::TaskEnd<quorvia::chat::TurnOutcome>& ended) {
  if (std::holds_alternative<runtime::TaskStopped>(ended)) {
    // An aborted worker hands back no turn result, so a stopped run keeps neither output nor
    // messages.
    return Outcome{std::string(store::kStopped), std::nullopt, std::nullopt, "Stopped."};
  }
  if (const auto* thrown = std::get_if<runtime::TaskFailed>(&ended)) return failed(thrown->what);
  const auto& result = std::get<quorvia::chat::TurnOutcome>(ended);
  if (!result) return failed(result.error().message);
  Json messages = Json::array();
  for (const auto& message : result->messages) {
    Json shown = quorvia::chat::response_message(message);
    // A null "raw" is left out of the stored message; one with content stays.
    if (const Json* raw = json::find(shown, "raw"); raw != nullptr && raw->is_null()) json::remove(shown, "raw");
    messages.push_back(std::move(shown));
  }
  std::optional<std::string> error;
  // Reaching the tool limit still counts as succeeded: the output and messages are kept, and the
  // error field carries the sentence beside them.
  if (result->stopped == quorvia::chat::kToolLimit) error = std::string(kToolLimitText);
  // Braces evaluate their items from left to right, so `final_text` reads the messages before they
  // are moved. With a call in parentheses that order would not be given.
  return Outcome{std::string(store::kSucceeded), store::final_text(messages), std::move(messages), std::move(error)};
}

void recover(db::Db& db, ActiveRuns& active) {
  std::vector<std::string> keep;
  {
    // The ids are copied out so that the database is not called under the lock.
    std::lock_guard lock(active.mutex);
    for (const auto& [id, run] : active.by_run) keep.push_back(id);
  }
  auto changed = store::interrupt_stale_runs(db, keep);
  if (!changed) {
    log::event(log::Level::warn, kModule, "task_runs_recover_failed", {{"error", changed.error().text()}});
    return;
  }
  if (*changed > 0) log::event(log::Level::info, kModule, "task_runs_interrupted", {{"count", *changed}});
}

}  // namespace quorvia::task_runner
