#include "backend/runs/remote_work.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "backend/common/budget.hpp"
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

// Serves one remote turn once it has its slot, then removes its entry from `running`. The deps are made only
// then: a turn in line holds nothing of the backend but its weak source.
asio::awaitable<void> take_work(WorkSource source, std::shared_ptr<Running> running, std::shared_ptr<Unposted> unposted,
                                std::uint64_t serial, Work work) {
  const std::string id = work.id;
  auto grant = co_await budget::take(budget::Resource::remote_turn, budget::party("remote_turn"));
  // Cancelled in line (or in the moment its slot came): whoever cancelled it has removed its entry, and it
  // never starts.
  if (!grant || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return;
  }
  if (auto deps = source()) {
    co_await serve(std::move(*deps), std::move(unposted), work.id, std::move(work.agent), std::move(work.kind),
                   std::move(work.request));
  }
  running->finished(id, serial);
}

// How many turns are started before the loop lets the other work of its thread run.
constexpr std::size_t kStartsPerStep = 64;

// Starts each polled turn under its id. Each start is cheap (a task that waits for its slot), and a long
// list is started a few at a time with a yield between, so the thread's other work is never held long.
asio::awaitable<void> take_all(WorkSource source, std::shared_ptr<Running> running, std::shared_ptr<Unposted> unposted,
                               std::vector<Work> turns) {
  std::size_t started = 0;
  for (auto& work : turns) {
    const std::string id = work.id;
    const bool started_now = running->start(
        id, [&](std::uint64_t serial) { return take_work(source, running, unposted, serial, std::move(work)); });
    if (!started_now) log::event(log::Level::info, kModule, "remote_turn_already_running", {{"id", id}});
    if (++started % kStartsPerStep == 0) co_await asio::post(asio::use_awaitable);
  }
}

// Whether the cloud might take an outcome it did not take this time.
bool worth_another_try(const CloudError& error) {
  if (error.code == CloudErrorCode::unreachable || error.code == CloudErrorCode::signed_out) return true;
  if (error.code != CloudErrorCode::refused) return false;
  const auto status = error.status.value_or(0);
  return status == 0 || status == 401 || status == 408 || status == 429 || status >= 500;
}

}  // namespace

bool Running::start(const std::string& id,
                    const std::function<asio::awaitable<void>(std::uint64_t serial)>& serve_task) {
  std::lock_guard lock(mutex_);
  if (by_id_.contains(id)) return false;
  const std::uint64_t serial = ++serial_;
  // Spawned under the lock: the task's own removal waits until its entry is in place. Spread over the io
  // threads, so that the turns' work does not crowd the thread of the loop.
  by_id_.emplace(id, Entry{serial, runtime::spawn_task(runtime::next_io(), "remote_turn", serve_task(serial))});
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

std::vector<runtime::AbortHandle> Running::cancel_all() {
  std::map<std::string, Entry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(by_id_);
  }
  std::vector<runtime::AbortHandle> tasks;
  for (auto& [id, entry] : taken) {
    entry.task.abort();
    tasks.push_back(std::move(entry.task));
  }
  return tasks;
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

void Unposted::keep(std::string id, Json body) {
  const std::size_t bytes = json::dump(body).size();
  std::lock_guard lock(mutex_);
  std::erase_if(line_, [&](const Entry& entry) {
    if (entry.id != id) return false;
    bytes_ -= entry.bytes;
    return true;
  });
  line_.push_back(Entry{++serial_, std::move(id), std::make_shared<const Json>(std::move(body)), bytes});
  bytes_ += bytes;
  while (bytes_ > kMaxUnpostedBytes && !line_.empty()) {
    log::event(log::Level::warn, kModule, "remote_turn_answer_dropped",
               {{"id", line_.front().id}, {"bytes", line_.front().bytes}});
    bytes_ -= line_.front().bytes;
    line_.pop_front();
  }
  kept_.notify();
}

void Unposted::forget(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(line_, [&](const Entry& entry) {
    if (entry.id != id) return false;
    bytes_ -= entry.bytes;
    return true;
  });
}

asio::awaitable<void> Unposted::run(WorkSource source) {
  runtime::Clock::duration backoff = kFirstRetry;
  bool pause = true;  // an outcome comes here after a failed post, so its first try here waits too
  for (;;) {
    std::optional<Entry> next;
    {
      std::lock_guard lock(mutex_);
      if (!line_.empty()) next = line_.front();
    }
    if (!next) {
      pause = true;
      (void)co_await kept_.wait_for(kLongestRetry);
      continue;
    }
    if (pause) co_await runtime::sleep_for(backoff);
    std::optional<Deps> cloud;
    {
      auto deps = source();
      if (!deps) co_return;
      cloud = std::move(deps->cloud);
    }
    auto posted = co_await post_result(std::move(*cloud), next->id, *next->body);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    const bool again = !posted && worth_another_try(posted.error());
    if (again) {
      log::event(log::Level::info, kModule, "remote_turn_answer_failed",
                 {{"id", next->id}, {"error", posted.error().message}});
      backoff = std::min<runtime::Clock::duration>(backoff * 2, kLongestRetry);
      pause = true;
      continue;
    }
    if (posted) {
      log::event(log::Level::info, kModule, "remote_turn_answer_posted", {{"id", next->id}});
    } else {
      log::event(log::Level::info, kModule, "remote_turn_answer_refused",
                 {{"id", next->id}, {"error", posted.error().message}});
    }
    backoff = kFirstRetry;
    pause = false;
    std::lock_guard lock(mutex_);
    std::erase_if(line_, [&](const Entry& entry) {
      if (entry.serial != next->serial) return false;
      bytes_ -= entry.bytes;
      return true;
    });
  }
}

asio::awaitable<Served> answer_model(WorkDeps deps, Json request) {
  const std::string provider = json::string_at(request, "provider").value_or("");
  const std::string model = json::string_at(request, "model").value_or("");
  // The stored connection is read from the database: on the blocking pool, never on an io thread.
  auto found = co_await runtime::blocking([&deps, &provider] { return usable(deps, provider); });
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

asio::awaitable<void> serve(WorkDeps deps, std::shared_ptr<Unposted> unposted, std::string id, std::string agent,
                            std::string kind, Json request) {
  const auto started = runtime::Clock::now();
  const bool model = kind == "model";
  Served outcome;
  if (model) {
    outcome = co_await answer_model(deps, request);
  } else {
    outcome = co_await deps.turn(std::move(agent), turn_body(request));
  }
  // A stopped turn reaches here with its work's failure: it does nothing more and posts nothing.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  if (model) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::now() - started);
    Json props = Json::object();
    props["provider"] = json::member_or_null(request, "provider");
    props["model"] = json::member_or_null(request, "model");
    props["ok"] = outcome.has_value();
    props["status"] = outcome ? Json(nullptr) : Json(outcome.error().status);
    props["duration_ms"] = took.count();
    deps.usage->track(kRelayedEvent, std::move(props));
  }
  Json body = result_body(outcome);
  auto posted = co_await post_result(deps.cloud, id, body);
  if (!posted) {
    log::event(log::Level::info, kModule, "remote_turn_answer_failed", {{"id", id}, {"error", posted.error().message}});
    // Kept unless the turn was stopped meanwhile.
    if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none &&
        worth_another_try(posted.error())) {
      unposted->keep(std::move(id), std::move(body));
    }
  }
}

namespace {

// The loop's frame holds the cloud's dependencies (the HTTP client among them) between polls: it is ended
// by its abort, or at the latest by the runtime's own end, before any loop that their timers live on goes.
asio::awaitable<void> poll_loop(WorkSource source, std::shared_ptr<Running> running, std::shared_ptr<Unposted> unposted,
                                Wait wait) {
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
    for (const auto& id : polled->cancelled) {
      running->cancel(id);
      unposted->forget(id);
    }
    const bool nothing_new = polled->turns.empty() && polled->cancelled.empty();
    co_await take_all(source, running, unposted, std::move(polled->turns));
    if (polled->disconnected) {
      (void)co_await wait(kDisconnectedPause);
    } else if (nothing_new) {
      co_await pace(started);
    }
  }
}

}  // namespace

asio::awaitable<void> run(WorkSource source, std::shared_ptr<Running> running, Wait wait) {
  using namespace asio::experimental::awaitable_operators;
  if (!wait) wait = [](runtime::Clock::duration limit) { return KICK().wait_for(limit); };
  auto unposted = std::make_shared<Unposted>();
  std::exception_ptr stopped;
  // Either ends only when the backend is gone, and then so does the other.
  try {
    co_await runtime::on_strand(poll_loop(source, running, unposted, std::move(wait)) || unposted->run(source));
  } catch (const asio::multiple_exceptions& both) {
    stopped = both.first_exception();  // both were stopped: the loop ends as that stop
  } catch (...) {
    stopped = std::current_exception();
  }
  // The turns it started end before it does, so that none outlives the loop that its owner waits for.
  co_await asio::this_coro::reset_cancellation_state();
  for (const auto& task : running->cancel_all()) co_await task.ended();
  if (stopped) std::rethrow_exception(stopped);
}

runtime::AbortHandle start(WorkSource source, Wait wait) {
  return runtime::spawn_task("remote_work", run(std::move(source), std::make_shared<Running>(), std::move(wait)));
}

}  // namespace quorvia::remote_turns
