/*
 * Polls the cloud for tool calls, runs them here and posts the results back. `run` is the single
 * loop: it reads the setting and token, calls `poll_once`, and picks its next pause from the
 * outcome. `take` turns an answer into aborted calls and new tasks; each task goes through
 * `run_call`, which queues on `call_lock_`, posts its result and removes its own entry. `mutex_`
 * guards the running calls, the serial counter and the loop handle, and is held only for short
 * steps, never across a wait.
 */
#include "backend/mcp/mcp_relay.hpp"

#include <random>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/settings.hpp"
#include "backend/net/http.hpp"

namespace quorvia::mcp_relay {
namespace {

constexpr std::string_view kModule = "quorvia::mcp_relay";
constexpr std::string_view kPollPath = "/api/v1/relay/poll";
constexpr std::string_view kLeavePath = "/api/v1/relay/leave";

using Clock = std::chrono::steady_clock;

// One signed-in JSON POST to the cloud.
asio::awaitable<http::Result> post(const Deps& deps, std::string_view path, const Json& body, const std::string& token,
                                   std::chrono::seconds limit) {
  // A missing client is reported as an ordinary connection error, so callers back off or retry as
  // they would with the network down.
  if (!deps.http) co_return std::unexpected(http::HttpError{http::ErrorKind::connect, "no HTTP client", {}});
  auto request = http::json_request("POST", deps.cloud_url + std::string(path), body);
  cloud_configs::sign(request, token);
  request.timeout = limit;
  co_return co_await deps.http->send(std::move(request));
}

Json instance_body() {
  Json body = Json::object();
  body["instance_id"] = cloud_configs::instance_id();
  return body;
}

// A call or cancellation id: a string as it is, any other value as its JSON text, a missing or null one
// as "".
std::string id_text(const Json& value) {
  // The number 7 and the string "7" both become "7", so a cancellation matches its call whichever
  // form the cloud used for either.
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return json::dump(value);
}

// Half to all of `backoff`, uniformly.
Clock::duration jittered(Clock::duration backoff) {
  // One generator per thread, since a shared one would need a lock. A backoff of 8 s gives a pause
  // between 4 and 8 s, which keeps computers that lost the cloud together from all returning at
  // the same moment.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_real_distribution<double> factor(0.5, 1.0);
  return std::chrono::duration_cast<Clock::duration>(backoff * factor(random));
}

}  // namespace

bool enabled(db::Db& db) {
  auto doc = settings::get(db);
  return doc && json::member_or_null(*doc, "mcp_relay_enabled") == true;
}

std::string result_path(std::string_view id) { return "/api/v1/relay/calls/" + cloud_configs::segment(id) + "/result"; }

asio::awaitable<void> post_result(Deps deps, std::string id, Json content, bool is_error) {
  Json body = instance_body();
  body["content"] = std::move(content);
  body["is_error"] = is_error;
  const std::string path = result_path(id);
  for (int attempt = 0; attempt < kResultAttempts; ++attempt) {
    // Asked for again on every attempt, so a retry does not reuse a token that expired during the
    // pause. Without a token the result is given up at once and logged as lost.
    auto token = co_await deps.token();
    if (!token) break;
    auto answer = co_await post(deps, path, body, *token, kResultLimit);
    // Any status below 500 is final: a 404 is logged and ends the attempts, while a 503 falls
    // through to the pause.
    if (answer && answer->status < 500) {
      if (answer->status != 200) {
        log::event(log::Level::info, kModule, "mcp_relay_result_refused", {{"status", answer->status}});
      }
      co_return;
    }
    if (!answer) {
      log::event(log::Level::info, kModule, "mcp_relay_result_failed", {{"error", answer.error().message}});
    }
    co_await runtime::sleep_for(deps.pace(Pause::result_retry, std::chrono::seconds(1 << attempt)));
  }
  log::event(log::Level::warn, kModule, "mcp_relay_result_lost", {{"id", id}});
}

asio::awaitable<void> leave(Deps deps) {
  auto token = co_await deps.token();
  if (!token) co_return;
  auto answer = co_await post(deps, kLeavePath, instance_body(), *token, kLeaveLimit);
  if (!answer) log::event(log::Level::info, kModule, "mcp_relay_leave_failed", {{"error", answer.error().message}});
}

void McpRelay::start(Deps deps) {
  std::lock_guard lock(mutex_);
  // Tested and replaced under one hold of the lock, so two callers cannot both spawn a loop. The
  // task holds a shared pointer, which keeps the relay alive while the loop runs; the relay must
  // therefore already be owned by a `shared_ptr`.
  if (!loop_.finished()) return;
  loop_ = runtime::spawn("mcp_relay", [relay = shared_from_this(), deps = std::move(deps)]() mutable {
    return run(std::move(relay), std::move(deps));
  });
}

runtime::AbortHandle McpRelay::stop() {
  runtime::AbortHandle loop;
  {
    std::lock_guard lock(mutex_);
    // Leaves an empty handle behind, so a later `start` can spawn a new loop even while the old
    // one is still ending. The abort comes after the lock is released.
    loop = std::exchange(loop_, runtime::AbortHandle());
  }
  loop.abort();
  return loop;
}

void McpRelay::wake() { wake_.notify(); }

asio::awaitable<void> McpRelay::wait(Clock::duration limit) { (void)co_await wake_.wait_for(limit); }

std::vector<std::string> McpRelay::running() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, call] : running_) out.push_back(id);
  return out;
}

asio::awaitable<void> McpRelay::run(std::shared_ptr<McpRelay> relay, Deps deps) {
  Clock::duration backoff = kFirstBackoff;
  for (;;) {
    const bool on = enabled(*deps.db);
    std::optional<std::string> token;
    if (on) {
      auto given = co_await deps.token();
      if (given) token = std::move(*given);
    }
    if (!token) {
      // `exchange` has to stand first: it clears the flag also when the person signed out with the
      // setting still on, where no leave is sent. Once cleared, later idle rounds do not send a
      // second leave.
      if (relay->joined_.exchange(false) && !on) co_await leave(deps);
      co_await relay->wait(deps.pace(Pause::idle, kIdlePause));
      continue;
    }
    const auto started = Clock::now();
    const Outcome outcome = co_await poll_once(relay, deps, std::move(*token));
    relay->joined_.store(outcome == Outcome::ok);
    switch (outcome) {
      case Outcome::ok: {
        backoff = kFirstBackoff;
        // A cloud that answers at once, with nothing, must not turn the long poll into a tight loop.
        const auto took = Clock::now() - started;
        // An empty answer after 200 ms waits another 800 ms; one that took 30 s is followed by the
        // next poll at once, as is any answer that brought work.
        if (!relay->brought_work_ && took < kPollSpacing)
          co_await relay->wait(deps.pace(Pause::spacing, kPollSpacing - took));
        break;
      }
      case Outcome::refused:
        co_await relay->wait(deps.pace(Pause::refused, kRefusedPause));
        break;
      case Outcome::error:
        // Before jitter the pauses run 1, 2, 4, 8, 16, 32 and then 60 s. Only a successful poll
        // starts the series over; a refusal leaves it where it was.
        co_await relay->wait(deps.pace(Pause::backoff, jittered(backoff)));
        backoff = std::min<Clock::duration>(backoff * 2, kMaxBackoff);
        break;
    }
  }
}

asio::awaitable<Outcome> McpRelay::poll_once(std::shared_ptr<McpRelay> relay, Deps deps, std::string token) {
  // Cleared first because a 200 answer whose JSON is not an object returns `ok` without setting
  // it, and a stale true would skip the spacing.
  relay->brought_work_ = false;
  auto offer = co_await deps.offer();
  Json body = instance_body();
  body["app_version"] = kAppVersion;
  body["catalog"] = std::move(offer.catalog);
  body["agents"] = std::move(offer.agents);
  auto answer = co_await post(deps, kPollPath, body, token, kPollLimit);
  if (!answer) {
    // A cancelled poll is the loop being stopped, not the cloud failing.
    if (answer.error().kind != http::ErrorKind::cancelled) {
      log::event(log::Level::info, kModule, "mcp_relay_unreachable", {{"error", answer.error().message}});
    }
    co_return Outcome::error;
  }
  const auto status = answer->status;
  // These get the fixed pause; any other status but 200, such as 429 or 500, takes the growing
  // backoff.
  if (status == 401 || status == 403 || status == 404) co_return Outcome::refused;
  if (status != 200) {
    log::event(log::Level::info, kModule, "mcp_relay_error", {{"status", status}});
    co_return Outcome::error;
  }
  auto parsed = json::parse(answer->body);
  if (!parsed) co_return Outcome::error;
  if (parsed->is_object()) {
    take(relay, deps, *parsed);
    const Json& calls = json::member_or_null(*parsed, "calls");
    const Json& cancelled = json::member_or_null(*parsed, "cancelled");
    relay->brought_work_ = (calls.is_array() && !calls.empty()) || (cancelled.is_array() && !cancelled.empty());
  }
  co_return Outcome::ok;
}

// Cancellations go first, so an id found in both lists has its old run stopped and is then started
// anew; the other order would stop the new run.
void McpRelay::take(const std::shared_ptr<McpRelay>& relay, const Deps& deps, const Json& answer) {
  if (const Json* cancelled = json::find(answer, "cancelled"); cancelled != nullptr && cancelled->is_array()) {
    for (const auto& value : *cancelled) {
      const std::string id = id_text(value);
      std::optional<runtime::AbortHandle> stop;
      {
        std::lock_guard lock(relay->mutex_);
        if (auto it = relay->running_.find(id); it != relay->running_.end()) {
          // The handle is copied out and the entry erased under the lock, and the abort follows
          // outside it. An id that is not running is ignored.
          stop = it->second.task;
          relay->running_.erase(it);
        }
      }
      if (stop) {
        log::event(log::Level::info, kModule, "mcp_relay_call_stopped", {{"id", id}});
        stop->abort();
      }
    }
  }
  const Json* calls = json::find(answer, "calls");
  if (calls == nullptr || !calls->is_array()) return;
  for (const auto& call : *calls) {
    if (!call.is_object()) continue;
    const std::string id = id_text(json::member_or_null(call, "id"));
    const Json& tool = json::member_or_null(call, "tool");
    // A call without an id or a tool name is skipped, and no result is posted for it.
    if (id.empty() || !tool.is_string() || tool.get_ref<const std::string&>().empty()) continue;
    const Json& given = json::member_or_null(call, "arguments");
    Json arguments = given.is_object() ? given : Json::object();
    std::optional<std::string> agent = json::string_at(call, "agent");
    if (agent && agent->empty()) agent.reset();

    std::lock_guard lock(relay->mutex_);
    if (relay->running_.contains(id)) continue;  // delivered again while it runs
    const std::uint64_t serial = ++relay->next_serial_;
    // The task starts on its own strand after this hold ends, so its entry is in place before it can end.
    relay->running_[id] =
        Running{runtime::spawn("mcp_relay_call",
                               [relay, deps, id, serial, agent, name = tool.get<std::string>(),
                                arguments = std::move(arguments)]() mutable -> asio::awaitable<void> {
                                 co_await run_call(relay, deps, id, serial, agent, name, std::move(arguments));
                               }),
                serial};
  }
}

asio::awaitable<void> McpRelay::run_call(std::shared_ptr<McpRelay> relay, Deps deps, std::string id,
                                         std::uint64_t serial, std::optional<std::string> agent, std::string tool,
                                         Json arguments) {
  CallResult result;
  {
    // Held for the tool run only, so a slow upload or its retries do not delay the next call. The
    // start time is taken after the wait, which leaves queueing out of the recorded usage.
    auto held = co_await relay->call_lock_.hold();
    log::event(log::Level::info, kModule, "mcp_relay_call_started", {{"id", id}, {"tool", tool}});
    const auto started = Clock::now();
    result = co_await deps.call(agent, tool, std::move(arguments));
    if (deps.called) deps.called(tool, result.is_error, started);
  }
  // The entry stays until posting ends: the same id delivered again meanwhile is not run twice,
  // and a cancellation can still stop the post.
  co_await post_result(deps, id, std::move(result.content), result.is_error);
  relay->finished(id, serial);
}

// If "a" starts as serial 1, is cancelled and starts again as serial 2, a late finish of the first
// run finds serial 2 and leaves the entry alone.
void McpRelay::finished(const std::string& id, std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  if (auto it = running_.find(id); it != running_.end() && it->second.serial == serial) running_.erase(it);
}

}  // namespace quorvia::mcp_relay
