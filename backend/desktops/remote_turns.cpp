/*
 * Runs work on another desktop through the cloud's turn queue, and makes the calls by which this
 * desktop fetches and answers work queued for it. On the requesting side, complete wraps one model
 * round as a job and hands it to queue, which posts the job, long-polls until a final status and
 * turns a failure into a RemoteError. While queue polls, a Cancel object guards the job, so an
 * abandoned wait also ends it in the cloud. On the serving side, poll_work fetches jobs through
 * work_of, and post_result sends an outcome back under the job's id. The calls build their client
 * from a copy of Deps and share no state but the KICK wake-up.
 */
#include "backend/desktops/remote_turns.hpp"

#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/desktops/desktops.hpp"
#include "backend/net/http.hpp"
#include "backend/store/db.hpp"

namespace quorvia::remote_turns {
namespace {

constexpr std::string_view kModule = "quorvia::remote_turns";
// The same 25 is written out as `?wait=25` in both poll paths: the cloud reads the query,
// long_poll gets this constant. Change them together.
constexpr std::chrono::seconds kPollWait{25};
constexpr std::string_view kStopped = "Stopped.";

struct KnownCode {
  std::string_view text;
  RemoteErrorCode code;
};
constexpr KnownCode kKnownCodes[] = {{"no_key", RemoteErrorCode::no_key},
                                     {"no_model", RemoteErrorCode::no_model},
                                     {"no_cloud_key", RemoteErrorCode::no_cloud_key},
                                     {"agent_offline", RemoteErrorCode::agent_offline}};

// Cancels a queued job in the cloud when the wait ends without having read its final status.
class Cancel {
 public:
  Cancel(std::string id, std::shared_ptr<const cloud_configs::CloudConfigsClient> cloud)
      : id_(std::move(id)), cloud_(std::move(cloud)) {}
  ~Cancel() {
    if (!armed_) return;
    // A destructor cannot co_await, so the request runs as a spawned coroutine. The client and the
    // path are captured as values, because this object is gone once the destructor returns.
    auto cloud = cloud_;
    const std::string path = "/api/v1/turns/" + cloud_configs::segment(id_) + "/cancel";
    runtime::spawn("remote_turn_cancel", [cloud, path]() -> asio::awaitable<void> {
      auto sent = co_await cloud->call("POST", path);
      if (!sent) log::event(log::Level::info, kModule, "remote_turn_cancel_failed", {{"error", sent.error().message}});
    });
  }
  // Each armed copy would send its own cancel for the same job when destroyed.
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  void disarm() { armed_ = false; }

 private:
  std::string id_;
  std::shared_ptr<const cloud_configs::CloudConfigsClient> cloud_;
  // Armed from the start, so that every way out of the wait cancels the job, including the
  // destruction of a suspended queue coroutine. Only a final status that was read disarms it.
  bool armed_ = true;
};

RemoteErrorCode known_code(const Json& job) {
  auto code = json::string_at(job, "error_code");
  if (!code) return RemoteErrorCode::failed;
  for (const auto& known : kKnownCodes) {
    if (*code == known.text) return known.code;
  }
  return RemoteErrorCode::failed;
}

RemoteError cloud_failure(RemoteErrorCode code, CloudError error) {
  const std::uint16_t status = answer_status(error.code);
  // Copied out before `error` is moved into the result, which needs the message both as the detail
  // and inside `cloud`.
  std::string detail = error.message;
  return RemoteError{code, std::move(detail), status, std::move(error)};
}

}  // namespace

// The time the poll itself took counts towards the gap: after a poll answered in 0.2 s this sleeps
// 0.8 s, after one held for 25 s it does not sleep.
asio::awaitable<void> pace(runtime::Clock::time_point started) {
  const auto since = runtime::Clock::now() - started;
  if (since < kMinPollGap) co_await runtime::sleep_for(kMinPollGap - since);
}

std::shared_ptr<const cloud_configs::CloudConfigsClient> client(const Deps& deps) {
  return std::make_shared<const cloud_configs::CloudConfigsClient>(deps.cloud_url, deps.http, deps.token);
}

RemoteError job_error(const Json& job) {
  // Only an error status reaches the page as one: a failed job must never answer as a success.
  std::uint16_t status = 502;
  if (const Json* given = json::find(job, "error_status"); given && given->is_number_integer()) {
    const auto value = given->get<std::int64_t>();
    // The range is tested on the 64-bit value, before narrowing: 65936 cast to 16 bits would
    // become 400 and pass. So 404 is kept, while 200 and 65936 both leave 502.
    if (value >= 400 && value <= 599) status = static_cast<std::uint16_t>(value);
  }
  auto detail = json::string_at(job, "error").value_or(std::string(kStopped));
  return RemoteError{known_code(job), std::move(detail), status, std::nullopt};
}

asio::awaitable<std::expected<Json, RemoteError>> queue(Deps deps, std::string agent, std::string home,
                                                        std::string kind, Json request) {
  auto cloud = client(deps);
  Json job = Json::object();
  job["agent"] = std::move(agent);
  job["home"] = std::move(home);
  job["kind"] = std::move(kind);
  job["request"] = std::move(request);
  job["from"] = desktops::install_id(*deps.db);

  auto queued = co_await cloud->call("POST", "/api/v1/turns", std::move(job), std::nullopt);
  if (!queued) {
    CloudError e = std::move(queued).error();
    // This refusal always answers 409 and carries no CloudError; the conflict below takes its
    // status from answer_status instead.
    if (e.code != CloudErrorCode::conflict && e.status == 409) {
      co_return std::unexpected(RemoteError{RemoteErrorCode::agent_offline, std::move(e.message), 409, std::nullopt});
    }
    const bool offline = e.code == CloudErrorCode::conflict;
    co_return std::unexpected(
        cloud_failure(offline ? RemoteErrorCode::agent_offline : RemoteErrorCode::cloud, std::move(e)));
  }
  const std::string id = json::string_at(*queued, "id").value_or("");
  // Created as soon as the id is known and before the first poll, so no suspension of the loop
  // leaves the job unguarded. When queueing fails there is no id and nothing to cancel.
  Cancel cancel(id, cloud);
  const std::string path = "/api/v1/turns/" + cloud_configs::segment(id) + "?wait=25";
  for (;;) {
    // Taken before the request, so that pace measures from one sending to the next.
    const auto started = runtime::Clock::now();
    auto polled = co_await cloud->long_poll("GET", path, kPollWait);
    // Both error returns below leave the guard armed: the job's state is unknown, so it is
    // cancelled in the cloud as well.
    if (!polled) {
      CloudError e = std::move(polled).error();
      if (e.code != CloudErrorCode::conflict && e.status == 409) {
        co_return std::unexpected(RemoteError{RemoteErrorCode::failed, std::move(e.message), 409, std::nullopt});
      }
      co_return std::unexpected(cloud_failure(RemoteErrorCode::cloud, std::move(e)));
    }
    const auto status = json::string_at(*polled, "status").value_or("");
    if (status == "done") {
      cancel.disarm();
      const Json* result = json::find(*polled, "result");
      co_return result ? *result : Json(nullptr);
    }
    if (status == "failed" || status == "cancelled") {
      cancel.disarm();
      co_return std::unexpected(job_error(*polled));
    }
    // A missing status, or one other than the three above, means the job is still under way, so
    // the loop asks again. The loop has no limit of its own; the caller ends it early by dropping
    // the coroutine.
    co_await pace(started);
  }
}

asio::awaitable<providers::Outcome> complete(Relay relay, std::string provider, std::string model, std::string system,
                                             Json messages, std::vector<anthropic::ToolSpec> tools) {
  Json request = providers::relay_request(provider, model, system, messages, tools);
  auto answered = co_await queue(std::move(relay.deps), relay.agent, relay.home, "model", std::move(request));
  // The RemoteErrorCode is not passed on: agent_offline with status 409 becomes `relayed` with the
  // same sentence and status. The sentence is compared whole, so a wording that differs at all
  // from this desktop's gives `relayed` too.
  if (!answered) {
    // The serving desktop hands back only its sentence: a full context window is known by the sentence
    // that this model's failure reads.
    const auto code = answered.error().detail == providers::context_full(model) ? ProviderErrorCode::context_full
                                                                                : ProviderErrorCode::relayed;
    co_return std::unexpected(ProviderError{code, answered.error().detail, answered.error().status});
  }
  co_return providers::relay_reply(*answered);
}

asio::awaitable<std::expected<Json, CloudError>> cloud_models(Deps deps) {
  auto answered = co_await client(deps)->call("GET", "/api/v1/ai-providers/models");
  if (!answered) co_return std::unexpected(std::move(answered).error());
  co_return std::move(*answered);
}

runtime::Notify& KICK() {
  static runtime::Notify kick;
  return kick;
}

// Reads leniently, so an answer that is not an object gives an empty poll. Unusable cancelled ids
// are dropped, as ["a", 7] gives only "a", but a turn is kept with defaults: {"id": "t1"} becomes
// t1 with agent "", kind "turn" and a null request.
WorkPoll work_of(const Json& answer) {
  WorkPoll out;
  if (!answer.is_object()) return out;
  if (const Json* cancelled = json::find(answer, "cancelled"); cancelled && cancelled->is_array()) {
    for (const auto& id : *cancelled) {
      if (id.is_string()) out.cancelled.push_back(id.get<std::string>());
    }
  }
  if (const Json* turns = json::find(answer, "turns"); turns && turns->is_array()) {
    for (const auto& turn : *turns) {
      Work work;
      work.id = json::string_at(turn, "id").value_or("");
      work.agent = json::string_at(turn, "agent").value_or("");
      work.kind = json::string_at(turn, "kind").value_or("turn");
      const Json* request = json::find(turn, "request");
      work.request = request ? *request : Json(nullptr);
      out.turns.push_back(std::move(work));
    }
  }
  out.disconnected = json::is_true(answer, "disconnected");
  return out;
}

// Makes a single request and does not pace itself; keeping kMinPollGap between polls is left to
// the caller.
asio::awaitable<std::expected<WorkPoll, CloudError>> poll_work(Deps deps) {
  const std::string path =
      "/api/v1/desktops/" + cloud_configs::segment(desktops::install_id(*deps.db)) + "/work?wait=25";
  auto answered = co_await client(deps)->long_poll("POST", path, kPollWait);
  if (!answered) co_return std::unexpected(std::move(answered).error());
  co_return work_of(*answered);
}

asio::awaitable<std::expected<void, CloudError>> post_result(Deps deps, std::string id, Json body) {
  const std::string path = "/api/v1/turns/" + cloud_configs::segment(id) + "/result";
  auto sent = co_await client(deps)->call("POST", path, std::move(body), std::nullopt);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  // The body of the cloud's answer is dropped; the caller learns only that the post succeeded.
  co_return std::expected<void, CloudError>{};
}

std::string home_of(const Json& config) {
  // The result is built within the same expression, while the temporary string being trimmed still
  // exists. A value of only spaces counts as no home.
  return std::string(text::trim(json::string_at(config, "home").value_or("")));
}

std::string home_name_of(const Json& config) {
  return std::string(text::trim(json::string_at(config, "home_name").value_or("")));
}

}  // namespace quorvia::remote_turns
