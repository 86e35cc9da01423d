#pragma once
// The turn dependencies of one turn, built from the shared state, and the recording notifier that tells
// the browser extension a recording of its browser was saved.
#include <memory>

#include "backend/chat/tool_runner.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::chat {

inline constexpr runtime::Clock::duration kNotifyTimeout = std::chrono::seconds(10);

// Reads the settings once: the recordings folder is set only when "recording_enabled" is the JSON value
// true (a failed read counts as off). Every other member borrows from `state`.
[[nodiscard]] quorvia::chat::TurnDeps deps(const std::shared_ptr<State>& state);

// Sends "recording_saved" {"folder", "frames"} to the machine's probe and waits at most 10 s; resolves to
// nothing on an answer, else to the request's failure sentence. Holds `state` for as long as it lives.
[[nodiscard]] quorvia::chat::Notifier notifier(std::shared_ptr<State> state);

}  // namespace quorvia::api::chat
