#pragma once
// How the process gives memory back to the system. Request bodies of a few hundred kilobytes are built and
// freed on every model round; with the allocator's default thresholds each free of such a body shrinks the
// heap at once (an madvise call and a TLB flush on every core). `tune` raises those thresholds, so freed
// memory stays in the heap while the process is busy, and `Busy` marks the stretches of work after which
// the heap is trimmed once the process has been idle for a while.
#include <chrono>

namespace quorvia::memory {

// Sets the allocator's trim and mmap thresholds. Call at start-up, before other threads allocate; later
// calls do nothing. Any thread may call it.
void tune();

// Returns the free memory of every heap to the system now. Any thread may call it.
void trim();

// How long the process must have been idle before the heap is trimmed.
inline constexpr std::chrono::milliseconds kIdleTrimDelay{1500};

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
