#pragma once
// The browser side panel's calls as the probe links hand them in: the handler in the links' shared slot,
// and what the calls (`browser_chat::handle_call`) reach of the shared state.
#include <memory>

#include "backend/runs/browser_chat.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::browser_chat {

// Puts `handle_call` over `state` into the call-handler slot that every probe link shares, replacing any
// handler there. App::open calls it once, before any link starts. The handler holds the state weakly (the
// state owns the slot); each call holds it for as long as it runs, and answers "Quorvia is not ready to
// chat yet." once the state is gone.
void install(const std::shared_ptr<State>& state);

// The calls' reach into `state`: a turn runs as `chat::chat_turn` of the surface "browser_terminal", the
// data ops, the task list and the profile as their routes answer, each error as its detail.
[[nodiscard]] quorvia::browser_chat::Deps deps(const std::shared_ptr<State>& state);

}  // namespace quorvia::api::browser_chat
