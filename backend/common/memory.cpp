#include "backend/common/memory.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <mutex>
#include <utility>

#include "backend/common/runtime.hpp"

namespace quorvia::memory {
namespace {

// Above the largest request body a turn builds (a conversation with screenshots runs to a few megabytes),
// and at most the allocator's own upper bound for the mmap threshold.
constexpr int kMmapThreshold = 32 * 1024 * 1024;
constexpr int kTrimThreshold = 64 * 1024 * 1024;

constexpr std::uint64_t kOneBegun = std::uint64_t{1} << 32;
constexpr std::uint64_t kInProgress = kOneBegun - 1;

// The watch behind `Busy`. The runtime is made first, so that it is destroyed after the watch's timer.
IdleWatch& idle() {
  static IdleWatch instance(kIdleTrimDelay, [] { trim(); });
  return instance;
}

}  // namespace

void tune() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  });
}

void trim() { ::malloc_trim(0); }

// The timer, with the count of pieces begun when it was armed; both used under the mutex.
struct IdleWatch::Timer {
  std::mutex mutex;
  asio::steady_timer timer;
  std::uint64_t begun_at_arming = 0;
  Timer() : timer(runtime::io()) {}
};

IdleWatch::IdleWatch(std::chrono::milliseconds delay, std::function<void()> action)
    : delay_(delay), action_(std::move(action)), timer_(std::make_unique<Timer>()) {}

IdleWatch::~IdleWatch() = default;

void IdleWatch::begin() { count_.fetch_add(kOneBegun + 1); }

void IdleWatch::end() {
  // The last piece to end arms the timer unless it is armed already; a timer that found work in progress
  // gave up its arming first, and checks the count again after, so that one of the two arms it.
  if ((count_.fetch_sub(1) & kInProgress) == 1 && !armed_.exchange(true)) arm();
}

// Called by the one that set `armed_`.
void IdleWatch::arm() {
  std::lock_guard lock(timer_->mutex);
  timer_->begun_at_arming = count_.load() >> 32;
  timer_->timer.expires_after(delay_);
  timer_->timer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) fired();
  });
}

void IdleWatch::fired() {
  const std::uint64_t count = count_.load();
  if ((count & kInProgress) != 0) {
    // The last piece in progress arms the timer again when it ends.
    armed_.store(false);
    if ((count_.load() & kInProgress) == 0 && !armed_.exchange(true)) arm();
    return;
  }
  bool idle_throughout = false;
  {
    std::lock_guard lock(timer_->mutex);
    idle_throughout = timer_->begun_at_arming == count >> 32;
  }
  // Work began and ended meanwhile: the wait starts again from now.
  if (!idle_throughout) return arm();
  armed_.store(false);
  action_();
}

Busy::Busy() { idle().begin(); }

Busy::~Busy() { idle().end(); }

}  // namespace quorvia::memory
