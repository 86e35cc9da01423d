/*
 * Hands the cloud modules what they need out of the shared state, and runs the event stream and
 * the outbox push as background tasks kept in sync_tasks. A start clears the one stop flag,
 * launches its loop and stores the task under the mutex. A stop sets the flag first and then wakes
 * its own loop, so the woken loop finds the flag already set.
 */
#include "backend/api/cloud_deps.hpp"

#include "backend/api/account_hooks.hpp"
#include "backend/app/state.hpp"
#include "backend/store/outbox.hpp"

namespace quorvia::api::cloud {
namespace {

// True once the state is gone or its sync tasks are told to stop.
std::function<bool()> stopped(const std::shared_ptr<State>& state) {
  return [weak = std::weak_ptr<State>(state)] {
    // A state that is already gone counts as stopped, so the loops need no separate check for it.
    auto held = weak.lock();
    return !held || held->sync_tasks.stopping.load();
  };
}

}  // namespace

cloud_data::Deps mirror_deps(const State& state) { return {state.db, state.cloud_store.data_client()}; }

quorvia::cloud_move::Deps move_deps(const std::shared_ptr<State>& state) {
  // The pointer shares ownership with the state but points at its member, so no second store is
  // created.
  return {state->db, std::shared_ptr<cloud_store::CloudStore>(state, &state->cloud_store)};
}

cloud_events::Deps events_deps(const std::shared_ptr<State>& state, cloud_events::Limits limits) {
  cloud_events::Deps deps;
  deps.client = state->client;
  deps.base = state->cloud_url;
  while (!deps.base.empty() && deps.base.back() == '/') deps.base.pop_back();
  deps.store = &state->cloud_store;
  deps.token = token_fn(*state);
  deps.account_generation = [account = state->account] { return account.core().generation(); };
  deps.limits = limits;
  deps.stopped = stopped(state);
  return deps;
}

void start_events(const std::shared_ptr<State>& state, cloud_events::Limits limits) {
  auto deps = events_deps(state, limits);
  // Cleared before the start: a flag left true by an earlier stop would tell the new loop to end.
  state->sync_tasks.stopping = false;
  auto task =
      cloud_events::start(std::shared_ptr<cloud_events::CloudEvents>(state, &state->cloud_events), std::move(deps));
  std::lock_guard lock(state->sync_tasks.mutex);
  state->sync_tasks.events = std::move(task);
}

void start_outbox(const std::shared_ptr<State>& state, runtime::Clock::duration period) {
  state->sync_tasks.stopping = false;
  cloud_data::Loop loop;
  loop.deps = [weak = std::weak_ptr<State>(state)]() -> std::optional<cloud_data::Deps> {
    auto held = weak.lock();
    if (!held) return std::nullopt;
    // Built anew at each call, so a data client replaced in the meantime is picked up.
    return mirror_deps(*held);
  };
  loop.stopped = stopped(state);
  auto task = cloud_data::start(std::move(loop), period);
  std::lock_guard lock(state->sync_tasks.mutex);
  state->sync_tasks.outbox = std::move(task);
}

void stop_events(State& state) {
  state.sync_tasks.stopping = true;
  state.cloud_events.wake();
}

void stop_outbox(State& state) {
  state.sync_tasks.stopping = true;
  outbox::kick().notify();
}

}  // namespace quorvia::api::cloud
