#pragma once
// The probe host's hand-overs between tasks: unbounded queues with one asynchronous receiver (a
// connection's outgoing WebSocket messages, the messages read from the extension) and one-shot values (the
// answer a request waits for). Putting never blocks; any thread may put.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "backend/common/async.hpp"

namespace quorvia::host {

template <typename T>
class AsyncQueue {
 public:
  // Queues `item`; false (and the item is dropped) once the queue was closed or its receiver gave up.
  bool put(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || abandoned_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify();
    return true;
  }
  // No more items are taken; the receiver still gets those queued before.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify();
  }
  // The receiver is gone: what is queued and what comes later is dropped.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    items_.clear();
  }
  // The next item in queue order; nothing once the queue is closed and empty. One receiver at a time.
  asio::awaitable<std::optional<T>> next() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          std::optional<T> item(std::move(items_.front()));
          items_.pop_front();
          co_return item;
        }
        if (closed_) co_return std::nullopt;
      }
      (void)co_await ready_.wait_for(std::chrono::hours(24));
    }
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  bool abandoned_ = false;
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
