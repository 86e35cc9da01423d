#include "backend/common/memory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvia::memory {
namespace {

using Clock = std::chrono::steady_clock;

// When each action of a watch ran.
class Actions {
 public:
  // Notifies under the lock, so that the waiter cannot return and destroy this object before it is done.
  void ran() {
    std::lock_guard lock(mutex_);
    times_.push_back(Clock::now());
    changed_.notify_all();
  }
  // Waits until `n` actions have run and answers when the last of them did.
  Clock::time_point wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return times_.size() >= n; });
    return times_[n - 1];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return times_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> times_;
};

constexpr std::chrono::milliseconds kDelay{5};

TEST(IdleWatch, ActsOnceEachIdleStretchAtLeastTheDelayAfterTheLastPieceEnded) {
  Actions actions;
  IdleWatch watch(kDelay, [&] { actions.ran(); });

  watch.begin();
  watch.begin();
  watch.end();  // one piece still in progress: nothing is armed
  const auto last_end = Clock::now();
  watch.end();
  EXPECT_GE(actions.wait_for(1) - last_end, kDelay);

  // A new stretch of work is followed by an action of its own.
  watch.begin();
  const auto second_end = Clock::now();
  watch.end();
  EXPECT_GE(actions.wait_for(2) - second_end, kDelay);
  EXPECT_EQ(actions.count(), 2u);
}

TEST(IdleWatch, PiecesOnManyThreadsEndInOneActionOnceAllHaveEnded) {
  Actions actions;
  IdleWatch watch(kDelay, [&] { actions.ran(); });
  watch.begin();  // held across the others, which arm nothing while it lasts
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        watch.begin();
        watch.end();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(actions.count(), 0u);
  const auto last_end = Clock::now();
  watch.end();
  EXPECT_GE(actions.wait_for(1) - last_end, kDelay);
}

}  // namespace
}  // namespace quorvia::memory
