#include "backend/common/runtime.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/common/log.hpp"

namespace quorvia::runtime {
namespace {

constexpr std::string_view kModule = "quorvia::runtime";

struct Shared {
  asio::io_context io;
  asio::thread_pool blocking{8};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::once_flag stopped;

  Shared() : work(asio::make_work_guard(io)) {
    // The runtime's threads use OpenSSL (hashes, random numbers, TLS), which keeps per-thread state that it
    // frees when a thread ends, unless its exit handler has run already. Initialised first, its handler runs
    // after this object's destructor has joined the threads.
    OPENSSL_init_ssl(0, nullptr);
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] { io.run(); });
    }
  }
  ~Shared() { stop(); }
  void stop() {
    std::call_once(stopped, [this] {
      work.reset();
      io.stop();
      for (auto& t : threads) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
          t.join();
        else if (t.joinable())
          t.detach();
      }
      blocking.stop();
      blocking.join();
    });
  }
};

Shared& shared() {
  static Shared instance;
  return instance;
}

}  // namespace

asio::io_context& io() { return shared().io; }
asio::thread_pool& blocking_pool() { return shared().blocking; }
void shutdown_shared() { shared().stop(); }

void AbortHandle::abort() const {
  if (!control_ || control_->done.load()) return;
  asio::post(control_->strand, [c = control_] { c->stop.emit(asio::cancellation_type::terminal); });
}

AbortHandle spawn_task(std::string name, asio::awaitable<void> task) {
  auto control = std::make_shared<AbortHandle::Control>(io());
  asio::co_spawn(
      control->strand, std::move(task),
      asio::bind_cancellation_slot(control->stop.slot(), [control, name = std::move(name)](std::exception_ptr e) {
        control->done.store(true);
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
          if (err.code() == asio::error::operation_aborted) return;
          log::event(log::Level::error, kModule, "task_failed", {{"task", name}, {"error", err.what()}});
        } catch (const std::exception& err) {
          log::event(log::Level::error, kModule, "task_failed", {{"task", name}, {"error", err.what()}});
        } catch (...) {
          log::event(log::Level::error, kModule, "task_failed", {{"task", name}, {"error", "unknown"}});
        }
      }));
  return AbortHandle(std::move(control));
}

asio::awaitable<bool> with_timeout(asio::awaitable<void> op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer{co_await asio::this_coro::executor, limit};
  auto won = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return won.index() == 0;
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
    // Cancel on the timer's own executor: the waiter may be running on another thread.
    asio::post(waiter_->timer.get_executor(), [w = waiter_] { w->timer.cancel(); });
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
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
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
