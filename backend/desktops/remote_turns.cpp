#include "backend/desktops/remote_turns.hpp"

#include <unistd.h>

#include <algorithm>

#include "backend/agents/agents.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/net/http.hpp"
#include "backend/store/db.hpp"

namespace quorvia::remote_turns {
namespace {

constexpr std::string_view kModule = "quorvia::remote_turns";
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
    auto cloud = cloud_;
    const std::string path = "/api/v1/turns/" + cloud_configs::segment(id_) + "/cancel";
    runtime::spawn("remote_turn_cancel", [cloud, path]() -> asio::awaitable<void> {
      auto sent = co_await cloud->call("POST", path);
      if (!sent) log::event(log::Level::info, kModule, "remote_turn_cancel_failed", {{"error", sent.error().message}});
    });
  }
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  void disarm() { armed_ = false; }

 private:
  std::string id_;
  std::shared_ptr<const cloud_configs::CloudConfigsClient> cloud_;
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
  std::string detail = error.message;
  return RemoteError{code, std::move(detail), status, std::move(error)};
}

std::string last_seen(const Json& desktop) { return json::string_at(desktop, "last_seen").value_or(""); }

}  // namespace

std::shared_ptr<const cloud_configs::CloudConfigsClient> client(const Deps& deps) {
  return std::make_shared<const cloud_configs::CloudConfigsClient>(deps.cloud_url, deps.http, deps.token);
}

RemoteError job_error(const Json& job) {
  // Only an error status reaches the page as one: a failed job must never answer as a success.
  std::uint16_t status = 502;
  if (const Json* given = json::find(job, "error_status"); given && given->is_number_integer()) {
    const auto value = given->get<std::int64_t>();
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
  job["from"] = agents::device_key(*deps.db);

  auto queued = co_await cloud->call("POST", "/api/v1/turns", std::move(job), std::nullopt);
  if (!queued) {
    CloudError e = std::move(queued).error();
    if (e.code != CloudErrorCode::conflict && e.status == 409) {
      co_return std::unexpected(RemoteError{RemoteErrorCode::agent_offline, std::move(e.message), 409, std::nullopt});
    }
    const bool offline = e.code == CloudErrorCode::conflict;
    co_return std::unexpected(
        cloud_failure(offline ? RemoteErrorCode::agent_offline : RemoteErrorCode::cloud, std::move(e)));
  }
  const std::string id = json::string_at(*queued, "id").value_or("");
  Cancel cancel(id, cloud);
  const std::string path = "/api/v1/turns/" + cloud_configs::segment(id) + "?wait=25";
  for (;;) {
    auto polled = co_await cloud->long_poll("GET", path, kPollWait);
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
  }
}

asio::awaitable<providers::Outcome> complete(Relay relay, std::string provider, std::string model, std::string system,
                                             Json messages, std::vector<anthropic::ToolSpec> tools) {
  Json request = providers::relay_request(provider, model, system, messages, tools);
  auto answered = co_await queue(std::move(relay.deps), relay.agent, relay.home, "model", std::move(request));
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

asio::awaitable<std::expected<Json, CloudError>> desktops(Deps deps) {
  auto answered = co_await client(deps)->call("GET", "/api/v1/desktops");
  if (!answered) co_return std::unexpected(std::move(answered).error());
  const std::string me = agents::device_key(*deps.db);
  Json out = std::move(*answered);
  if (!out.is_object()) out = Json::object();
  if (auto it = out.find("desktops"); it != out.end() && it->is_array()) {
    for (auto& desktop : *it) {
      if (desktop.is_object()) desktop["this"] = json::string_at(desktop, "install_id") == me;
    }
  }
  co_return out;
}

std::vector<Json> candidates(const Json& desktops) {
  std::vector<Json> out;
  const Json* list = desktops.is_object() ? json::find(desktops, "desktops") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& desktop : *list) {
    if (!desktop.is_object()) continue;
    const Json* mine = json::find(desktop, "this");
    if (mine && mine->is_boolean() && mine->get<bool>()) continue;
    if (json::string_at(desktop, "status") != "running") continue;
    const Json* cut = json::find(desktop, "disconnected_at");
    if (cut && !cut->is_null()) continue;
    out.push_back(desktop);
  }
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return last_seen(a) > last_seen(b); });
  return out;
}

std::optional<std::string> relay_for(const Json& desktops, std::string_view provider) {
  for (const auto& desktop : candidates(desktops)) {
    const Json* ai = json::find(desktop, "ai");
    if (ai == nullptr || !ai->is_array()) continue;
    for (const auto& entry : *ai) {
      if (entry.is_object() && json::string_at(entry, "provider") == provider) {
        return json::string_at(desktop, "install_id").value_or("");
      }
    }
  }
  return std::nullopt;
}

Json this_desktop_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return Json(nullptr);
  return Json(std::string(name));
}

}  // namespace quorvia::remote_turns
