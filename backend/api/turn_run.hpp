#pragma once
// Chat turns as cancellable tasks. Every turn (here, handed off, or served for another desktop) runs as
// its own task of the shared runtime, registered under the turn id its caller chose, so that the cancel
// route can stop it. A stop is an abort: the turn's work is dropped wherever it waits (destructors still
// run), and the request that started the turn answers 409 "Stopped.".
//
//   auto answer = co_await api::chat::run_cancellable(state, turn_id, run_turn(state, ...));
//
// The running-turns map of `State` is written only here: an id is checked and reserved in one hold of
// its lock before anything of the turn starts, so a refused duplicate never runs a single step.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/api/error.hpp"
#include "backend/chat/turn.hpp"
#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/common/runtime.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::chat {

inline constexpr std::string_view kDuplicateText = "A turn with that id is already running.";
inline constexpr std::string_view kStoppedText = "Stopped.";
inline constexpr std::string_view kFailedPrefix = "The turn failed: ";

// Unregisters a turn and aborts its task when dropped (no effect on a task that has ended). Held by the
// operation that awaits the turn, so giving up the wait stops the turn too.
class TurnGuard {
 public:
  TurnGuard(std::optional<std::string> turn_id, std::shared_ptr<State> state, runtime::AbortHandle abort)
      : turn_id_(std::move(turn_id)), state_(std::move(state)), abort_(std::move(abort)) {}
  ~TurnGuard();
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;

 private:
  std::optional<std::string> turn_id_;
  std::shared_ptr<State> state_;
  runtime::AbortHandle abort_;
};

// Runs `turn` as a registered task and answers its output, its error as `turn_error` gives it. Refused
// with 409 kDuplicateText when the id is already running (nothing of `turn` runs then); 409 kStoppedText
// when the task was aborted (logged as "chat_turn_stopped"); 500 "The turn failed: ..." when it threw. A
// turn without id is not registered.
[[nodiscard]] asio::awaitable<std::expected<Json, ApiError>> run_cancellable(std::shared_ptr<State> state,
                                                                             std::optional<std::string> turn_id,
                                                                             quorvia::chat::Turn turn);

// Aborts the running turn of that id; false when there is none or its task has already ended.
bool cancel_turn(State& state, const std::string& turn_id);

}  // namespace quorvia::api::chat
