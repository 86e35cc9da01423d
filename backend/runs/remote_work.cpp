#include "backend/runs/remote_work.hpp"

#include <fmt/format.h>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/usage.hpp"
#include "backend/desktops/desktops.hpp"
#include "backend/providers/models.hpp"

namespace quorvia::remote_turns {
namespace {

constexpr std::string_view kModule = "quorvia::remote_turns";
constexpr std::string_view kRelayedEvent = "Model Round Relayed";

bool is_error_status(std::int64_t status) { return status >= 400 && status <= 599; }

std::vector<anthropic::ToolSpec> tools_of(const Json& request) {
  std::vector<anthropic::ToolSpec> out;
  const Json* tools = json::find(request, "tools");
  if (tools == nullptr || !tools->is_array()) return out;
  for (const auto& tool : *tools) {
    const Json* schema = json::find(tool, "input_schema");
    out.push_back({json::string_at(tool, "name").value_or(""), json::string_at(tool, "description").value_or(""),
                   schema ? *schema : Json(nullptr)});
  }
  return out;
}

// The provider and this desktop's usable connection to it, or the 409 that says it is not set up here.
std::expected<std::pair<const models::ProviderSpec*, Connection>, Failure> usable(const WorkDeps& deps,
                                                                                  const std::string& provider) {
  const models::ProviderSpec* spec = models::provider(provider);
  std::optional<Connection> connection;
  if (spec != nullptr) {
    auto stored = deps.connection(*spec);
    if (!stored) return std::unexpected(std::move(stored).error());
    connection = std::move(*stored);
  }
  if (spec == nullptr || !connection || (!spec->local && connection->key.empty())) {
    return std::unexpected(
        Failure{409, fmt::format("'{}' is not set up on {} any more.", provider, desktops::this_computer_name()), {}});
  }
  return std::pair{spec, std::move(*connection)};
}

// Only the conversation and "resume" are read of a turn request; the turn has no id of its own here.
Json turn_body(const Json& request) {
  Json body = Json::object();
  body["messages"] = json::member_or_null(request, "messages");
  body["resume"] = json::is_true(request, "resume");
  return body;
}

// Serves one remote turn, then removes its entry from `running`.
asio::awaitable<void> take_work(WorkDeps deps, std::shared_ptr<Running> running, std::uint64_t serial, Work work) {
  const std::string id = work.id;
  co_await serve(std::move(deps), work.id, std::move(work.agent), std::move(work.kind), std::move(work.request));
  running->finished(id, serial);
}

// Starts each polled turn under its id; false once the backend is gone.
bool take_all(const WorkSource& source, const std::shared_ptr<Running>& running, std::vector<Work>& turns) {
  for (auto& work : turns) {
    auto deps = source();
    if (!deps) return false;
    const std::string id = work.id;
    const bool started_now = running->start(
        id, [&](std::uint64_t serial) { return take_work(std::move(*deps), running, serial, std::move(work)); });
    if (!started_now) log::event(log::Level::info, kModule, "remote_turn_already_running", {{"id", id}});
  }
  return true;
}

}  // namespace

bool Running::start(const std::string& id,
                    const std::function<asio::awaitable<void>(std::uint64_t serial)>& serve_task) {
  std::lock_guard lock(mutex_);
  if (by_id_.contains(id)) return false;
  const std::uint64_t serial = ++serial_;
  // Spawned under the lock: the task's own removal waits until its entry is in place.
  by_id_.emplace(id, Entry{serial, runtime::spawn_task("remote_turn", serve_task(serial))});
  return true;
}

void Running::finished(const std::string& id, std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  if (auto it = by_id_.find(id); it != by_id_.end() && it->second.serial == serial) by_id_.erase(it);
}

void Running::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  it->second.task.abort();
  by_id_.erase(it);
}

std::size_t Running::size() {
  std::lock_guard lock(mutex_);
  return by_id_.size();
}

Json result_body(const Served& outcome) {
  Json body = Json::object();
  if (outcome) {
    body["result"] = *outcome;
    return body;
  }
  body["error"] = outcome.error().detail;
  body["error_status"] = outcome.error().status;
  body["error_code"] = outcome.error().code ? Json(std::string(*outcome.error().code)) : Json(nullptr);
  return body;
}

asio::awaitable<Served> answer_model(WorkDeps deps, Json request) {
  const std::string provider = json::string_at(request, "provider").value_or("");
  const std::string model = json::string_at(request, "model").value_or("");
  auto found = usable(deps, provider);
  if (!found) co_return std::unexpected(std::move(found).error());
  // Named first: g++ 12 destroys temporaries of a co_await expression twice.
  const Json* given = json::find(request, "messages");
  Json messages = given && given->is_array() ? *given : Json::array();
  std::string system = json::string_at(request, "system").value_or("");
  auto tools = tools_of(request);
  providers::Call call{.provider = provider,
                       .model = model,
                       .key = found->second.key,
                       .base_url = found->second.base_url,
                       .parts = providers::fixed_parts(provider, std::move(system), std::move(tools)),
                       .messages = std::move(messages)};
  auto reply = co_await providers::complete(deps.client, deps.endpoints, std::move(call));
  if (!reply) {
    const auto status = reply.error().status.value_or(0);
    co_return std::unexpected(
        Failure{is_error_status(status) ? status : std::uint16_t{502}, reply.error().message, std::nullopt});
  }
  co_return providers::relay_result(*reply);
}

asio::awaitable<void> serve(WorkDeps deps, std::string id, std::string agent, std::string kind, Json request) {
  const auto started = runtime::Clock::now();
  Served outcome;
  if (kind == "model") {
    outcome = co_await answer_model(deps, request);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::now() - started);
    Json props = Json::object();
    props["provider"] = json::member_or_null(request, "provider");
    props["model"] = json::member_or_null(request, "model");
    props["ok"] = outcome.has_value();
    props["status"] = outcome ? Json(nullptr) : Json(outcome.error().status);
    props["duration_ms"] = took.count();
    deps.usage->track(kRelayedEvent, std::move(props));
  } else {
    outcome = co_await deps.turn(std::move(agent), turn_body(request));
  }
  auto posted = co_await post_result(deps.cloud, id, result_body(outcome));
  if (!posted) {
    log::event(log::Level::info, kModule, "remote_turn_answer_failed", {{"id", id}, {"error", posted.error().message}});
  }
}

// The loop's frame holds the cloud's dependencies (the HTTP client among them) between polls: it is ended
// by its abort, or at the latest by the runtime's own end, before any loop that their timers live on goes.
asio::awaitable<void> run(WorkSource source, std::shared_ptr<Running> running, Wait wait) {
  if (!wait) wait = [](runtime::Clock::duration limit) { return KICK().wait_for(limit); };
  for (;;) {
    std::optional<Deps> cloud;
    {
      auto deps = source();
      if (!deps) co_return;
      if (deps->signed_in) cloud = std::move(deps->cloud);
    }
    if (!cloud) {
      (void)co_await wait(kSignedOutPause);
      continue;
    }
    const auto started = runtime::Clock::now();
    auto polled = co_await poll_work(*cloud);
    // An abort reaches a poll as its failure: the loop ends instead of pausing.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (!polled) {
      log::event(log::Level::info, kModule, "remote_work_failed", {{"error", polled.error().message}});
      (void)co_await wait(kFailedPause);
      continue;
    }
    // Cancels first: an id listed in both is stopped and then started anew.
    for (const auto& id : polled->cancelled) running->cancel(id);
    if (!take_all(source, running, polled->turns)) co_return;
    if (polled->disconnected) {
      (void)co_await wait(kDisconnectedPause);
    } else if (polled->turns.empty() && polled->cancelled.empty()) {
      co_await pace(started);
    }
  }
}

runtime::AbortHandle start(WorkSource source, Wait wait) {
  return runtime::spawn_task("remote_work", run(std::move(source), std::make_shared<Running>(), std::move(wait)));
}

}  // namespace quorvia::remote_turns
