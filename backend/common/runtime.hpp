#pragma once
// The asynchronous runtime: a small pool of io threads, each running an io_context of its own, a separate
// thread pool for blocking work (SQLite, file assembly) and one for the blocking work of tool calls. Work started on an
// io thread stays on that thread's context unless it is handed elsewhere, so its handlers never wake another thread.
// After each piece of work an io thread keeps looking for more for a short window that adapts to how soon
// its work comes (`PollWindow`), yielding its CPU meanwhile, so that a quick reply finds it running.
// Every module follows the same pattern:
//
//   - An asynchronous operation is a coroutine `asio::awaitable<T>`; parameters are taken by value,
//     because a reference dangles once the caller moves on.
//   - A task that must outlive its caller is started with `runtime::spawn`, which gives it its own strand
//     and cancellation signal; keep the `AbortHandle` where the task can be stopped from (e.g. State).
//   - A time-out races the operation against a timer with `runtime::with_timeout`; the loser is cancelled,
//     so the raced operation must honour cancellation (the HTTP client does).
//   - Blocking work goes to `runtime::blocking`; the caller resumes on its own executor.
//   - g++ 12 destroys a temporary completion-token object passed to `async_initiate` inside a `co_await`
//     expression twice: name such objects first and pass them as lvalues.
//   - A background loop waits on a timer or a `Notify`, checks the cancellation state on each pass and
//     keeps its first failure instead of retrying in a tight loop.
//
// Example, a loop that runs every 30 s or when woken, until aborted:
//
//   runtime::AbortHandle h = runtime::spawn("outbox", [state, kick]() -> asio::awaitable<void> {
//     for (;;) {
//       auto pushed = co_await runtime::blocking([state] { return push_once(*state); });
//       if (!pushed) log::event(log::Level::warn, kModule, "outbox_push_failed", {{"error", pushed.error().detail}});
//       co_await kick->wait_for(std::chrono::seconds(30));   // returns early when kicked; throws when aborted
//     }
//   });
//   h.abort();   // terminal cancellation, delivered on the task's strand
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "backend/common/async.hpp"

namespace quorvia::runtime {

// The process-wide runtime, started on first use and stopped by `shutdown_shared` (or at exit).
// `io()` is the calling io thread's own context; on any other thread it is the next context in turn, so
// that work started from outside spreads over the io threads.
[[nodiscard]] asio::io_context& io();
// The next context in turn, from any thread: for work that should not crowd the caller's thread (a new
// connection of a server).
[[nodiscard]] asio::io_context& next_io();
// The runtime's context that runs `executor` (a strand of it included); `io()` when it is none of them.
[[nodiscard]] asio::io_context& io_for(const asio::any_io_executor& executor);
// The context that chat turns and the browser links they drive share, so that a turn's rounds, its model
// calls and its link's reads and writes run on one thread and never wait for another to wake.
[[nodiscard]] asio::io_context& home_io();
[[nodiscard]] asio::thread_pool& blocking_pool();
// The pool that tool calls do their blocking work on (folder reads, SQLite tools, programs), apart from the
// blocking pool: however many tool calls run and however long they take, the database work of the rest of
// the program never waits behind them.
[[nodiscard]] asio::thread_pool& tool_pool();
// Ends the runtime, in the one order that every object of the program relies on: no task starts any more;
// every running task is aborted and the loops run on until each has ended (a few seconds at most), so that
// its frame goes while everything it touches lives; the io threads and the blocking pool stop and are
// joined; whatever is still queued on any loop is destroyed, on every loop before any loop's timers and
// sockets go; the loops themselves go last, at exit. So no object that holds a timer, socket, strand or
// channel outlives the loop it was made on, and a frame keeps alive, by shared ownership, what its
// destructors touch. A main calls it once its own objects have stopped, before static objects go.
// Idempotent.
void shutdown_shared();

// Whether an error is how a stop surfaces in the operation it reaches: a timer or socket reads "operation
// aborted", a wait on a channel reads "channel cancelled". Either is the work being stopped, not a fault.
[[nodiscard]] bool is_stop(const boost::system::error_code& code);
// The same for an exception: a `boost::system::system_error` carrying such a code.
[[nodiscard]] bool is_stop(const std::exception& e);

// Starts the coroutine detached on its own strand. An exception that escapes the task is logged as
// `task_failed` with the task's name; a stop (an abort, a cancelled wait or channel) only as a debug
// `task_stopped`.
AbortHandle spawn_task(std::string name, asio::awaitable<void> task);
// The same on a given context of the runtime.
AbortHandle spawn_task(asio::io_context& context, std::string name, asio::awaitable<void> task);
// `make` is moved into the task's frame, so a coroutine lambda's captures live as long as the task.
template <typename F>
AbortHandle spawn_on(asio::io_context& context, std::string name, F make) {
  return spawn_task(context, std::move(name), [](F f) -> asio::awaitable<void> { co_await f(); }(std::move(make)));
}
template <typename F>
AbortHandle spawn(std::string name, F make) {
  return spawn_on(io(), std::move(name), std::move(make));
}

// How a task awaited through `run_abortable` ended when it gave no result.
struct TaskStopped {};  // aborted
struct TaskFailed {
  std::string what;  // the escaped exception's text
};
template <typename T>
using TaskEnd = std::variant<T, TaskStopped, TaskFailed>;

namespace detail {
using Ending = std::variant<std::monostate, TaskStopped, TaskFailed>;
asio::awaitable<Ending> run_abortable_task(AbortHandle handle, asio::awaitable<void> task);
}  // namespace detail

// Runs `op` as a task on the handle's own strand (`handle` from `AbortHandle::unstarted`, used once) and
// waits for its end, after which the handle reads finished. Answers the result; TaskStopped when the task
// was aborted, also when `op` returned after the abort reached it (an operation may turn the abort into an
// error value of its own); TaskFailed when an exception escaped it. The task is not the wait: cancelling
// the waiter leaves the task running, so abort it through the handle as well (the caller's guard does).
template <typename T>
asio::awaitable<TaskEnd<T>> run_abortable(AbortHandle handle, asio::awaitable<T> op) {
  // The result travels beside the type-erased task; it is read only after the task has ended.
  auto result = std::make_shared<std::optional<T>>();
  auto task = [](asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
    out->emplace(co_await std::move(op));
  }(std::move(op), result);
  auto ending = co_await detail::run_abortable_task(std::move(handle), std::move(task));
  if (auto* failed = std::get_if<TaskFailed>(&ending)) co_return TaskEnd<T>(std::move(*failed));
  if (std::holds_alternative<TaskStopped>(ending)) co_return TaskEnd<T>(TaskStopped{});
  co_return TaskEnd<T>(std::in_place_index<0>, std::move(**result));
}

namespace detail {
// What `block_on` hands from the runtime thread to the waiting one, kept in the waiter's frame. The waiter
// sleeps on a condition variable at once: an atomic's wait spins and yields the CPU several times first,
// which costs the waiting thread more than it saves, since an answer takes longer than the spin.
template <typename T>
struct Handoff {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  // Wakes the waiter under the lock: the waiter cannot see `done` before the lock is released, and nothing
  // here is touched after that, so the waiter may return and end this object at once.
  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return done; });
  }
};

// The sending end of a `block_on` hand-off, held by the coroutine that runs the operation; its last touch
// of the hand-off is the wake-up. Destroyed before it has handed anything over (the runtime stopped, or the
// operation's completion was dropped, before the operation ended), it ends the wait with a broken promise,
// as a future would.
template <typename T>
class HandoffEnd {
 public:
  explicit HandoffEnd(Handoff<T>& handoff) : handoff_(&handoff) {}
  HandoffEnd(HandoffEnd&& other) noexcept : handoff_(std::exchange(other.handoff_, nullptr)) {}
  HandoffEnd& operator=(HandoffEnd&&) = delete;
  ~HandoffEnd() {
    if (handoff_) finish(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
  }
  template <typename U>
  void succeed(U&& value) {
    if (!handoff_) return;
    handoff_->value.emplace(std::forward<U>(value));
    finish(nullptr);
  }
  void fail(std::exception_ptr error) {
    if (handoff_) finish(std::move(error));
  }

 private:
  void finish(std::exception_ptr error) {
    auto* handoff = std::exchange(handoff_, nullptr);
    handoff->error = std::move(error);
    handoff->finish();
  }
  Handoff<T>* handoff_;
};

// Runs `op` and hands its outcome over the moment it has one, rather than in co_spawn's completion handler,
// so that the waiter is woken before co_spawn's closing work. For an operation that never waited, co_spawn
// posts once more before it ends; the dispatch at the end, run at once on the executor this coroutine is
// on, counts as a wait, so that co_spawn skips that post.
template <typename T>
asio::awaitable<void> run_handing_over(asio::awaitable<T> op, HandoffEnd<T> end) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      end.succeed(std::monostate{});
    } else {
      end.succeed(co_await std::move(op));
    }
  } catch (...) {
    end.fail(std::current_exception());
  }
  co_await asio::dispatch(asio::use_awaitable);
}
}  // namespace detail

// Runs `op` on one of the runtime's io threads and waits for its result on the calling thread, which must
// not be a runtime thread. An exception that escapes `op` is rethrown here.
template <typename T>
T block_on(asio::awaitable<T> op) {
  detail::Handoff<T> handoff;
  // A thread runs each io context alone, so the context's own executor runs op's handlers one at a time,
  // as a strand would, without a strand's queue and lock on each step. The calling thread hands over one
  // function; the coroutine is spawned by it on the io thread, which allocates its frames from the blocks
  // it recycles.
  auto& context = io();
  asio::post(context, [&context, op = std::move(op), end = detail::HandoffEnd<T>(handoff)]() mutable {
    asio::co_spawn(context, detail::run_handing_over(std::move(op), std::move(end)), asio::detached);
  });
  handoff.wait();
  if (handoff.error) std::rethrow_exception(handoff.error);
  if constexpr (!std::is_void_v<T>) return std::move(*handoff.value);
}

// Runs `op` on a strand of the caller's executor and resumes the caller with its result. A race of two
// operations (`a || b`) runs this way: the runtime has several io threads, and the side that ends first
// cancels the other, which must not be running on another thread at that moment.
template <typename T>
asio::awaitable<T> on_strand(asio::awaitable<T> op) {
  auto executor = co_await asio::this_coro::executor;
  // A task already runs on a strand of its own: the race stays there. A hop to another strand would also
  // hand an abort's cancellation to a posted handler that can outlive the operation it cancels.
  if (executor.template target<asio::strand<asio::io_context::executor_type>>() != nullptr)
    co_return co_await std::move(op);
  auto strand = asio::make_strand(executor);
  auto task = [&op]() -> asio::awaitable<T> { co_return co_await std::move(op); };
  co_return co_await asio::co_spawn(strand, task, asio::use_awaitable);
}

namespace detail {
// Throws the stop a cancellation from outside is: "operation aborted".
[[noreturn]] void throw_stopped();

template <typename T>
asio::awaitable<std::optional<T>> race_timer(asio::awaitable<T> op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer{co_await asio::this_coro::executor, limit};
  try {
    auto won = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (won.index() == 1) co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<0>(won)));
  } catch (const asio::multiple_exceptions&) {
    // Both lost. The timer fails only when it is cancelled, and only a cancellation from outside reaches
    // it while the operation still runs: the race ends as that stop, not as a fault.
  }
  throw_stopped();
}
}  // namespace detail

// Races `op` against a timer of `limit`. Nothing (or false for void) when the timer won; the operation was
// then cancelled. Cancelled from outside, it throws the stop ("operation aborted"), whatever `op` threw.
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, Clock::duration limit) {
  co_return co_await on_strand(detail::race_timer(std::move(op), limit));
}
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, Clock::duration limit);

// The completion token of a pool job: awaited by the caller, but deaf to the caller's cancellation (which
// would otherwise reach the job before its first step and end it outside any handler).
inline auto detached_from_caller() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

// Runs `f` on the blocking pool and resumes the caller on its own executor with f's result. The job is
// never cancelled: an abort of the caller takes effect once `f` has returned (its result is dropped), so
// the frame that `f` borrows from outlives it.
template <typename F>
auto blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // The pool task borrows `f` from this frame, which outlives it; the task object is named rather than a
  // temporary inside the co_await (see the g++ 12 note above).
  if constexpr (std::is_void_v<R>) {
    auto task = [&f]() -> asio::awaitable<void> {
      f();
      co_return;
    };
    co_await asio::co_spawn(blocking_pool(), task, detached_from_caller());
  } else {
    auto task = [&f]() -> asio::awaitable<std::optional<R>> { co_return std::optional<R>(f()); };
    auto result = co_await asio::co_spawn(blocking_pool(), task, detached_from_caller());
    co_return std::move(*result);
  }
}

// Sleeps for `d` on the current executor; honours cancellation.
asio::awaitable<void> sleep_for(Clock::duration d);

}  // namespace quorvia::runtime
