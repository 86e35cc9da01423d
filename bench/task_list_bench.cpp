// GET /api/v1/tasks requests per second through the route table, for 1,000 local tasks with 200 runs each.
// Then the time of one POST /api/v1/tasks beside 100 and beside 10,000 local tasks (each in the sidebar
// order, as creating them puts them), the two alternating; ends with the line
// "tasks: create at 10000/100 <ms>/<ms> ms, ratio <r>" of the medians.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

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

constexpr int kCreates = 40;  // on each side

// `count` local tasks, each one last in the tasks' sidebar order.
struct Filled : bench::BenchApp {
  explicit Filled(int count) : BenchApp("task-create") {
    const auto filled = app->state()->db->with([count](db::Conn& conn) {
      return conn.exec(fmt::format(R"(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
        INSERT INTO config_TASK_CONFIG (ID, TASK_NAME, CONFIG, CREATOR, CREATED_AT, UPDATED_AT)
          SELECT printf('%032x', i), printf('Task %05d', i),
                 '{{"prompt":"Summarise the news","trigger":{{"type":"manual"}},"next_run_at":null}}',
                 'owner@quorvia.invalid', '2025-01-01 00:00:00', '2025-01-01 00:00:00' FROM n;
        INSERT INTO config_NAV_ORDER (SCOPE, CONFIG, UPDATED_AT)
          SELECT 'tasks', json_object('root', json_group_array(json_object('k', 'i', 'id', ID, 't', 1))),
                 CURRENT_TIMESTAMP FROM (SELECT ID FROM config_TASK_CONFIG ORDER BY ID);)",
                                   count));
    });
    if (!filled) throw std::runtime_error(filled.error().text());
  }

  // Milliseconds of one create through the route table.
  double create(int n) const {
    const std::string body = fmt::format(R"({{"name":"New task {}","prompt":"Summarise the news"}})", n);
    const auto started = std::chrono::steady_clock::now();
    const auto reply = runtime::block_on(app->request("POST", "/api/v1/tasks", body));
    const double millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (reply.first != 201) throw std::runtime_error("a create answered " + std::to_string(reply.first));
    return millis;
  }
};

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

void create_line() {
  const Filled small(100);
  const Filled large(10000);
  std::vector<double> at_small;
  std::vector<double> at_large;
  for (int i = 0; i < kCreates; ++i) {
    at_small.push_back(small.create(i));
    at_large.push_back(large.create(i));
  }
  const double a = median(at_large);
  const double b = median(at_small);
  std::printf("tasks: create at 10000/100 %.2f/%.2f ms, ratio %.2f\n", a, b, b > 0 ? a / b : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  create_line();
}
