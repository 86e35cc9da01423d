#include "backend/common/runtime.hpp"

#include <openssl/ssl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/common/budget.hpp"
#include "backend/common/log.hpp"
#include "backend/common/memory.hpp"
#include "backend/common/poll_window.hpp"

namespace quorvia::runtime {

namespace detail {
struct RunningTasks;
}

bool is_stop(const boost::system::error_code& code) {
  return code == asio::error::operation_aborted || code == asio::experimental::error::channel_cancelled;
}

bool is_stop(const std::exception& e) {
  const auto* err = dynamic_cast<const boost::system::system_error*>(&e);
  return err != nullptr && is_stop(err->code());
}

struct AbortHandle::Control : std::enable_shared_from_this<AbortHandle::Control> {
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal stop;
  std::atomic<bool> done{false};
  // Never expires: cancelled when the task ends, which wakes every `ended` waiter. Used on the strand only.
  asio::steady_timer end;
  detail::RunningTasks* tasks = nullptr;  // the runtime's list of running tasks, while this one is on it
  explicit Control(asio::io_context& io) : strand(asio::make_strand(io)), end(strand, Clock::time_point::max()) {}
  ~Control();
  // Marks the task ended; called on the strand by the task's completion.
  void finish();
};

namespace detail {

// The tasks started by `spawn_task` and `run_abortable` that have not ended, so that the runtime can end
// them before it stops.
struct RunningTasks {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;                                             // the runtime is stopping: no task starts any more
  std::unordered_map<AbortHandle::Control*, std::string> running;  // by control, the task's name

  // Puts a task that is about to start on the list; false once the runtime is stopping, and the task then
  // reads finished without having run.
  bool enter(AbortHandle::Control& control, std::string_view name) {
    std::lock_guard lock(mutex);
    if (closed) {
      control.done.store(true);
      return false;
    }
    running.emplace(&control, name);
    control.tasks = this;
    return true;
  }
  // Takes the task off the list: it ended, or its frame was destroyed without ending.
  void leave(AbortHandle::Control& control) {
    std::lock_guard lock(mutex);
    if (control.tasks == nullptr) return;
    control.tasks = nullptr;
    running.erase(&control);
    if (running.empty()) changed.notify_all();
  }
  // Lets no task start any more, aborts every running one and, when `wait`, waits until each has ended or
  // `limit` has passed. Answers the names of those still running.
  std::vector<std::string> end_all(bool wait, Clock::duration limit) {
    std::vector<AbortHandle> handles;
    {
      std::lock_guard lock(mutex);
      closed = true;
      // A control on the list has not been destroyed: its destructor takes it off under this lock first.
      for (const auto& [control, name] : running) {
        if (auto held = control->weak_from_this().lock()) handles.emplace_back(std::move(held));
      }
    }
    for (const auto& handle : handles) handle.abort();
    handles.clear();
    std::unique_lock lock(mutex);
    if (wait) changed.wait_for(lock, limit, [this] { return running.empty(); });
    std::vector<std::string> left;
    for (const auto& [control, name] : running) left.push_back(name);
    return left;
  }
};

}  // namespace detail

AbortHandle::Control::~Control() {
  if (tasks != nullptr) tasks->leave(*this);
}

void AbortHandle::Control::finish() {
  done.store(true);
  end.cancel();
  if (tasks != nullptr) tasks->leave(*this);
}

namespace detail {
struct TaskAccess {
  static AbortHandle::Control& control(const AbortHandle& handle) { return *handle.control_; }
};
}  // namespace detail

namespace {

constexpr std::string_view kModule = "quorvia::runtime";

// The context the calling io thread runs; null on every other thread.
thread_local asio::io_context* t_context = nullptr;

// Runs the context until it is stopped, looking for more work for the poll window after each piece before
// it sleeps. While it looks, the thread yields its CPU to any other thread that is ready to run there.
void run_looking_before_sleep(asio::io_context& context) {
  PollWindow window;
  for (;;) {
    auto last_work = Clock::now();
    while (Clock::now() - last_work < window.current()) {
      if (context.poll() > 0) {
        last_work = Clock::now();
      } else if (context.stopped()) {
        return;
      } else {
        ::sched_yield();
      }
    }
    if (context.run_one() == 0) return;
    window.woke_after(Clock::now() - last_work);
  }
}

// An io_context whose queued work can be destroyed before the context itself, and the same of a thread
// pool: see `Shared::stop`.
struct Loop : asio::io_context {
  using execution_context::shutdown;
  using io_context::io_context;
};
struct Pool : asio::thread_pool {
  using execution_context::shutdown;
  using thread_pool::thread_pool;
};

// How long the runtime waits at the end for its aborted tasks to end.
constexpr Clock::duration kTaskGrace = std::chrono::seconds(5);

// One single-threaded io_context per io thread. A task, a connection or an HTTP client's transfers live on
// one of them, so a handler that work queues runs on the thread that queued it instead of waking another:
// a chat round that posts to strands, waits on sockets and resumes stays on one thread throughout.
struct Shared {
  detail::RunningTasks tasks;  // first: a control destroyed with the loops below takes itself off the list
  std::vector<std::unique_ptr<Loop>> contexts;
  Pool blocking{8};
  Pool tools{budget::kThreads};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> turn{0};
  std::once_flag stopped;

  Shared() {
    // The runtime's threads use OpenSSL (hashes, random numbers, TLS), which keeps per-thread state that it
    // frees when a thread ends, unless its exit handler has run already. Initialised first, its handler runs
    // after this object's destructor has joined the threads.
    OPENSSL_init_ssl(0, nullptr);
    memory::tune();  // before the runtime's threads allocate
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<Loop>(1));
      work.push_back(asio::make_work_guard(*contexts.back()));
    }
    for (auto& context : contexts) {
      threads.emplace_back([context = context.get()] {
        t_context = context;
        run_looking_before_sleep(*context);
      });
    }
  }
  ~Shared() {
    stop();
    // Work queued after the stop (by a static object's destructor) goes the same way before any loop does.
    if (t_context == nullptr) drop_queued();
  }
  asio::io_context& next() { return *contexts[turn.fetch_add(1, std::memory_order_relaxed) % contexts.size()]; }

  // The teardown order of `shutdown_shared` (runtime.hpp). The queued work of every loop is destroyed before
  // any loop's services go because such a frame may hold a timer or socket made on another loop. Called on
  // a runtime thread, only the abort and the stop run: that thread's own loop cannot be waited for or emptied
  // from inside.
  void stop() {
    std::call_once(stopped, [this] {
      const bool outside = t_context == nullptr;
      const auto left = tasks.end_all(outside, kTaskGrace);
      for (const auto& name : left) {
        log::event(log::Level::warn, kModule, "task_left_running_at_shutdown", {{"task", name}});
      }
      work.clear();
      for (auto& context : contexts) context->stop();
      for (auto& t : threads) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
          t.join();
        else if (t.joinable())
          t.detach();
      }
      for (Pool* pool : {&blocking, &tools}) {
        pool->stop();
        pool->join();
      }
      if (outside) drop_queued();
    });
  }
  void drop_queued() {
    for (auto& context : contexts) context->shutdown();
    blocking.shutdown();
    tools.shutdown();
  }
};

Shared& shared() {
  static Shared instance;
  return instance;
}

}  // namespace

asio::io_context& io() {
  if (t_context != nullptr) return *t_context;
  return shared().next();
}

asio::io_context& next_io() { return shared().next(); }

asio::io_context& io_for(const asio::any_io_executor& executor) {
  auto& s = shared();
  if (executor) {
    auto& context = asio::query(executor, asio::execution::context);
    for (const auto& own : s.contexts) {
      if (static_cast<asio::execution_context*>(own.get()) == &context) return *own;
    }
  }
  return io();
}
asio::io_context& home_io() { return *shared().contexts.front(); }
asio::thread_pool& blocking_pool() { return shared().blocking; }
asio::thread_pool& tool_pool() { return shared().tools; }
void shutdown_shared() { shared().stop(); }

AbortHandle AbortHandle::unstarted() { return unstarted(io()); }

AbortHandle AbortHandle::unstarted(asio::io_context& context) {
  return AbortHandle(std::make_shared<Control>(context));
}

void AbortHandle::abort() const {
  if (!control_ || control_->done.load()) return;
  asio::post(control_->strand, [c = control_] { c->stop.emit(asio::cancellation_type::terminal); });
}

bool AbortHandle::finished() const { return !control_ || control_->done.load(); }

asio::awaitable<void> AbortHandle::ended() const {
  if (!control_) co_return;
  // The wait runs on the task's strand, where the end is marked, so that it cannot miss it.
  auto wait = [c = control_]() -> asio::awaitable<void> {
    if (c->done.load()) co_return;
    boost::system::error_code ec;
    co_await c->end.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  co_await asio::co_spawn(control_->strand, wait, asio::use_awaitable);
}

AbortHandle spawn_task(std::string name, asio::awaitable<void> task) {
  return spawn_task(io(), std::move(name), std::move(task));
}

namespace {
// The entry of a task that ended with an escaped exception: a stop, or a failure.
void log_ending(const std::string& name, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (is_stop(err.code())) {
      log::event(log::Level::debug, kModule, "task_stopped", {{"task", name}});
      return;
    }
    log::event(log::Level::error, kModule, "task_failed", {{"task", name}, {"error", err.what()}});
  } catch (const std::exception& err) {
    log::event(log::Level::error, kModule, "task_failed", {{"task", name}, {"error", err.what()}});
  } catch (...) {
    log::event(log::Level::error, kModule, "task_failed", {{"task", name}, {"error", "unknown"}});
  }
}
}  // namespace

AbortHandle spawn_task(asio::io_context& context, std::string name, asio::awaitable<void> task) {
  auto control = std::make_shared<AbortHandle::Control>(context);
  if (!shared().tasks.enter(*control, name)) {
    log::event(log::Level::info, kModule, "task_refused_at_shutdown", {{"task", name}});
    return AbortHandle(std::move(control));
  }
  asio::co_spawn(
      control->strand, std::move(task),
      asio::bind_cancellation_slot(control->stop.slot(), [control, name = std::move(name)](std::exception_ptr e) {
        // Logged first, so that whoever waits for the end finds its entry.
        if (e) log_ending(name, e);
        control->finish();
      }));
  return AbortHandle(std::move(control));
}

namespace detail {
namespace {

using EndChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Ending>)>;

// What the task's completion reports to the waiter; shared because either side may go first.
struct Run {
  EndChannel channel{io(), 1};
  Ending returned;  // how the task's body ended when it returned; written and read on the task's strand
  void deliver(Ending ending) {
    (void)channel.try_send(boost::system::error_code{}, std::make_shared<Ending>(std::move(ending)));
  }
};

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown error";
  }
}

bool is_abort(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return is_stop(err.code());
  } catch (...) {
    return false;
  }
}

// The task, and then whether it was stopped meanwhile.
asio::awaitable<void> body(asio::awaitable<void> task, std::shared_ptr<Run> run) {
  co_await std::move(task);
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) run->returned = TaskStopped{};
}

}  // namespace

asio::awaitable<Ending> run_abortable_task(AbortHandle handle, asio::awaitable<void> task) {
  auto& control = TaskAccess::control(handle);
  if (!shared().tasks.enter(control, "abortable")) co_return TaskStopped{};
  auto run = std::make_shared<Run>();
  auto started = body(std::move(task), run);
  // The ending is delivered once the task is marked ended, so that the waiter finds it finished.
  auto on_end = [handle, run](std::exception_ptr e) {
    TaskAccess::control(handle).finish();
    if (!e) {
      run->deliver(std::move(run->returned));
    } else if (is_abort(e)) {
      run->deliver(TaskStopped{});
    } else {
      run->deliver(TaskFailed{describe(e)});
    }
  };
  asio::co_spawn(control.strand, std::move(started),
                 asio::bind_cancellation_slot(control.stop.slot(), std::move(on_end)));
  auto ending = co_await run->channel.async_receive(asio::use_awaitable);
  co_return std::move(*ending);
}

}  // namespace detail

namespace {

asio::awaitable<bool> race_timer(asio::awaitable<void> op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer{co_await asio::this_coro::executor, limit};
  try {
    auto won = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    co_return won.index() == 0;
  } catch (const asio::multiple_exceptions&) {
    // Both lost: stopped from outside (see detail::race_timer).
  }
  detail::throw_stopped();
}

}  // namespace

void detail::throw_stopped() { throw boost::system::system_error(asio::error::operation_aborted); }

asio::awaitable<bool> with_timeout(asio::awaitable<void> op, Clock::duration limit) {
  co_return co_await on_strand(race_timer(std::move(op), limit));
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer{co_await asio::this_coro::executor, d};
  co_await timer.async_wait(asio::use_awaitable);
}

struct Notify::Waiter {
  asio::steady_timer timer;
  bool woken = false;
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
};

void Notify::notify() {
  std::lock_guard lock(mutex_);
  if (waiter_) {
    waiter_->woken = true;
    // Under the mutex, which the waiter also holds while it starts its wait: the wait is either not started
    // yet (it sees `woken` and ends at once) or already there to be cancelled.
    waiter_->timer.cancel();
    waiter_.reset();
  } else {
    pending_ = true;
  }
}

asio::awaitable<bool> Notify::wait_for(Clock::duration limit) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (pending_) {
      pending_ = false;
      co_return true;
    }
    waiter->timer.expires_after(limit);
    waiter_ = waiter;
  }
  boost::system::error_code ec;
  auto start = [this, &waiter](auto handler) {
    std::lock_guard lock(mutex_);
    if (waiter->woken) waiter->timer.expires_at(asio::steady_timer::time_point::min());
    waiter->timer.async_wait(std::move(handler));
  };
  auto token = asio::redirect_error(asio::use_awaitable, ec);  // named: see the g++ 12 note in runtime.hpp
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(start, token);
  bool woken = false;
  {
    std::lock_guard lock(mutex_);
    if (waiter_ == waiter) waiter_.reset();
    woken = waiter->woken;
  }
  // A cancellation that did not come from notify() is the task being aborted.
  if (ec == asio::error::operation_aborted && !woken) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
  }
  co_return woken;
}

}  // namespace quorvia::runtime
