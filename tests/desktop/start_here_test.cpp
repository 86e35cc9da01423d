// The executor that lets the main thread start a request itself.
#include "desktop/start_here.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "backend/common/runtime.hpp"

namespace quorvia::desktop {
namespace {

using Here = StartHere<asio::io_context::executor_type>;

// Filled in by the coroutine and read by the test, which compares the two thread ids with its own.
struct Seen {
  std::thread::id started, resumed;
  bool done = false;
};

// Records where it starts, waits `wait` on a timer (none when zero) and records where it goes on.
asio::awaitable<void> steps(Seen* seen, std::promise<void>* ended, std::chrono::milliseconds wait) {
  seen->started = std::this_thread::get_id();
  if (wait.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
  seen->resumed = std::this_thread::get_id();
  seen->done = true;
  // Comes last, so a test that has waited on the future sees the fields written above.
  ended->set_value();
}

TEST(StartHere, ACoroutineRunsOnTheCallerUntilItsFirstWaitThenOnTheIoContext) {
  struct Case {
    const char* name;
    bool scoped;
    std::chrono::milliseconds wait;
    bool started_here, resumed_here;
  };
  const Case kCases[] = {
      {"never waits, in the scope", true, std::chrono::milliseconds(0), true, true},
      {"waits, in the scope", true, std::chrono::milliseconds(20), true, false},
      {"never waits, outside the scope", false, std::chrono::milliseconds(0), false, false},
  };
  const auto me = std::this_thread::get_id();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    std::promise<void> ended;
    {
      // The optional opens the scope only for the cases that ask for it, and the surrounding block
      // closes it before the test goes on to wait.
      std::optional<Here::Scope> scope;
      if (c.scoped) scope.emplace();
      // An awaitable runs on any_io_executor by default, so the custom executor is wrapped in one.
      asio::co_spawn(asio::any_io_executor(Here(runtime::io().get_executor())), steps(&seen, &ended, c.wait),
                     asio::detached);
      EXPECT_EQ(seen.done, c.started_here && c.resumed_here) << "done before co_spawn returned";
    }
    EXPECT_FALSE(starting_here());
    // The detached coroutine holds pointers to this iteration's locals, so the loop must not move
    // on until it has ended.
    ended.get_future().wait();
    EXPECT_EQ(seen.started == me, c.started_here);
    EXPECT_EQ(seen.resumed == me, c.resumed_here);
  }
}

TEST(StartHere, WorkPostedInTheScopeGoesToTheIoContext) {
  // The scope stays open through the blocking get below, so a post run inline would report this
  // thread's id and fail. Inside the scope only a coroutine's start may run on the caller; posted
  // work still has to go to the io context.
  const Here::Scope scope;
  std::promise<std::thread::id> ran;
  asio::post(Here(runtime::io().get_executor()), [&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace quorvia::desktop
