#pragma once
// How the process gives memory back to the system. Request bodies of a few hundred kilobytes are built and
// freed on every model round; with the allocator's default thresholds each free of such a body shrinks the
// heap at once (an madvise call and a TLB flush on every core). `tune` raises those thresholds, so freed
// memory stays in the heap while the process is busy, and `Busy` marks the stretches of work after which
// the heap is trimmed once the process has been idle for a while.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace quorvia::memory {

// Sets the allocator's trim and mmap thresholds. Call at start-up, before other threads allocate; later
// calls do nothing. Any thread may call it.
void tune();

// Returns the free memory of every heap to the system now. Any thread may call it.
void trim();

// How long the process must have been idle before the heap is trimmed.
inline constexpr std::chrono::milliseconds kIdleTrimDelay{1500};

// Counts pieces of work in progress and runs `action` on the shared runtime once none has been in progress
// and none has started for `delay` (at most twice `delay` after the last one ended). A piece costs two
// atomic steps; the timer is armed only when the count falls to zero while it is not armed already.
// Thread-safe.
class IdleWatch {
 public:
  IdleWatch(std::chrono::milliseconds delay, std::function<void()> action);
  ~IdleWatch();
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;
  void begin();
  void end();

 private:
  struct Timer;
  void arm();
  void fired();
  const std::chrono::milliseconds delay_;
  const std::function<void()> action_;
  // Pieces begun since the start in the high half, pieces in progress in the low half: one atomic step
  // for each begin and end.
  std::atomic<std::uint64_t> count_{0};
  std::atomic<bool> armed_{false};
  std::unique_ptr<Timer> timer_;
};

// Marks one piece of work (a request) in progress. When the last one ends, the heap is trimmed once no new
// work has started for `kIdleTrimDelay`; the trim runs on the shared runtime. Thread-safe.
class Busy {
 public:
  Busy();
  ~Busy();
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
};

}  // namespace quorvia::memory
