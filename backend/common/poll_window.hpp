#pragma once
// How long an io thread keeps looking for more work before it sleeps. Work picked up while the thread
// still runs saves waking a sleeping CPU, which can cost more than the wait itself: tens of microseconds
// on a virtual machine or a CPU in a deep idle state, and a cold cache after it. A local peer's reply (the
// browser host, a loopback exchange) or another thread's request often comes within a few hundred
// microseconds. The window adapts, so that a thread whose work comes seldom does not look at all: after a
// sleep, it doubles (from a first step, up to the longest window) when the work came within the longest
// window of the thread's last piece of work, since looking that long would have found it, and halves when
// the work came later, ending at zero below the first step.
#include <algorithm>
#include <chrono>

namespace quorvia::runtime {

class PollWindow {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr Duration kFirst = std::chrono::microseconds(25);
  static constexpr Duration kLongest = std::chrono::microseconds(400);

  Duration current() const { return window_; }

  // After a sleep: `waited` is the time from the thread's last piece of work to the next, the window it
  // looked for work included.
  void woke_after(Duration waited) {
    if (waited <= kLongest) {
      window_ = window_ < kFirst ? kFirst : std::min(window_ * 2, kLongest);
    } else {
      window_ = window_ / 2 < kFirst ? Duration::zero() : window_ / 2;
    }
  }

 private:
  Duration window_{0};
};

}  // namespace quorvia::runtime
