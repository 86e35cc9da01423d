#include "backend/common/memory.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "backend/common/runtime.hpp"

namespace quorvia::memory {
namespace {

// Above the largest request body a turn builds (a conversation with screenshots runs to a few megabytes),
// and at most the allocator's own upper bound for the mmap threshold.
constexpr int kMmapThreshold = 32 * 1024 * 1024;
constexpr int kTrimThreshold = 64 * 1024 * 1024;

// The idle watch: the count of work in progress, when the last piece ended, and one timer that is armed
// at most once per idle stretch.
struct Idle {
  std::mutex mutex;
  int busy = 0;
  bool armed = false;
  runtime::Clock::time_point last_end{};
  asio::steady_timer timer;
  // The runtime is made first, so that it is destroyed after the timer.
  Idle() : timer(runtime::io()) {}

  // Called with the mutex held.
  void arm(runtime::Clock::duration wait) {
    armed = true;
    timer.expires_after(wait);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      bool due = false;
      {
        std::lock_guard lock(mutex);
        armed = false;
        if (busy > 0) return;  // the last piece of work to end arms it again
        const auto idle_for = runtime::Clock::now() - last_end;
        if (idle_for < kIdleTrimDelay) {
          arm(kIdleTrimDelay - idle_for);
        } else {
          due = true;
        }
      }
      if (due) trim();
    });
  }
};

Idle& idle() {
  static Idle instance;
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

Busy::Busy() {
  auto& watch = idle();
  std::lock_guard lock(watch.mutex);
  ++watch.busy;
}

Busy::~Busy() {
  auto& watch = idle();
  std::lock_guard lock(watch.mutex);
  --watch.busy;
  watch.last_end = runtime::Clock::now();
  if (watch.busy == 0 && !watch.armed) watch.arm(kIdleTrimDelay);
}

}  // namespace quorvia::memory
