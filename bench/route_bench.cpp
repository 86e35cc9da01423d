// In-process requests per second through the route table (a 404, a 405, a small JSON write and the
// settings read), made from a thread outside the runtime as the shell makes them, beside the floor of such
// a request: one round trip between two threads over a condition variable.
//
// The threads are pinned, so that the floor is measured the same way each run and a request crosses CPUs
// as the floor's round trip does: the calling thread keeps to one CPU of those the process may use, and
// the runtime's threads and the floor's other thread to a second. With a single CPU to use, nothing is
// pinned.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <random>
#include <thread>

#include "backend/app/app.hpp"
#include "backend/common/runtime.hpp"
#include "bench/bench_app.hpp"

namespace {

using namespace quorvia;

// The two CPUs the benchmark runs on; none when the process may use fewer than two.
struct Pins {
  int caller = -1;
  int other = -1;
};

Pins& pins() {
  static Pins chosen;
  return chosen;
}

bool keep_to(std::initializer_list<int> cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return ::sched_setaffinity(0, sizeof(set), &set) == 0;
}

bench::BenchApp& backend() {
  static bench::BenchApp b("route");
  return b;
}

// Before any other thread starts: the backend opened (its runtime's threads inheriting the mask) while
// this thread keeps to the second CPU, then this thread to the first.
void pin_threads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  Pins found;
  for (int cpu = 0; cpu < CPU_SETSIZE && found.other < 0; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    (found.caller < 0 ? found.caller : found.other) = cpu;
  }
  if (found.other < 0 || !keep_to({found.other})) return;
  (void)backend();
  if (!keep_to({found.caller})) return;
  pins() = found;
  std::printf("pinned: calling thread to CPU %d, the runtime's and the floor's other thread to CPU %d\n", found.caller,
              found.other);
}

void run(benchmark::State& state, const char* method, const char* target, std::optional<std::string> body) {
  auto& app = *backend().app;
  for (auto _ : state) {
    auto reply = runtime::block_on(app.request(method, target, body.value_or("")));
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

void NotFound(benchmark::State& state) { run(state, "GET", "/api/v1/nope/nothing", std::nullopt); }
void MethodNotAllowed(benchmark::State& state) { run(state, "PATCH", "/api/v1/tasks/abc/runs", std::nullopt); }
void SmallJson(benchmark::State& state) {
  run(state, "PUT", "/api/v1/config/system-settings", R"({"language":"en","telemetry_enabled":true})");
}

void GetSettings(benchmark::State& state) { run(state, "GET", "/api/v1/config/system-settings", std::nullopt); }

// The calling thread hands a value to a waiting thread and waits for its answer, over one mutex and two
// condition variables.
void CondVarPingPong(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable to_other, to_caller;
  bool asked = false, answered = false, done = false;
  std::thread other([&] {
    if (pins().other >= 0) (void)keep_to({pins().other});
    std::unique_lock lock(mutex);
    for (;;) {
      to_other.wait(lock, [&] { return asked || done; });
      if (done) return;
      asked = false;
      answered = true;
      to_caller.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    asked = true;
    to_other.notify_one();
    to_caller.wait(lock, [&] { return answered; });
    answered = false;
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  to_other.notify_one();
  other.join();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(CondVarPingPong)->UseRealTime();
BENCHMARK(NotFound)->UseRealTime();
BENCHMARK(MethodNotAllowed)->UseRealTime();
BENCHMARK(SmallJson)->UseRealTime();
BENCHMARK(GetSettings)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  pin_threads();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  backend().app.reset();
  runtime::shutdown_shared();
  return 0;
}
