#include "backend/api/turn_run.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <variant>

#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"

namespace quorvia::api::chat {
namespace {

constexpr std::string_view kModule = "quorvia::api::chat";

struct Stopped {};
struct Panicked {
  std::string what;
};
using Ending = std::variant<TurnOutput, Stopped, Panicked>;
using EndChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Ending>)>;

// What the task's completion reports to the waiting request; shared because either side may go first.
struct Run {
  EndChannel channel{runtime::io(), 1};
  void deliver(Ending ending) {
    (void)channel.try_send(boost::system::error_code{}, std::make_shared<Ending>(std::move(ending)));
  }
};

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown error";
  }
}

bool is_abort(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The turn, and then whether it was stopped meanwhile: an operation that turned the abort into an error
// value of its own (a dropped HTTP request read as "unreachable") must still end the turn as stopped.
asio::awaitable<void> body(Turn turn, std::shared_ptr<Run> run) {
  TurnOutput output = co_await std::move(turn);
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) {
    run->deliver(Stopped{});
  } else {
    run->deliver(std::move(output));
  }
}

}  // namespace

TurnGuard::~TurnGuard() {
  abort_.abort();
  if (!turn_id_) return;
  std::lock_guard lock(state_->turns.mutex);
  state_->turns.by_id.erase(*turn_id_);
}

asio::awaitable<TurnOutput> run_cancellable(std::shared_ptr<State> state, std::optional<std::string> turn_id,
                                            Turn turn) {
  auto control = std::make_shared<runtime::AbortHandle::Control>(runtime::io());
  const runtime::AbortHandle abort(control);
  if (turn_id) {
    std::lock_guard lock(state->turns.mutex);
    if (!state->turns.by_id.emplace(*turn_id, abort).second)
      co_return std::unexpected(ApiError::conflict(std::string(kDuplicateText)));
  }
  const TurnGuard guard(turn_id, state, abort);

  auto run = std::make_shared<Run>();
  auto task = body(std::move(turn), run);
  auto on_end = [control, run](std::exception_ptr e) {
    control->done.store(true);
    if (!e) return;  // `body` has delivered
    if (is_abort(e)) {
      run->deliver(Stopped{});
    } else {
      run->deliver(Panicked{describe(e)});
    }
  };
  asio::co_spawn(control->strand, std::move(task),
                 asio::bind_cancellation_slot(control->stop.slot(), std::move(on_end)));

  auto ending = co_await run->channel.async_receive(asio::use_awaitable);
  if (auto* output = std::get_if<TurnOutput>(ending.get())) co_return std::move(*output);
  if (auto* panic = std::get_if<Panicked>(ending.get())) {
    co_return std::unexpected(ApiError::make(500, std::string(kFailedPrefix) + panic->what));
  }
  log::event(log::Level::info, kModule, "chat_turn_stopped");
  co_return std::unexpected(ApiError::conflict(std::string(kStoppedText)));
}

bool cancel_turn(State& state, const std::string& turn_id) {
  runtime::AbortHandle abort;
  {
    std::lock_guard lock(state.turns.mutex);
    auto it = state.turns.by_id.find(turn_id);
    if (it == state.turns.by_id.end()) return false;
    abort = it->second;
  }
  if (abort.finished()) return false;
  abort.abort();
  return true;
}

}  // namespace quorvia::api::chat
