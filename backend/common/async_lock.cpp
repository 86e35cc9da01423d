#include "backend/common/async_lock.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/common/runtime.hpp"

namespace quorvia::runtime {

// A channel of one slot is the lock: a send takes it (waiting while the slot is full), a receive gives it
// back and lets the first waiting send complete. The channel lives on one of the runtime's loops, while
// its owner may go with a frame on another as the runtime ends: that relies on the runtime's teardown
// order (see `shutdown_shared`), which destroys every loop's frames before any loop's services.
struct AsyncLock::Impl {
  asio::experimental::concurrent_channel<void(boost::system::error_code)> gate{io().get_executor(), 1};
};

AsyncLock::AsyncLock() : impl_(std::make_unique<Impl>()) {}
AsyncLock::~AsyncLock() = default;

asio::awaitable<AsyncLock::Guard> AsyncLock::hold() {
  co_await impl_->gate.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Guard(this);
}

void AsyncLock::release() {
  impl_->gate.try_receive([](boost::system::error_code) {});
}

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    if (lock_ != nullptr) lock_->release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

AsyncLock::Guard::~Guard() {
  if (lock_ != nullptr) lock_->release();
}

}  // namespace quorvia::runtime
