// In-process requests per second through the route table (a 404, a 405, a small JSON write and the
// settings read), made from a thread outside the runtime as the shell makes them, beside the floor of such
// a request: one round trip between two threads over a condition variable.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "backend/app/app.hpp"
#include "backend/common/runtime.hpp"
#include "bench/bench_app.hpp"

namespace {

using namespace quorvia;

bench::BenchApp& backend() {
  static bench::BenchApp b("route");
  return b;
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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  backend().app.reset();
  runtime::shutdown_shared();
  return 0;
}
