#include "backend/common/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backend/common/log.hpp"
#include "backend/common/poll_window.hpp"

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
  // The abort is delivered on the task's strand; wait for the task's end.
  EXPECT_TRUE(block_on(with_timeout(handle.ended(), 10s)));
  EXPECT_TRUE(handle.finished());
}

TEST(Runtime, EndedWakesEveryWaiter) {
  EXPECT_TRUE(block_on(with_timeout(AbortHandle().ended(), 10s)));  // an empty handle has ended
  auto release = std::make_shared<std::promise<void>>();
  auto handle = spawn("held", [gate = release->get_future().share()]() -> asio::awaitable<void> {
    auto wait = [gate] { gate.wait(); };  // named: see the g++ 12 note in runtime.hpp
    co_await blocking(wait);
  });
  auto first = asio::co_spawn(io(), handle.ended(), asio::use_future);
  auto second = asio::co_spawn(io(), handle.ended(), asio::use_future);
  // A wait that gives up leaves the task running.
  EXPECT_FALSE(block_on(with_timeout(handle.ended(), 1ms)));
  EXPECT_FALSE(handle.finished());
  release->set_value();
  EXPECT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(handle.finished());
  EXPECT_TRUE(block_on(with_timeout(handle.ended(), 10s)));  // and at once after the end
}

TEST(Runtime, RunAbortableAnswersTheResultOrHowTheTaskEnded) {
  auto value = block_on(run_abortable(AbortHandle::unstarted(), []() -> asio::awaitable<int> { co_return 7; }()));
  ASSERT_EQ(value.index(), 0u);
  EXPECT_EQ(std::get<int>(value), 7);

  auto failed = block_on(run_abortable(AbortHandle::unstarted(), []() -> asio::awaitable<int> {
    throw std::runtime_error("broken");
    co_return 0;
  }()));
  ASSERT_TRUE(std::holds_alternative<TaskFailed>(failed));
  EXPECT_EQ(std::get<TaskFailed>(failed).what, "broken");

  // Aborted while waiting, and aborted in an operation that swallows the abort and returns a value.
  for (bool swallow : {false, true}) {
    SCOPED_TRACE(swallow);
    const AbortHandle handle = AbortHandle::unstarted();
    auto started = std::make_shared<std::promise<void>>();
    auto task = [](std::shared_ptr<std::promise<void>> started, bool swallow) -> asio::awaitable<int> {
      asio::steady_timer timer{co_await asio::this_coro::executor, 1h};
      started->set_value();
      if (!swallow) co_await timer.async_wait(asio::use_awaitable);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return 1;
    }(started, swallow);
    auto ending = asio::co_spawn(io(), run_abortable(handle, std::move(task)), asio::use_future);
    started->get_future().wait();
    handle.abort();
    ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<TaskStopped>(ending.get()));
    EXPECT_TRUE(handle.finished());
  }
}

// An abort reaches a task in whatever it waits on; each way it surfaces is a stop, logged as one.
TEST(Runtime, AnAbortIsLoggedAsAStopWhateverTheTaskWaitedOn) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
  using Wait = asio::awaitable<void> (*)(std::shared_ptr<std::promise<void>>);
  const std::vector<std::pair<std::string, Wait>> waits = {
      {"timer",
       [](std::shared_ptr<std::promise<void>> started) -> asio::awaitable<void> {
         asio::steady_timer timer{co_await asio::this_coro::executor, 1h};
         started->set_value();
         co_await timer.async_wait(asio::use_awaitable);
       }},
      {"channel",
       [](std::shared_ptr<std::promise<void>> started) -> asio::awaitable<void> {
         Channel channel{co_await asio::this_coro::executor, 1};
         started->set_value();
         (void)co_await channel.async_receive(asio::use_awaitable);
       }},
      // Raced against a time-out, the abort reaches both the wait and the timer.
      {"a wait raced against a time-out",
       [](std::shared_ptr<std::promise<void>> started) -> asio::awaitable<void> {
         auto slow = [](std::shared_ptr<std::promise<void>> started) -> asio::awaitable<int> {
           asio::steady_timer timer{co_await asio::this_coro::executor, 1h};
           started->set_value();
           co_await timer.async_wait(asio::use_awaitable);
           co_return 1;
         };
         (void)co_await with_timeout(slow(std::move(started)), 10s);
       }},
      {"a void wait raced against a time-out",
       [](std::shared_ptr<std::promise<void>> started) -> asio::awaitable<void> {
         auto slow = [](std::shared_ptr<std::promise<void>> started) -> asio::awaitable<void> {
           Channel channel{co_await asio::this_coro::executor, 1};
           started->set_value();
           (void)co_await channel.async_receive(asio::use_awaitable);
         };
         (void)co_await with_timeout(slow(std::move(started)), 10s);
       }},
  };
  for (const auto& [name, wait] : waits) {
    SCOPED_TRACE(name);
    const log::Capture capture;
    auto started = std::make_shared<std::promise<void>>();
    auto handle = spawn(name, [wait, started]() { return wait(started); });
    started->get_future().wait();
    handle.abort();
    ASSERT_TRUE(block_on(with_timeout(handle.ended(), 1min)));
    EXPECT_TRUE(capture.named("task_failed").empty());
    const auto stopped = capture.named("task_stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].field("task"), name);

    // Awaited through run_abortable, the same abort reads as stopped.
    const AbortHandle abortable = AbortHandle::unstarted();
    auto again = std::make_shared<std::promise<void>>();
    auto waited = [](Wait wait, std::shared_ptr<std::promise<void>> started) -> asio::awaitable<int> {
      co_await wait(std::move(started));
      co_return 0;
    };
    auto ending = asio::co_spawn(io(), run_abortable(abortable, waited(wait, again)), asio::use_future);
    again->get_future().wait();
    abortable.abort();
    ASSERT_EQ(ending.wait_for(1min), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<TaskStopped>(ending.get()));
  }
  // A fault is still one.
  const log::Capture capture;
  auto handle = spawn("broken", []() -> asio::awaitable<void> {
    throw boost::system::system_error(asio::experimental::error::channel_closed);
    co_return;
  });
  ASSERT_TRUE(block_on(with_timeout(handle.ended(), 1min)));
  const auto failed = capture.named("task_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("task"), "broken");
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

TEST(Runtime, WorkStartedOnAnIoThreadStaysOnIt) {
  // The thread a task runs on, after each kind of wait that resumes it: a timer, blocking work, a task it
  // spawned (and that task's own thread), and a strand of `io()` made there.
  struct Seen {
    std::thread::id first, after_timer, after_blocking, spawned, after_spawned, on_new_strand;
  };
  auto seen = block_on([]() -> asio::awaitable<Seen> {
    Seen s;
    s.first = std::this_thread::get_id();
    co_await sleep_for(0ms);
    s.after_timer = std::this_thread::get_id();
    co_await blocking([] {});
    s.after_blocking = std::this_thread::get_id();
    auto spawned = std::make_shared<std::thread::id>();
    auto handle = spawn("child", [spawned]() -> asio::awaitable<void> {
      *spawned = std::this_thread::get_id();
      co_return;
    });
    co_await handle.ended();
    s.spawned = *spawned;
    s.after_spawned = std::this_thread::get_id();
    auto strand = asio::make_strand(io());
    co_await asio::co_spawn(
        strand, []() -> asio::awaitable<void> { co_return; }, asio::use_awaitable);
    s.on_new_strand = std::this_thread::get_id();
    co_return s;
  }());
  EXPECT_NE(seen.first, std::this_thread::get_id());
  for (auto later : {seen.after_timer, seen.after_blocking, seen.spawned, seen.after_spawned, seen.on_new_strand}) {
    EXPECT_EQ(later, seen.first);
  }
}

TEST(Runtime, WorkStartedFromOutsideSpreadsOverTheIoThreads) {
  // Several io threads, each with a context of its own: requests from outside land on them in turn.
  std::set<std::thread::id> threads;
  std::set<const asio::io_context*> contexts;
  for (int i = 0; i < 8; ++i) {
    threads.insert(block_on([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }()));
    contexts.insert(&next_io());
  }
  EXPECT_GE(threads.size(), 2u);
  EXPECT_GE(contexts.size(), 2u);
  // A strand of a context is mapped back to that context; a foreign executor to one of the runtime's.
  auto& one = next_io();
  EXPECT_EQ(&io_for(asio::make_strand(one)), &one);
  asio::io_context foreign;
  EXPECT_TRUE(contexts.contains(&io_for(foreign.get_executor())));
}

TEST(Runtime, BlockOnAnswersTheResultOrRethrows) {
  EXPECT_EQ(*block_on([]() -> asio::awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(5); }()), 5);
  std::atomic<bool> ran{false};
  block_on([&ran]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  }());
  EXPECT_TRUE(ran);
  EXPECT_THROW(block_on([]() -> asio::awaitable<int> {
                 throw std::runtime_error("broken");
                 co_return 1;
               }()),
               std::runtime_error);
  EXPECT_THROW(block_on([]() -> asio::awaitable<void> {
                 throw std::logic_error("broken");
                 co_return;
               }()),
               std::logic_error);
  // An operation whose completion is dropped never ends: the wait ends with a broken promise, not a hang.
  auto dropped = []() -> asio::awaitable<int> {
    auto token = asio::use_awaitable;  // named: see the g++ 12 note in runtime.hpp
    co_await asio::async_initiate<decltype(token), void()>([](auto) {}, token);
    co_return 1;
  };
  EXPECT_THROW(block_on(dropped()), std::future_error);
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
  EXPECT_FALSE(block_on(with_timeout(handle.ended(), 20ms))) << "ended while its job still ran";
  EXPECT_FALSE(handle.finished()) << "ended while its job still ran";
  release->set_value();
  EXPECT_TRUE(block_on(with_timeout(handle.ended(), 10s)));
  EXPECT_TRUE(handle.finished());
  EXPECT_TRUE(finished_job->load());

  // Aborts that land at every point of a loop of short jobs, including before a job's first step.
  for (int round = 0; round < 200; ++round) {
    auto busy = spawn("busy", []() -> asio::awaitable<void> {
      for (;;) (void)co_await blocking([] { return 1; });
    });
    if (round % 2 == 0) block_on(sleep_for(std::chrono::microseconds(round)));
    busy.abort();
    ASSERT_TRUE(block_on(with_timeout(busy.ended(), 10s)));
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

TEST(Runtime, NotifyWhileTheWaitStartsIsNotLost) {
  // The waiter runs on a runtime thread while this one notifies at once: some of the rounds land while
  // the wait is being set up, which must end it rather than leave it for its whole limit.
  for (int round = 0; round < 50'000; ++round) {
    Notify notify;
    auto woken = asio::co_spawn(io(), notify.wait_for(1h), asio::use_future);
    notify.notify();
    ASSERT_EQ(woken.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(woken.get());
  }
}

}  // namespace
}  // namespace quorvia::runtime

namespace quorvia::runtime {
namespace {

// Each step: how long after the last piece of work the next came, and the window afterwards.
TEST(PollWindow, GrowsWhileWorkComesSoonAndShrinksToNothingWhenItComesLate) {
  struct Step {
    std::chrono::microseconds waited;
    std::chrono::microseconds window;
  };
  const std::vector<Step> steps = {
      {5000us, 0us},                                                 // seldom work: never looks
      {10us, 25us},   {300us, 50us}, {400us, 100us}, {90us, 200us},  // soon: doubles
      {150us, 400us}, {20us, 400us},                                 // up to the longest window
      {401us, 200us}, {1s, 100us},   {2ms, 50us},    {2ms, 25us},    // late: halves
      {2ms, 0us},     {2ms, 0us},                                    // and ends at nothing
  };
  PollWindow window;
  EXPECT_EQ(window.current(), 0us);
  for (const auto& step : steps) {
    window.woke_after(step.waited);
    EXPECT_EQ(window.current(), step.window) << "after a wait of " << step.waited.count() << " us";
  }
}

TEST(RuntimeDeathTest, ShutdownJoinsEveryIoThreadAndEndsItsWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Run in a fresh process: the runtime does not start again once it is shut down.
  EXPECT_EXIT(
      {
        std::vector<AbortHandle> loops;
        for (int i = 0; i < 8; ++i) {
          loops.push_back(spawn("loop", []() -> asio::awaitable<void> {
            for (;;) co_await sleep_for(1h);
          }));
        }
        (void)block_on([]() -> asio::awaitable<int> { co_return 1; }());
        shutdown_shared();
        const auto tasks = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                         std::filesystem::directory_iterator());
        std::_Exit(tasks == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeDeathTest, ShutdownEndsEveryTaskWhileWhatItHoldsLivesAndStartsNoneAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Each task waits on a timer of another loop than its own, and counts when its frame goes.
        std::atomic<int> ended{0};
        struct Count {
          std::atomic<int>& n;
          ~Count() { n.fetch_add(1); }
        };
        constexpr int kTasks = 8;
        std::atomic<int> waiting{0};
        for (int i = 0; i < kTasks; ++i) {
          auto& other = next_io();
          (void)spawn_on(next_io(), "wait", [&ended, &waiting, &other]() -> asio::awaitable<void> {
            Count count{ended};
            asio::steady_timer timer(other, 1h);
            waiting.fetch_add(1);
            co_await timer.async_wait(asio::use_awaitable);
          });
        }
        while (waiting.load() < kTasks) std::this_thread::yield();
        shutdown_shared();
        const bool refused = spawn("late", []() -> asio::awaitable<void> { co_return; }).finished();
        std::_Exit(ended.load() == kTasks && refused ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvia::runtime
