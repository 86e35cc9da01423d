/*
 * Gathers from the shared state what a chat turn needs to run, both on this desktop and when it is
 * handed to another one. set_up joins the local and the remote dependencies and adds callbacks
 * that are resolved only when the turn asks for them. Some members are plain pointers into the
 * state and others share ownership of it, so lifetimes are the thing to watch when adding a
 * member.
 */
#include "backend/api/chat_deps.hpp"

#include "backend/api/account_hooks.hpp"
#include "backend/api/chat.hpp"
#include "backend/api/profile.hpp"
#include "backend/app/state.hpp"
#include "backend/browser/probe.hpp"
#include "backend/common/json.hpp"
#include "backend/core/settings.hpp"
#include "backend/home/profile.hpp"

namespace quorvia::api::chat {

quorvia::chat::TurnDeps deps(const std::shared_ptr<State>& state) {
  const auto enabled = settings::value(*state->db, "recording_enabled");
  const bool recording = enabled && json::is_true(&*enabled);
  quorvia::chat::TurnDeps deps;
  // Pointers such as this one own nothing; they stay valid because the notifier set below holds
  // the state.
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

quorvia::chat::TurnSetUp set_up(const std::shared_ptr<State>& state) {
  using quorvia::chat::TurnError;
  quorvia::chat::TurnSetUp out{.deps = deps(state), .remote = remote_deps(*state)};
  // An aliasing pointer: it points at the usage member but shares ownership of the whole state, so
  // the tracker cannot go away before its holder.
  out.usage = std::shared_ptr<usage::Usage>(state, &state->usage);
  out.reach = [state](const models::ProviderSpec& provider)
      -> asio::awaitable<std::expected<std::optional<quorvia::chat::Reach>, TurnError>> {
    auto placed = co_await reach(state, provider);
    if (placed) co_return std::move(*placed);
    // Moving the detail out leaves the status, a separate member, intact for the line after it.
    co_return std::unexpected(TurnError{.code = quorvia::chat::TurnErrorCode::key_store,
                                        .detail = std::move(placed.error().detail),
                                        .status = placed.error().status});
  };
  out.person_name = [state]() -> asio::awaitable<std::optional<std::string>> {
    // Read when the turn asks for the name, not when the set-up is built.
    const Json current = co_await api::profile::stored(state);
    co_return quorvia::profile::name_from(current, state->account.name());
  };
  return out;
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
        // Any answer counts as success and its contents are not read; only a failed request yields
        // text.
        if (!answer) co_return std::move(answer.error().message);
        co_return std::nullopt;
      });
}

}  // namespace quorvia::api::chat
