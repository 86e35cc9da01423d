/*
 * Runs a chat turn as an abortable task and lets another request stop it by id. The two sides meet
 * in the map `turns.by_id`, guarded by its mutex: the runner stores an abort handle there, and the
 * canceller looks it up. A guard takes the entry out again however the wait ends.
 */
#include "backend/api/turn_run.hpp"

#include <variant>

#include "backend/api/chat.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"

namespace quorvia::api::chat {
namespace {

constexpr std::string_view kModule = "quorvia::api::chat";

}  // namespace

TurnGuard::~TurnGuard() {
  abort_.abort();
  if (!turn_id_) return;
  std::lock_guard lock(state_->turns.mutex);
  state_->turns.by_id.erase(*turn_id_);
}

asio::awaitable<std::expected<Json, ApiError>> run_cancellable(std::shared_ptr<State> state,
                                                               std::optional<std::string> turn_id,
                                                               quorvia::chat::Turn turn) {
  // Every turn runs on the runtime's home context, where the browser links live too: its rounds, its model
  // calls and its browser tool calls then stay on one thread instead of waking others for each step.
  const runtime::AbortHandle abort = runtime::AbortHandle::unstarted(runtime::home_io());
  // One `emplace` both checks and reserves the id, so two requests with the same id cannot both
  // pass.
  if (turn_id) {
    std::lock_guard lock(state->turns.mutex);
    if (!state->turns.by_id.emplace(*turn_id, abort).second)
      co_return std::unexpected(ApiError::conflict(std::string(kDuplicateText)));
  }
  // Created only after the id is reserved: a refused duplicate that held a guard would erase the
  // entry of the turn still running.
  const TurnGuard guard(turn_id, state, abort);

  auto ending = co_await runtime::run_abortable(abort, std::move(turn));
  if (auto* output = std::get_if<quorvia::chat::TurnOutput>(&ending)) {
    if (!*output) co_return std::unexpected(turn_error(output->error()));
    co_return std::move(**output);
  }
  if (auto* failed = std::get_if<runtime::TaskFailed>(&ending)) {
    co_return std::unexpected(ApiError::make(500, std::string(kFailedPrefix) + failed->what));
  }
  // Neither an output nor a failure is left, so the task was aborted.
  log::event(log::Level::info, kModule, "chat_turn_stopped");
  co_return std::unexpected(ApiError::conflict(std::string(kStoppedText)));
}

bool cancel_turn(State& state, const std::string& turn_id) {
  runtime::AbortHandle abort;
  {
    // The handle is copied out so that the abort happens without the mutex, which the guard's
    // destructor also takes.
    std::lock_guard lock(state.turns.mutex);
    auto it = state.turns.by_id.find(turn_id);
    if (it == state.turns.by_id.end()) return false;
    abort = it->second;
  }
  // An ended task can stay listed until its guard is destroyed, so being found is not enough.
  if (abort.finished()) return false;
  abort.abort();
  return true;
}

}  // namespace quorvia::api::chat
