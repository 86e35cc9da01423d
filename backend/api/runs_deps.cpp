/*
 * Builds the dependency structs that the task runner, the scheduler and the remote work loop run
 * on, all drawn from one shared State. The callbacks adapt the chat, provider and cloud calls to
 * the result types the runners expect, turning API errors into plain strings or failure structs.
 * The structs own the State through captured and aliasing pointers, so storing one inside the
 * State would form a cycle that never frees. The two source functions avoid this by holding it
 * weakly and building a new struct on each call.
 */
#include "backend/api/runs_deps.hpp"

#include "backend/api/chat.hpp"
#include "backend/api/chat_deps.hpp"
#include "backend/api/cloud_deps.hpp"
#include "backend/api/providers.hpp"
#include "backend/app/state.hpp"

namespace quorvia::api::runs {
namespace {

remote_turns::Failure failure(ApiError error) { return {error.status, std::move(error.detail), error.code}; }

// Where the provider's calls go, for a run: coroutines take their inputs by value, so that nothing they
// use lives in the calling function object.
asio::awaitable<std::expected<std::optional<task_runner::Reach>, std::string>> placed(
    std::shared_ptr<State> state, const models::ProviderSpec& provider) {
  auto reach = co_await chat::reach(state, provider);
  if (!reach) co_return std::unexpected(std::move(reach).error().detail);
  // An empty reach is a success without a value, kept apart from the error above, of which just
  // the detail text is passed on.
  if (!*reach) co_return std::optional<task_runner::Reach>();
  // A remote placement carries its install id alone and leaves key and base URL empty; a local one
  // does the reverse.
  if (const auto* remote = std::get_if<chat::Remote>(&**reach)) {
    co_return task_runner::Reach{{}, {}, remote->install_id};
  }
  // std::get throws on any other alternative, so a new kind of reach needs its own branch before
  // this line.
  const auto& here = std::get<chat::Here>(**reach);
  co_return task_runner::Reach{here.api_key, here.base_url, std::nullopt};
}

asio::awaitable<remote_turns::Served> remote_turn(std::shared_ptr<State> state, std::string agent, Json body) {
  auto turned =
      co_await chat::chat_turn(std::move(state), std::move(agent), std::move(body), quorvia::chat::kSurfaceRemote);
  if (!turned) co_return std::unexpected(failure(std::move(turned).error()));
  co_return std::move(*turned);
}

}  // namespace

task_runner::Deps runner_deps(const std::shared_ptr<State>& state) {
  task_runner::Deps deps;
  deps.db = state->db;
  // An aliasing pointer: it points at the member but counts references on the whole State, so the
  // member is never deleted by itself.
  deps.usage = std::shared_ptr<usage::Usage>(state, &state->usage);
  deps.active = std::shared_ptr<task_runner::ActiveRuns>(state, &state->task_runs);
  // Runs when the runner asks, so turn deps are built per call, while `remote` below is built once
  // with the struct.
  deps.turn_deps = [state] { return chat::deps(state); };
  deps.place = [state](const models::ProviderSpec& provider) { return placed(state, provider); };
  deps.remote = chat::remote_deps(*state);
  deps.add_turn = [state](const std::string& id, runtime::AbortHandle worker) {
    // Adding and removing take the same mutex because both change the one map; a second add under
    // an id replaces the earlier handle, and removing an unknown id does nothing.
    std::lock_guard lock(state->turns.mutex);
    state->turns.by_id[id] = std::move(worker);
  };
  deps.remove_turn = [state](const std::string& id) {
    std::lock_guard lock(state->turns.mutex);
    state->turns.by_id.erase(id);
  };
  // Through the listener of cloud changes, which the desktop shell hands to the page: its task list reads
  // the task again.
  deps.changed = [state](const std::string& task_id) {
    state->cloud_store.announce({Json{{"kind", std::string(kTaskRunChange)}, {"item_id", task_id}}});
  };
  return deps;
}

task_scheduler::Deps scheduler_deps(const std::shared_ptr<State>& state) {
  return {cloud::move_deps(state), runner_deps(state)};
}

task_scheduler::DepsFn scheduler_source(const std::shared_ptr<State>& state) {
  return [weak = std::weak_ptr<State>(state)]() -> std::optional<task_scheduler::Deps> {
    // The lock is tried on each call; what is returned owns the State again, so a caller that
    // keeps it delays the State's end.
    auto held = weak.lock();
    if (!held) return std::nullopt;
    return scheduler_deps(held);
  };
}

remote_turns::WorkDeps work_deps(const std::shared_ptr<State>& state) {
  remote_turns::WorkDeps deps;
  deps.signed_in = state->account.signed_in();
  deps.cloud = chat::remote_deps(*state);
  deps.client = state->client;
  deps.endpoints = state->endpoints;
  deps.usage = std::shared_ptr<usage::Usage>(state, &state->usage);
  deps.connection = [state](const models::ProviderSpec& provider)
      -> std::expected<std::optional<remote_turns::Connection>, remote_turns::Failure> {
    auto stored = providers::connection_for(*state, provider);
    if (!stored) return std::unexpected(failure(std::move(stored).error()));
    // No stored connection is an empty success, not a failure.
    if (!*stored) return std::nullopt;
    return remote_turns::Connection{std::move((*stored)->key), std::move((*stored)->base_url)};
  };
  deps.turn = [state](std::string agent, Json body) { return remote_turn(state, std::move(agent), std::move(body)); };
  return deps;
}

remote_turns::WorkSource work_source(const std::shared_ptr<State>& state) {
  return [weak = std::weak_ptr<State>(state)]() -> std::optional<remote_turns::WorkDeps> {
    auto held = weak.lock();
    if (!held) return std::nullopt;
    return work_deps(held);
  };
}

ApiError refusal_error(const task_runner::Refusal& refusal) {
  if (refusal.cause) return ApiError::from(*refusal.cause);
  return ApiError::conflict(std::string(task_runner::sentence(refusal)));
}

}  // namespace quorvia::api::runs
