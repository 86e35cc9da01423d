#pragma once
// What a header needs to declare the coroutines and tasks of the shared runtime: the awaitable type, the
// runtime's clock, the handle of a spawned task and the wake-up signal of a background loop. Source files
// that start, race, time or block on coroutines include runtime.hpp, which also says how they are used.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>

namespace boost::asio {
class io_context;
}

namespace quorvia {
namespace asio = boost::asio;
}

namespace quorvia::runtime {

namespace detail {
struct TaskAccess;
}

using Clock = std::chrono::steady_clock;

// Aborts a spawned task: terminal cancellation, delivered on the task's own strand. Copyable; aborting a
// finished task does nothing.
class AbortHandle {
 public:
  struct Control;  // the task's strand, cancellation signal and end (runtime.cpp)
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  // A handle whose task is not started yet (`run_abortable` starts one on it); it can be stored, and
  // aborted, before the task runs.
  [[nodiscard]] static AbortHandle unstarted();
  // The same, for a task that is to run on `context` (one of the runtime's).
  [[nodiscard]] static AbortHandle unstarted(asio::io_context& context);
  void abort() const;
  [[nodiscard]] bool finished() const;
  // Completes once the task has ended: at once for a finished task or an empty handle, never for a handle
  // whose task was not started. Cancelling the wait leaves the task running.
  [[nodiscard]] asio::awaitable<void> ended() const;

 private:
  friend struct detail::TaskAccess;
  std::shared_ptr<Control> control_;
};

// A wake-up signal for a background loop. `notify` wakes the current waiter, or, when nobody waits, the
// next call to `wait_for` returns at once. Thread-safe.
class Notify {
 public:
  Notify() = default;
  void notify();
  // Returns true when woken, false when `limit` passed.
  asio::awaitable<bool> wait_for(Clock::duration limit);

 private:
  struct Waiter;
  std::mutex mutex_;
  bool pending_ = false;
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace quorvia::runtime
