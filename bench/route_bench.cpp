// In-process requests per second through the route table: a 404, a 405 and a small JSON route.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "backend/app/app.hpp"
#include "backend/common/runtime.hpp"

namespace {

using namespace quorvia;

struct Backend {
  std::filesystem::path dir;
  std::shared_ptr<App> app;
  Backend() {
    dir = std::filesystem::temp_directory_path() / ("quorvia-route-bench-" + std::to_string(std::random_device{}()));
    Options options;
    options.data_dir = dir;
    options.start_background = false;
    app = *App::open(options);
  }
  ~Backend() {
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Backend& backend() {
  static Backend b;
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
