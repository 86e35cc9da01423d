#pragma once
// What the cloud modules work with, built from the shared state, and the start and stop of the two cloud
// loops (the event stream and the outbox push loop) as the state's sync tasks.
#include <memory>

#include "backend/cloud/cloud_data.hpp"
#include "backend/cloud/cloud_events.hpp"
#include "backend/cloud/cloud_move.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::cloud {

// The database and the data client the item store holds now.
[[nodiscard]] cloud_data::Deps mirror_deps(const State& state);

// The database and the item store; the store's pointer keeps the state alive while a move runs.
[[nodiscard]] quorvia::cloud_move::Deps move_deps(const std::shared_ptr<State>& state);

// The event stream's client, base address (trailing "/" removed), item store, the account's token and
// sign-in generation, and the sync tasks' stop flag, which it reads through a weak reference.
[[nodiscard]] cloud_events::Deps events_deps(const std::shared_ptr<State>& state, cloud_events::Limits limits);

// Starts the event stream as a sync task of the state; the task holds the state, whose store the loop
// uses, until the loop ends. The backend stops it when it shuts down.
void start_events(const std::shared_ptr<State>& state, cloud_events::Limits limits = {});

// Starts the outbox push loop as a sync task of the state; the loop keeps the state's database and data
// client only while a pass runs, so a backend that is let go is not kept alive.
void start_outbox(const std::shared_ptr<State>& state, runtime::Clock::duration period = cloud_data::kPushPeriod);

// Each tells the sync loops to end (the flag is shared by both) and wakes its own loop, which ends as its
// module's `start` describes. Nothing when it is not running.
void stop_events(State& state);
void stop_outbox(State& state);

}  // namespace quorvia::api::cloud
