#pragma once
// A lock for coroutines: one holder at a time, the others wait without blocking a thread. Waiters are let
// in first come, first served. Thread-safe; waiting honours cancellation (the waiter gives up its turn).
//
//   auto held = co_await lock.hold();   // released when `held` goes out of scope, also on an exception
#include <memory>
#include <utility>

#include "backend/common/async.hpp"

namespace quorvia::runtime {

class AsyncLock {
 public:
  // Releases the lock it holds when destroyed; a moved-from guard holds nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    AsyncLock* lock_ = nullptr;
  };

  AsyncLock();
  ~AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits until no one holds the lock, then holds it. The lock must outlive the guard.
  [[nodiscard]] asio::awaitable<Guard> hold();

 private:
  void release();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvia::runtime
