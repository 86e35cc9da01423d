#pragma once
// The probe host's hand-overs between tasks: a connection's outgoing WebSocket messages (a runtime queue
// whose sending ends close it) and one-shot values (the answer a request waits for).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "backend/common/async.hpp"
#include "backend/common/queue.hpp"

namespace quorvia::host {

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
using OutQueue = runtime::Queue<Outgoing>;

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
  bool put(Outgoing message) const { return end_ && end_->queue->send(std::move(message)); }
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
