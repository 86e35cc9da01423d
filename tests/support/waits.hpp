#pragma once
// Waiting, without sleeping, for what other threads do: a record that callbacks add to under a lock and
// the test waits on.
//
//   testing::Notes notes;
//   deps.called = [&](...) { notes.note([&] { seen.push_back(tool); }); };
//   ASSERT_TRUE(notes.wait_until([&] { return seen.size() == 2; }));   // `seen` read under the lock
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvia::testing {

inline constexpr std::chrono::seconds kWaitLimit{10};

class Notes {
 public:
  // Runs `f` under the lock, then wakes the waiters.
  template <typename F>
  void note(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }
  // Waits until `pred` holds (checked under the lock after each note) or `limit` passes.
  template <typename P>
  bool wait_until(P pred, std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, pred);
  }
  [[nodiscard]] std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace quorvia::testing
