// In-process requests per second through the route table: a 404, a 405 and a small JSON route.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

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

BENCHMARK(NotFound)->UseRealTime();
BENCHMARK(MethodNotAllowed)->UseRealTime();
BENCHMARK(SmallJson)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  backend().app.reset();
  runtime::shutdown_shared();
  return 0;
}
