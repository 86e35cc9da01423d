// GET /api/v1/tasks requests per second through the route table, for 1,000 local tasks with 200 runs each.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <random>
#include <stdexcept>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/runtime.hpp"
#include "backend/store/db.hpp"
#include "bench/bench_app.hpp"

namespace {

using namespace quorvia;

constexpr int kTasks = 1000;
constexpr int kRunsPerTask = 200;

struct Backend : bench::BenchApp {
  Backend() : BenchApp("task-list") {
    const auto filled = app->state()->db->with([](db::Conn& conn) {
      return conn.exec(fmt::format(R"(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
        INSERT INTO config_TASK_CONFIG (ID, TASK_NAME, CONFIG, CREATOR, CREATED_AT, UPDATED_AT)
          SELECT printf('t%05d', i), printf('Task %05d', i),
                 '{{"prompt":"Summarise the news","label":"News","trigger":{{"type":"recurring","repeat":"daily","time":"09:00"}},"next_run_at":"2030-01-01T08:00:00+00:00"}}',
                 'owner@quorvia.invalid', '2025-01-01 00:00:00', '2025-01-01 00:00:00' FROM n;
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} * {1} - 1)
        INSERT INTO config_TASK_RUNS (RUN_ID, TASK_ID, STATUS, TRIGGER, MODEL, STARTED_AT, FINISHED_AT, OUTPUT, MESSAGES)
          SELECT printf('r%08d', i), printf('t%05d', i / {1} + 1), 'succeeded', 'schedule', 'openai:gpt-4o',
                 datetime('2025-01-01', printf('+%d minutes', i % {1})), datetime('2025-01-01', printf('+%d minutes', i % {1} + 1)),
                 'All done.', '[{{"role":"assistant","content":"All done."}}]' FROM n;)",
                                   kTasks, kRunsPerTask));
    });
    if (!filled) throw std::runtime_error(filled.error().text());
  }
};

void ListTasks(benchmark::State& state) {
  static Backend backend;
  for (auto _ : state) {
    auto reply = runtime::block_on(backend.app->request("GET", "/api/v1/tasks", ""));
    if (reply.first != 200) state.SkipWithError("the list did not answer 200");
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(fmt::format("{} tasks x {} runs", kTasks, kRunsPerTask));
}

BENCHMARK(ListTasks)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
