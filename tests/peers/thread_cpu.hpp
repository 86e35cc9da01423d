#pragma once
// The CPU time a peer's own thread has used, in seconds; 0 when the thread has no clock to read.
#include <pthread.h>

#include <ctime>
#include <thread>

namespace quorvia::testing {

inline double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock{};
  timespec used{};
  if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || ::clock_gettime(clock, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

}  // namespace quorvia::testing
