#include "backend/api/chat_deps.hpp"

#include "backend/api/account_hooks.hpp"
#include "backend/app/state.hpp"
#include "backend/browser/probe.hpp"
#include "backend/common/json.hpp"
#include "backend/core/settings.hpp"

namespace quorvia::api::chat {

quorvia::chat::TurnDeps deps(const std::shared_ptr<State>& state) {
  bool recording = false;
  if (const auto document = settings::get(*state->db)) {
    recording = json::is_true(*document, "recording_enabled");
  }
  quorvia::chat::TurnDeps deps;
  deps.probes = &state->probes;
  deps.client = state->client.get();
  deps.endpoints = &state->endpoints;
  deps.db = state->db.get();
  deps.cloud_store = &state->cloud_store;
  deps.usage = &state->usage;
  if (recording) deps.recordings_dir = state->recordings_dir;
  deps.notifier = notifier(state);
  deps.approvals = &state->approvals;
  deps.skills_dir = state->skills_dir;
  deps.docker = &state->docker;
  deps.credentials_key = &state->fernet;
  return deps;
}

remote_turns::Deps remote_deps(const State& state) {
  return remote_turns::Deps{state.cloud_url, state.client, token_fn(state), state.db};
}

quorvia::chat::Notifier notifier(std::shared_ptr<State> state) {
  return std::make_shared<const std::function<asio::awaitable<std::optional<std::string>>(
      std::string, std::filesystem::path, std::uint32_t)>>(
      [state = std::move(state)](std::string machine, std::filesystem::path folder,
                                 std::uint32_t frames) -> asio::awaitable<std::optional<std::string>> {
        Json saved = Json::object();
        saved["folder"] = folder.string();
        saved["frames"] = frames;
        auto answer =
            co_await state->probes.request(std::move(machine), "recording_saved", std::move(saved), kNotifyTimeout);
        if (!answer) co_return std::move(answer.error().message);
        co_return std::nullopt;
      });
}

}  // namespace quorvia::api::chat
