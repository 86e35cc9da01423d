#pragma once
// The turn dependencies of one turn and those of the remote turns, built from the shared state, the
// set-up of an agent's turn, and the recording notifier that tells the browser extension a recording of
// its browser was saved.
#include <memory>

#include "backend/chat/agent_turn.hpp"
#include "backend/chat/turn.hpp"
#include "backend/desktops/remote_turns.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::chat {

inline constexpr runtime::Clock::duration kNotifyTimeout = std::chrono::seconds(10);

// Reads the settings once: the recordings folder is set only when "recording_enabled" is the JSON value
// true (a failed read counts as off). Every other member borrows from `state`.
[[nodiscard]] quorvia::chat::TurnDeps deps(const std::shared_ptr<State>& state);

// The state's cloud address, HTTP client and database, and the account's tokens; each shared, so the
// remote turns keep them alive without holding the state.
[[nodiscard]] remote_turns::Deps remote_deps(const State& state);

// `deps` and `remote_deps`, the state's usage tracker, `reach` (its failure is `key_store` with the
// answer's status and detail) and the person's name: the profile's "display_name", else the account's
// name when not blank. Holds `state` for as long as the set-up lives.
[[nodiscard]] quorvia::chat::TurnSetUp set_up(const std::shared_ptr<State>& state);

// Sends "recording_saved" {"folder", "frames"} to the machine's probe and waits at most 10 s; resolves to
// nothing on an answer, else to the request's failure sentence. Holds `state` for as long as it lives.
[[nodiscard]] quorvia::chat::Notifier notifier(std::shared_ptr<State> state);

}  // namespace quorvia::api::chat
