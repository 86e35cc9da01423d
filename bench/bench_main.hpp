#pragma once
// The main of a microbenchmark that measures code the program runs: with the allocator settings the
// program makes at start-up.
#include <benchmark/benchmark.h>

#include "backend/common/memory.hpp"

namespace quorvia::bench {

inline int run_benchmarks(int argc, char** argv) {
  memory::tune();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace quorvia::bench
