#pragma once
// A bounded queue from many senders to one receiver, on the runtime: sending never waits (a producer on a
// thread of its own may wait for room with `send_waiting`), and the receiver waits without holding a
// thread, honouring cancellation. Either side can end it: `close` (no more sends; the receiver still gets
// what was queued) or `abandon` (the receiver is gone; what is queued is dropped and every later send is
// refused).
//
// A queue holds items worth at most `limit` units: an item is worth its `queued_size()` when it has one,
// else 1. An item that does not fit is refused, unless the queue is empty, so that any one item passes.
// With an overflow handler a queue found full gives up instead: it is abandoned and the handler runs.
//
// The receiver may report items as done (`done`) once it has handled them; `wait_drained` then tells a
// caller when everything sent before its call has been handled.
//
//   auto queue = std::make_shared<runtime::Queue<std::string>>(1000);
//   (void)queue->send("hello");                        // any thread; false when refused
//   while (auto text = co_await queue->receive()) ...  // the receiving task, until closed and empty
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "backend/common/async.hpp"

namespace quorvia::runtime {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Every member may be called from any thread; `receive` and `try_receive` by one receiver at a time.
template <typename T>
class Queue {
 public:
  // Called once, on the thread of the send that found the queue full, after the queue gave up.
  using OnOverflow = std::function<void()>;

  explicit Queue(std::size_t limit = kUnbounded) : limit_(limit) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues `item` without waiting. False, and the item is dropped, once the queue was closed or abandoned,
  // and when the item does not fit (see above).
  bool send(T item) {
    OnOverflow overflowed;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || abandoned_) return false;
      const std::size_t size = size_of(item);
      if (!fits(size)) {
        if (!on_overflow_) return false;
        abandon_locked();
        overflowed = std::move(on_overflow_);
      } else {
        push_locked(std::move(item), size);
      }
    }
    if (overflowed) {
      changed_.notify_all();
      overflowed();
      return false;
    }
    ready_.notify();
    return true;
  }

  // Waits on the calling thread until `item` fits, then queues it; false when the queue was closed or
  // abandoned first. For a producer on a thread of its own, never for a task.
  bool send_waiting(T item) {
    {
      std::unique_lock lock(mutex_);
      const std::size_t size = size_of(item);
      changed_.wait(lock, [&] { return closed_ || abandoned_ || fits(size); });
      if (closed_ || abandoned_) return false;
      push_locked(std::move(item), size);
    }
    ready_.notify();
    return true;
  }

  // Makes a full queue give up rather than refuse (see above).
  void on_overflow(OnOverflow handler) {
    std::lock_guard lock(mutex_);
    on_overflow_ = std::move(handler);
  }

  // No more sends; the receiver still gets what was queued before.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify();
    changed_.notify_all();
  }

  // The receiver is gone: what is queued, and whatever is sent later, is dropped.
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandon_locked();
    }
    ready_.notify();
    changed_.notify_all();
  }

  // The next item in queue order; nothing once the queue is closed and empty, or abandoned. Cancelling the
  // wait throws `operation_aborted` and takes no item.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive()) co_return item;
      {
        std::lock_guard lock(mutex_);
        // An item sent since the look above is found by the next one: its notify is kept for the wait.
        if (items_.empty() && (closed_ || abandoned_)) co_return std::nullopt;
      }
      (void)co_await ready_.wait_for(std::chrono::hours(24));
    }
  }

  // The next item when one is waiting; never waits.
  std::optional<T> try_receive() {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      item = pop_locked();
    }
    changed_.notify_all();
    return item;
  }

  // The receiver has handled `count` more of the items it received.
  void done(std::size_t count) {
    {
      std::lock_guard lock(mutex_);
      done_ += count;
    }
    changed_.notify_all();
  }

  // Waits on the calling thread until every item sent before the call has been received and reported
  // done, at most until `deadline`. False on the deadline, and at once when the queue is abandoned.
  bool wait_drained(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const std::size_t target = sent_;
    const bool ended = changed_.wait_until(lock, deadline, [&] { return abandoned_ || done_ >= target; });
    return ended && !abandoned_;
  }

 private:
  static std::size_t size_of(const T& item) {
    if constexpr (requires { item.queued_size(); }) {
      return item.queued_size();
    } else {
      return 1;
    }
  }
  bool fits(std::size_t size) const { return items_.empty() || (size <= limit_ && queued_ <= limit_ - size); }
  void push_locked(T item, std::size_t size) {
    queued_ += size;
    ++sent_;
    items_.push_back(std::move(item));
  }
  std::optional<T> pop_locked() {
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    queued_ -= size_of(*item);
    return item;
  }
  void abandon_locked() {
    abandoned_ = true;
    items_.clear();
    queued_ = 0;
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;  // room made, items done, or the queue closed or abandoned
  std::deque<T> items_;
  std::size_t queued_ = 0;
  std::size_t sent_ = 0;  // items ever queued
  std::size_t done_ = 0;  // of those, reported done
  bool closed_ = false;
  bool abandoned_ = false;
  OnOverflow on_overflow_;
  Notify ready_;  // wakes the receiver
};

}  // namespace quorvia::runtime
