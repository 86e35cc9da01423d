#pragma once
// The turn dependencies of one turn and those of the remote turns, built from the shared state, and the
// recording notifier that tells the browser extension a recording of its browser was saved.
#include <memory>

#include "backend/chat/tool_runner.hpp"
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

// Sends "recording_saved" {"folder", "frames"} to the machine's probe and waits at most 10 s; resolves to
// nothing on an answer, else to the request's failure sentence. Holds `state` for as long as it lives.
[[nodiscard]] quorvia::chat::Notifier notifier(std::shared_ptr<State> state);

}  // namespace quorvia::api::chat
