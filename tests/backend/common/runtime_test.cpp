#include "backend/common/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quorvia::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, TimeoutCancelsTheLoserAndKeepsTheWinner) {
  auto quick = block_on(with_timeout([]() -> asio::awaitable<int> { co_return 7; }(), 10s));
  EXPECT_EQ(quick, 7);
  auto slow = block_on(with_timeout(
      []() -> asio::awaitable<int> {
        co_await sleep_for(1h);
        co_return 1;
      }(),
      5ms));
  EXPECT_EQ(slow, std::nullopt);
  EXPECT_FALSE(block_on(with_timeout(sleep_for(1h), 5ms)));
}

TEST(Runtime, AbortEndsASpawnedLoop) {
  auto started = std::make_shared<std::promise<void>>();
  auto handle = spawn("loop", [started]() -> asio::awaitable<void> {
    started->set_value();
    for (;;) co_await sleep_for(1h);
  });
  started->get_future().wait();
  EXPECT_FALSE(handle.finished());
  handle.abort();
  // The abort is delivered on the task's strand; wait for it without a fixed sleep.
  for (int i = 0; i < 5000 && !handle.finished(); ++i) block_on(sleep_for(1ms));
  EXPECT_TRUE(handle.finished());
}

TEST(Runtime, BlockingWorkRunsOffTheRuntimeAndResumesOnIt) {
  auto worker = block_on([]() -> asio::awaitable<std::thread::id> {
    co_return co_await blocking([] { return std::this_thread::get_id(); });
  }());
  EXPECT_NE(worker, std::this_thread::get_id());
  // A result type without a default constructor comes back too.
  struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
  };
  auto value = block_on([]() -> asio::awaitable<int> {
    auto r = co_await blocking([] { return NoDefault(42); });
    co_return r.value;
  }());
  EXPECT_EQ(value, 42);
}

TEST(Runtime, AbortDuringBlockingWorkLetsTheJobFinishFirst) {
  // A job that is running when its caller is aborted runs to its end; the caller then ends.
  auto release = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::promise<void>>();
  auto finished_job = std::make_shared<std::atomic<bool>>(false);
  auto handle = spawn("held", [=]() -> asio::awaitable<void> {
    auto gate = release->get_future();
    co_await blocking([&] {
      entered->set_value();
      gate.wait();
      finished_job->store(true);
    });
    for (;;) co_await sleep_for(1h);
  });
  entered->get_future().wait();
  handle.abort();
  for (int i = 0; i < 20; ++i) block_on(sleep_for(1ms));
  EXPECT_FALSE(handle.finished()) << "ended while its job still ran";
  release->set_value();
  for (int i = 0; i < 5000 && !handle.finished(); ++i) block_on(sleep_for(1ms));
  EXPECT_TRUE(handle.finished());
  EXPECT_TRUE(finished_job->load());

  // Aborts that land at every point of a loop of short jobs, including before a job's first step.
  for (int round = 0; round < 200; ++round) {
    auto busy = spawn("busy", []() -> asio::awaitable<void> {
      for (;;) (void)co_await blocking([] { return 1; });
    });
    if (round % 2 == 0) block_on(sleep_for(std::chrono::microseconds(round)));
    busy.abort();
    for (int i = 0; i < 5000 && !busy.finished(); ++i) block_on(sleep_for(1ms));
    ASSERT_TRUE(busy.finished());
  }
}

TEST(Runtime, NotifyWakesTheWaiterOrTheNextWait) {
  Notify notify;
  notify.notify();  // nobody waits: the next wait returns at once
  EXPECT_TRUE(block_on(notify.wait_for(1h)));
  EXPECT_FALSE(block_on(notify.wait_for(1ms)));  // consumed: times out
  auto woken = asio::co_spawn(io(), notify.wait_for(1h), asio::use_future);
  // Keep notifying until the waiter has registered and been woken.
  while (woken.wait_for(1ms) != std::future_status::ready) notify.notify();
  EXPECT_TRUE(woken.get());
}

}  // namespace
}  // namespace quorvia::runtime
