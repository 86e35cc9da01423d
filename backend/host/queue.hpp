#pragma once
// The probe host's hand-overs between tasks: bounded queues with one asynchronous receiver (a
// connection's outgoing WebSocket messages, the messages read from the extension) and one-shot values (the
// answer a request waits for). `put` never blocks; any thread may put.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "backend/common/async.hpp"

namespace quorvia::host {

// A queue holds items worth at most `limit` units: an item is worth its `queued_size()` when it has one,
// else 1. An item that does not fit is refused, unless the queue is empty, so that any one item passes.
template <typename T>
class AsyncQueue {
 public:
  // Called once, on the thread of the `put` that found the queue full, after the queue gave up.
  using OnOverflow = std::function<void()>;

  explicit AsyncQueue(std::size_t limit = std::numeric_limits<std::size_t>::max()) : limit_(limit) {}

  // Queues `item`; false (and the item is dropped) once the queue was closed or its receiver gave up, and
  // when it does not fit. With an overflow handler, a queue that is found full gives up for good: what it
  // holds is dropped and the handler runs.
  bool put(T item) {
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
        queued_ += size;
        items_.push_back(std::move(item));
      }
    }
    if (overflowed) {
      overflowed();
      return false;
    }
    ready_.notify();
    return true;
  }
  // Waits on this thread until `item` fits, then queues it; false when the queue was closed or its
  // receiver gave up first. For a producer on a thread of its own.
  bool put_waiting(T item) {
    {
      std::unique_lock lock(mutex_);
      const std::size_t size = size_of(item);
      room_.wait(lock, [&] { return closed_ || abandoned_ || fits(size); });
      if (closed_ || abandoned_) return false;
      queued_ += size;
      items_.push_back(std::move(item));
    }
    ready_.notify();
    return true;
  }
  // Sets what happens when a `put` finds the queue full (see `put`).
  void on_overflow(OnOverflow handler) {
    std::lock_guard lock(mutex_);
    on_overflow_ = std::move(handler);
  }
  // No more items are taken; the receiver still gets those queued before.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify();
    room_.notify_all();
  }
  // The receiver is gone: what is queued and what comes later is dropped.
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandon_locked();
    }
    room_.notify_all();
  }
  // The next item in queue order; nothing once the queue is closed and empty. One receiver at a time.
  asio::awaitable<std::optional<T>> next() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          std::optional<T> item(std::move(items_.front()));
          items_.pop_front();
          queued_ -= size_of(*item);
          room_.notify_all();
          co_return item;
        }
        if (closed_) co_return std::nullopt;
      }
      (void)co_await ready_.wait_for(std::chrono::hours(24));
    }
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
  void abandon_locked() {
    abandoned_ = true;
    items_.clear();
    queued_ = 0;
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<T> items_;
  std::size_t queued_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
  OnOverflow on_overflow_;
  runtime::Notify ready_;
};

// A one-shot hand-over of one value: the first `complete` wins, later ones do nothing.
template <typename T>
class OneShot {
 public:
  void complete(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    ready_.notify();
  }
  // Waits at most `limit` for the value; true when woken before that.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) { return ready_.wait_for(limit); }
  // The value, when it came.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  runtime::Notify ready_;
};

// One WebSocket message for a connection: a text, or a close frame with this code (none: no code).
struct Outgoing {
  std::string text;
  bool is_close = false;
  std::optional<std::uint16_t> close_code;
  [[nodiscard]] static Outgoing close_with(std::optional<std::uint16_t> code) { return {{}, true, code}; }
  // What it holds in memory while queued, about: its text and the bookkeeping around it.
  [[nodiscard]] std::size_t queued_size() const { return text.size() + 64; }
};
using OutQueue = AsyncQueue<Outgoing>;

// A sending end of a connection's queue; each copy is another end. The queue closes once every end is
// gone, so that its writer ends the connection.
class OutSender {
 public:
  OutSender() = default;
  [[nodiscard]] static OutSender sending_end(std::shared_ptr<OutQueue> queue) {
    OutSender end;
    end.end_ = std::make_shared<End>(std::move(queue));
    return end;
  }
  bool put(Outgoing message) const { return end_ && end_->queue->put(std::move(message)); }
  bool put_text(std::string text) const { return put(Outgoing{std::move(text), false, std::nullopt}); }
  [[nodiscard]] explicit operator bool() const { return end_ != nullptr; }

 private:
  // Shared by every copy; the last one to go closes the queue.
  struct End {
    explicit End(std::shared_ptr<OutQueue> q) : queue(std::move(q)) {}
    ~End() { queue->close(); }
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    std::shared_ptr<OutQueue> queue;
  };
  std::shared_ptr<End> end_;
};

}  // namespace quorvia::host
