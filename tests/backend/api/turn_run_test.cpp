/*
 * Runs small turn coroutines through `run_cancellable` and checks the result, the table of running
 * ids and what `cancel_turn` does to them. The long-sleeping turn reports through a promise that
 * it has begun and through a shared flag that its frame is gone. Tests wait for the promise before
 * they cancel or count, so they act on a turn that is really running.
 */
#include "backend/api/turn_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::api::chat {
namespace {

using namespace std::chrono_literals;
using quorvia::chat::Turn;

// Sets a flag when the turn's frame is destroyed, however it ends.
struct Dropped {
  // Shared with the test, so the flag can still be read after the frame is destroyed. A copy of
  // this struct would set it as well, so build the guard in place.
  std::shared_ptr<std::atomic<bool>> flag;
  ~Dropped() { flag->store(true); }
};

// Sleeps far longer than any test waits, so in practice it ends only by being aborted. The guard
// is built before `started` is signalled: once a test sees the signal, destroying the frame is
// sure to set the flag.
Turn sleeper(std::shared_ptr<std::atomic<bool>> dropped, std::shared_ptr<std::promise<void>> started) {
  Dropped guard{std::move(dropped)};
  started->set_value();
  co_await runtime::sleep_for(1h);
  co_return Json("late");
}

// The `co_return` is never reached, but it makes this function a coroutine. Without it the
// exception would leave the call itself, before `run_cancellable` had a turn to run.
Turn thrower() {
  throw std::runtime_error("boom");
  co_return Json();
}

Turn answer(Json value) { co_return value; }

class TurnRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::open_local_app(dir_);
    ASSERT_TRUE(app_);
    state_ = app_->state();
  }
  // Takes the registry's mutex because turns add and remove their ids on the io threads.
  std::size_t running() {
    std::lock_guard lock(state_->turns.mutex);
    return state_->turns.by_id.size();
  }

  testing::TempDir dir_;
  std::shared_ptr<App> app_;
  std::shared_ptr<State> state_;
};

TEST_F(TurnRunTest, AnswersTheTurnsOutputAndFreesItsId) {
  auto out = runtime::block_on(run_cancellable(state_, "t1", answer(Json(1))));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, Json(1));
  EXPECT_EQ(running(), 0u);
  // A finished turn has left the table, so there is nothing to cancel under its id.
  EXPECT_FALSE(cancel_turn(*state_, "t1"));
}

TEST_F(TurnRunTest, AThrowingTurnAnswers500AndIsUnregistered) {
  auto out = runtime::block_on(run_cancellable(state_, "t1", thrower()));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().status, 500);
  EXPECT_EQ(out.error().detail, "The turn failed: boom");
  EXPECT_EQ(running(), 0u);
}

TEST_F(TurnRunTest, CancelAbortsAndTheTurnsFrameIsDropped) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::promise<void>>();
  auto begun = started->get_future();
  auto pending =
      asio::co_spawn(runtime::io(), run_cancellable(state_, "t1", sleeper(dropped, started)), asio::use_future);
  ASSERT_EQ(begun.wait_for(10s), std::future_status::ready);
  // A second run of the same id never starts.
  auto refused = runtime::block_on(run_cancellable(state_, "t1", thrower()));
  // `thrower` shows that the second turn never ran: had it started, the answer would be 500 with
  // "boom".
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 409);
  EXPECT_EQ(refused.error().detail, "A turn with that id is already running.");

  EXPECT_TRUE(cancel_turn(*state_, "t1"));
  auto out = pending.get();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().status, 409);
  // Being stopped and being refused are both 409; only the detail tells them apart.
  EXPECT_EQ(out.error().detail, "Stopped.");
  // Checked after the result has arrived: a cancelled run must not answer before its turn's frame
  // is destroyed.
  EXPECT_TRUE(dropped->load());
  EXPECT_EQ(running(), 0u);
}

TEST_F(TurnRunTest, GivingUpTheWaitStopsTheTurn) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::promise<void>>();
  auto waited = runtime::block_on(
      runtime::with_timeout(run_cancellable(state_, "t2", sleeper(dropped, started)), std::chrono::milliseconds(200)));
  EXPECT_FALSE(waited.has_value());
  // The id is freed by the time the wait is given up, even if the turn itself is still unwinding.
  EXPECT_EQ(running(), 0u);
  // The abort reaches the task on its own strand; its frame goes once it has unwound.
  auto done = runtime::block_on(run_cancellable(state_, "t2", answer(Json(2))));
  EXPECT_TRUE(done.has_value());
}

// Compares addresses, so it answers true only on the home context itself.
Turn where_it_runs() {
  auto executor = co_await asio::this_coro::executor;
  co_return Json(&runtime::io_for(executor) == &runtime::home_io());
}

TEST_F(TurnRunTest, TurnsRunOnTheHomeContextAndOneThatWaitsHoldsNoOther) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::promise<void>>();
  auto begun = started->get_future();
  // This turn stays suspended on the home context throughout the loop, so the later turns finish
  // only if a waiting turn does not block that thread.
  auto pending =
      asio::co_spawn(runtime::home_io(), run_cancellable(state_, "waits", sleeper(dropped, started)), asio::use_future);
  ASSERT_EQ(begun.wait_for(10s), std::future_status::ready);
  // Started from each io thread in turn, every other turn still runs, and on the home context.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // No id is given, so these turns cannot clash in the table with each other or with "waits".
    auto placed =
        asio::co_spawn(runtime::next_io(), run_cancellable(state_, std::nullopt, where_it_runs()), asio::use_future);
    ASSERT_EQ(placed.wait_for(10s), std::future_status::ready);
    auto out = placed.get();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, Json(true));
  }
  EXPECT_TRUE(cancel_turn(*state_, "waits"));
  EXPECT_EQ(pending.get().error().detail, "Stopped.");
  EXPECT_TRUE(dropped->load());
}

TEST_F(TurnRunTest, ATurnWithoutIdIsNotRegistered) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::promise<void>>();
  auto begun = started->get_future();
  auto pending = asio::co_spawn(runtime::io(),
                                runtime::with_timeout(run_cancellable(state_, std::nullopt, sleeper(dropped, started)),
                                                      std::chrono::milliseconds(300)),
                                asio::use_future);
  ASSERT_EQ(begun.wait_for(10s), std::future_status::ready);
  // The turn has already begun, so zero means that it was never registered, not that it is yet to
  // be.
  EXPECT_EQ(running(), 0u);
  // Without an id `cancel_turn` has no way to name this turn; the 300 ms limit ends the wait.
  EXPECT_FALSE(pending.get().has_value());
}

}  // namespace
}  // namespace quorvia::api::chat
