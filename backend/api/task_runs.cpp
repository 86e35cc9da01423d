#include "backend/api/task_runs.hpp"

#include <fmt/format.h>

#include <charconv>

#include "backend/api/chat.hpp"
#include "backend/api/chat_deps.hpp"
#include "backend/api/cloud_deps.hpp"
#include "backend/api/system.hpp"
#include "backend/api/tasks.hpp"
#include "backend/app/state.hpp"
#include "backend/chat/chat_messages.hpp"
#include "backend/chat/prompts.hpp"
#include "backend/chat/turn_rounds.hpp"
#include "backend/cloud/cloud_data.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/text.hpp"
#include "backend/providers/models.hpp"
#include "backend/recordings/browser_recording.hpp"
#include "backend/tasks/task_runs.hpp"
#include "backend/tasks/tasks.hpp"

namespace quorvia::api::tasks {
namespace {

namespace store = quorvia::tasks;

constexpr std::string_view kModule = "quorvia::api::tasks";
constexpr std::int64_t kDefaultLimit = 20;
constexpr std::int64_t kMaxLimit = 100;

std::string text_or_empty(const Json& object, std::string_view key) {
  return object.is_object() ? json::string_at(object, key).value_or("") : std::string();
}

Response answer(std::expected<Json, ApiError> result, std::uint16_t status = 200) {
  if (!result) return error_response(result.error());
  return json_response(*result, status);
}

// What one run carries from `begin` into its body.
struct RunJob {
  std::shared_ptr<State> state;
  Json task;
  std::string run_id;
  std::string provider;
  std::string model;
  std::shared_ptr<runtime::Notify> stop;
  Json props;
};

void finish(State& state, const std::string& run_id, const Outcome& outcome) {
  auto stored = store::finish_run(*state.db, run_id, outcome.status, outcome.output, outcome.messages, outcome.error);
  if (!stored) {
    log::event(log::Level::warn, kModule, "task_run_finish_failed",
               {{"run", run_id}, {"error", stored.error().text()}});
  }
}

Outcome failed(std::string error) {
  return Outcome{std::string(store::kFailed), std::nullopt, std::nullopt, std::move(error)};
}

// The rounds of one run: the task's plan as the one user message, the task's settings as the agent's.
asio::awaitable<quorvia::chat::TurnOutcome> rounds(std::shared_ptr<State> state, Json task, std::string provider,
                                                   std::string model, quorvia::api::chat::Reach reach,
                                                   std::shared_ptr<recording::Recording> recording) {
  // Reports "stopped" unless `ended` says otherwise, also when the worker is aborted.
  quorvia::chat::TurnReport report(std::shared_ptr<usage::Usage>(state, &state->usage), "task", provider, model,
                                   std::holds_alternative<quorvia::api::chat::Remote>(reach));
  auto deps = quorvia::api::chat::deps(state);
  const Json config = store::as_agent_config(task);
  std::string title = text_or_empty(task, "label");
  if (title.empty()) title = text_or_empty(task, "name");
  std::string system = quorvia::chat::task_prompt(title, text_or_empty(task, "description"), config);
  const std::string task_id = text_or_empty(task, "id");

  std::optional<remote_turns::Relay> relay;
  std::string key;
  std::string base_url;
  if (const auto* remote = std::get_if<quorvia::api::chat::Remote>(&reach)) {
    relay = remote_turns::Relay{remote->install_id, task_id, quorvia::api::chat::remote_deps(*state)};
  } else {
    key = std::get<quorvia::api::chat::Here>(reach).api_key;
    base_url = std::get<quorvia::api::chat::Here>(reach).base_url;
  }
  quorvia::chat::Rounds turn{
      .owner = quorvia::chat::TurnOwner::task(task_id),
      .messages = Json::array({Json{{"role", "user"}, {"content", text_or_empty(task, "prompt")}}}),
      .deps = std::move(deps),
      .system = std::move(system),
      .config = config,
      .provider = provider,
      .model = model,
      .api_key = key,
      .base_url = base_url,
      .relay = relay,
      .surface = "task",
      .browser = std::nullopt,
      .recording = std::move(recording),
  };
  auto result = co_await quorvia::chat::run_rounds(std::move(turn), report.counts);
  report.ended(result);
  co_return result;
}

// From the provider check to `done`: the row is final and the run gone from both tables when it returns.
asio::awaitable<void> execute(const RunJob& job) {
  State& state = *job.state;
  const auto* provider = models::provider(job.provider);
  if (provider == nullptr) {
    finish(state, job.run_id, failed(fmt::format("'{}' is not a provider Quorvia knows.", job.provider)));
    done(state, job.run_id);
    co_return;
  }
  auto reach = co_await quorvia::api::chat::reach(job.state, *provider);
  if (!reach || !*reach) {
    finish(state, job.run_id,
           failed(reach ? fmt::format("{} is not set up on this computer, nor on another of your desktops that is "
                                      "running.",
                                      provider->label)
                        : reach.error().detail));
    done(state, job.run_id);
    co_return;
  }

  // Recorded only while recordings are on; the folder is made by the first frame or step.
  const auto deps = quorvia::api::chat::deps(job.state);
  auto recorded = recording::start(deps.recordings_dir, text_or_empty(job.task, "name"));

  const runtime::AbortHandle worker = runtime::AbortHandle::unstarted();
  {
    std::lock_guard lock(state.turns.mutex);
    state.turns.by_id[job.run_id] = worker;
  }
  // The stop signal aborts the worker; a stop given before the worker starts still reaches it.
  const runtime::AbortHandle watcher =
      runtime::spawn("task_run_stop", [stop = job.stop, worker]() -> asio::awaitable<void> {
        for (;;) {
          if (co_await stop->wait_for(std::chrono::hours(24))) break;
          auto cancel = co_await asio::this_coro::cancellation_state;
          if (cancel.cancelled() != asio::cancellation_type::none) co_return;
        }
        worker.abort();
      });
  auto ended =
      co_await runtime::run_abortable(worker, rounds(job.state, job.task, job.provider, job.model, **reach, recorded));
  watcher.abort();
  finish(state, job.run_id, outcome(ended));
  if (auto folder = recording::finish(recorded, deps.notifier)) {
    if (auto stored = store::set_run_recording(*state.db, job.run_id, folder->string()); !stored) {
      log::event(log::Level::warn, kModule, "task_run_recording_not_saved",
                 {{"run", job.run_id}, {"error", stored.error().text()}});
    }
  }
  done(state, job.run_id);
}

asio::awaitable<void> run_body(RunJob job) {
  const auto started = std::chrono::steady_clock::now();
  co_await execute(job);
  std::string status = "unknown";
  if (auto row = store::get_run(*job.state->db, job.run_id); row && *row) {
    if (auto text = json::string_at(**row, "status")) status = std::move(*text);
  }
  Json props = std::move(job.props);
  props["status"] = status;
  props["duration_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  job.state->usage.track("Task Run Ended", std::move(props));
}

}  // namespace

Begun begin(const std::shared_ptr<State>& state, const Json& task, std::string_view trigger) {
  const std::string task_id = text_or_empty(task, "id");
  if (text::trim(text_or_empty(task, "prompt")).empty()) return ApiError::conflict(std::string(kNoPlanText));
  const std::string chat_model = text_or_empty(task, "chat_model");
  const auto colon = chat_model.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == chat_model.size()) {
    return ApiError::conflict(std::string(kNoModelText));
  }
  std::string provider = chat_model.substr(0, colon);
  std::string model = chat_model.substr(colon + 1);

  auto& running = state->task_runs;
  {
    std::lock_guard lock(running.mutex);
    if (running.starting.contains(task_id)) return AlreadyRunning{};
    for (const auto& [id, active] : running.by_run) {
      if (active.task_id == task_id) return AlreadyRunning{};
    }
    running.starting.insert(task_id);
  }
  auto row = store::start_run(*state->db, task_id, provider + ":" + model, trigger);
  if (!row) {
    std::lock_guard lock(running.mutex);
    running.starting.erase(task_id);
    return ApiError::from(row.error());
  }
  const std::string run_id = text_or_empty(*row, "id");

  Json props = Json::object();
  props["trigger"] = trigger;
  const Json& type = json::member_or_null(json::member_or_null(task, "trigger"), "type");
  props["schedule"] = type.is_string() ? type.get<std::string>() : std::string("manual");
  props["provider"] = provider;
  props["model"] = model;
  state->usage.track("Task Run Started", props);

  auto stop = std::make_shared<runtime::Notify>();
  {
    std::lock_guard lock(running.mutex);
    running.starting.erase(task_id);
    running.by_run[run_id] = State::Active{stop, std::nullopt, task_id};
  }
  const runtime::AbortHandle body =
      runtime::spawn("task_run", [job = RunJob{state, task, run_id, std::move(provider), std::move(model), stop,
                                               std::move(props)}]() mutable { return run_body(std::move(job)); });
  {
    std::lock_guard lock(running.mutex);
    if (auto it = running.by_run.find(run_id); it != running.by_run.end()) it->second.body = body;
  }
  log::event(log::Level::info, kModule, "task_run_started",
             {{"task", task_id}, {"run", run_id}, {"trigger", std::string(trigger)}});
  return std::move(*row);
}

Outcome outcome(const runtime::TaskEnd<quorvia::chat::TurnOutcome>& ended) {
  if (std::holds_alternative<runtime::TaskStopped>(ended)) {
    return Outcome{std::string(store::kStopped), std::nullopt, std::nullopt, "Stopped."};
  }
  if (const auto* thrown = std::get_if<runtime::TaskFailed>(&ended)) return failed(thrown->what);
  const auto& result = std::get<quorvia::chat::TurnOutcome>(ended);
  if (!result) return failed(result.error().message);
  Json messages = Json::array();
  for (const auto& message : result->messages) {
    Json shown = quorvia::chat::response_message(message);
    if (const Json* raw = json::find(shown, "raw"); raw != nullptr && raw->is_null()) json::remove(shown, "raw");
    messages.push_back(std::move(shown));
  }
  std::optional<std::string> error;
  if (result->stopped == quorvia::chat::kToolLimit) error = std::string(kToolLimitText);
  return Outcome{std::string(store::kSucceeded), store::final_text(messages), std::move(messages), std::move(error)};
}

void done(State& state, const std::string& run_id) {
  {
    std::lock_guard lock(state.turns.mutex);
    state.turns.by_id.erase(run_id);
  }
  std::lock_guard lock(state.task_runs.mutex);
  state.task_runs.by_run.erase(run_id);
}

std::expected<Json, ApiError> require_run(State& state, const std::string& task_id, const std::string& run_id) {
  auto run = store::get_run(*state.db, run_id);
  if (!run) return std::unexpected(ApiError::from(run.error()));
  if (!*run || json::string_at(**run, "task_id") != task_id) {
    return std::unexpected(ApiError::not_found(std::string(kNoRunText)));
  }
  return std::move(**run);
}

asio::awaitable<std::expected<Json, ApiError>> start(std::shared_ptr<State> state, std::string task_id) {
  auto task = co_await require(state, std::move(task_id));
  if (!task) co_return std::unexpected(std::move(task).error());
  auto begun = begin(state, *task, "manual");
  if (auto* error = std::get_if<ApiError>(&begun)) co_return std::unexpected(std::move(*error));
  if (std::holds_alternative<AlreadyRunning>(begun)) {
    co_return std::unexpected(ApiError::conflict(std::string(kAlreadyRunningText)));
  }
  co_return std::move(std::get<Json>(begun));
}

asio::awaitable<std::expected<Json, ApiError>> stop_run(std::shared_ptr<State> state, std::string task_id,
                                                        std::string run_id) {
  if (auto run = require_run(*state, task_id, run_id); !run) co_return run;
  std::optional<runtime::AbortHandle> body;
  {
    std::lock_guard lock(state->task_runs.mutex);
    if (auto it = state->task_runs.by_run.find(run_id); it != state->task_runs.by_run.end()) {
      if (it->second.stop) it->second.stop->notify();
      body = std::exchange(it->second.body, std::nullopt);
    }
  }
  // A body that outlasts the wait ends on its own later; the row is answered as it then reads.
  if (body) co_await runtime::with_timeout(body->ended(), kStopWait);
  co_return require_run(*state, task_id, run_id);
}

asio::awaitable<std::expected<Json, ApiError>> list_runs(std::shared_ptr<State> state, std::string task_id,
                                                         std::int64_t limit) {
  if (limit < 1 || limit > kMaxLimit) co_return std::unexpected(ApiError::unprocessable(std::string(kLimitText)));
  auto task = co_await require(state, task_id);
  if (!task) co_return std::unexpected(std::move(task).error());
  co_await cloud_data::pull_list(cloud::mirror_deps(*state), cloud_data::kTaskRuns,
                                 std::pair<std::string, std::string>{"TASK_ID", task_id});
  auto runs = store::list_runs(*state->db, task_id, limit);
  if (!runs) co_return std::unexpected(ApiError::from(runs.error()));
  Json rows = Json::array();
  for (auto& run : *runs) rows.push_back(std::move(run));
  co_return Json::object({{"rows", std::move(rows)}});
}

asio::awaitable<std::expected<Json, ApiError>> get_run(std::shared_ptr<State> state, std::string task_id,
                                                       std::string run_id) {
  co_await cloud_data::pull_one(cloud::mirror_deps(*state), cloud_data::kTaskRuns, run_id);
  co_return require_run(*state, task_id, run_id);
}

asio::awaitable<Response> start_route(std::shared_ptr<State> state, Request request) {
  co_return answer(co_await start(std::move(state), request.param("task_id")), 202);
}

asio::awaitable<Response> stop_route(std::shared_ptr<State> state, Request request) {
  co_return answer(co_await stop_run(std::move(state), request.param("task_id"), request.param("run_id")));
}

asio::awaitable<Response> list_runs_route(std::shared_ptr<State> state, Request request) {
  if (auto repeated = system::repeated_query_member(request, {"limit"})) co_return std::move(*repeated);
  std::int64_t limit = kDefaultLimit;
  if (auto text = request.query_param("limit")) {
    std::uint64_t value = 0;
    const auto* end = text->data() + text->size();
    const auto parsed = std::from_chars(text->data(), end, value);
    if (text->empty() || parsed.ec != std::errc() || parsed.ptr != end) {
      co_return text_response(400, "Failed to deserialize query string: limit: invalid digit found in string");
    }
    limit = value > static_cast<std::uint64_t>(kMaxLimit) ? kMaxLimit + 1 : static_cast<std::int64_t>(value);
  }
  co_return answer(co_await list_runs(std::move(state), request.param("task_id"), limit));
}

asio::awaitable<Response> get_run_route(std::shared_ptr<State> state, Request request) {
  co_return answer(co_await get_run(std::move(state), request.param("task_id"), request.param("run_id")));
}

void recover(State& state) {
  std::vector<std::string> keep;
  {
    std::lock_guard lock(state.task_runs.mutex);
    for (const auto& [id, active] : state.task_runs.by_run) keep.push_back(id);
  }
  auto changed = store::interrupt_stale_runs(*state.db, keep);
  if (!changed) {
    log::event(log::Level::warn, kModule, "task_runs_recover_failed", {{"error", changed.error().text()}});
    return;
  }
  if (*changed > 0) log::event(log::Level::info, kModule, "task_runs_interrupted", {{"count", *changed}});
}

}  // namespace quorvia::api::tasks
