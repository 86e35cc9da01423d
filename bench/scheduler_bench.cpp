// One scheduler tick over 1,000 local and 1,000 cloud tasks (the cloud ones served from memory), with
// none of them due and with 50 due (25 of each place) at every tick.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>

#include "backend/api/runs_deps.hpp"
#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/cloud_configs.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/store/db.hpp"

namespace {

using namespace quorvia;
using namespace std::chrono_literals;
using cloud_configs::CloudResult;

constexpr int kTasks = 1000;
constexpr int kDuePerPlace = 25;
// Both dates are fixed against the made-up clock in Tick, which starts on 2025-06-01 and gains a
// day per tick: kPast is behind it from the first tick, and kFar is about 27,200 ticks ahead.
constexpr std::string_view kFar = "2100-01-01T09:00:00+00:00";
constexpr std::string_view kPast = "2020-01-01T09:00:00+00:00";

std::string config(bool due) {
  // An unknown provider: a started run fails at once, so the runs of one tick are over by the next.
  return json::dump(Json{{"prompt", "Summarise the news"},
                         {"chat_model", "bench:model"},
                         {"trigger", {{"type", "recurring"}, {"repeat", "daily"}, {"time", "09:00"}}},
                         {"next_run_at", due ? kPast : kFar}});
}

// The person's cloud items, kept in memory.
struct MemoryCloud {
  // Guards `items` once the client is in use. Backend's constructor fills the vector without the
  // lock, which works because it installs the client only afterwards.
  std::mutex mutex;
  std::vector<Json> items;
};

// Each callback holds its own shared pointer to the memory cloud, so the items live as long as the
// client does. The callbacks are coroutines that read `cloud` through the lambda object, so the
// client must also outlive a call in progress.
std::shared_ptr<cloud_configs::CloudClient> client_of(std::shared_ptr<MemoryCloud> cloud) {
  auto client = std::make_shared<cloud_configs::CloudClient>();
  client->list_items = [cloud]() -> asio::awaitable<CloudResult<std::vector<Json>>> {
    // There is no co_await under the lock, so the thread that took the mutex also releases it, and
    // the caller gets a copy of the items made while it is held.
    std::lock_guard lock(cloud->mutex);
    co_return cloud->items;
  };
  client->put_item = [cloud](Json item) -> asio::awaitable<CloudResult<Json>> {
    std::lock_guard lock(cloud->mutex);
    for (auto& stored : cloud->items) {
      if (stored["item_id"] == item["item_id"]) {
        // The revision is counted from the stored item, not from what the caller sent: an item
        // seeded with revision 1 comes back as 2 after its first write. `base_revision` is dropped
        // without being compared.
        item.erase("base_revision");
        item["revision"] = stored["revision"].get<std::int64_t>() + 1;
        stored = item;
        co_return item;
      }
    }
    // An id that is not in the list is handed back unchanged and not stored, so the list keeps its
    // kTasks items however many ticks run.
    co_return item;
  };
  return client;
}

struct Backend {
  std::filesystem::path dir;
  std::shared_ptr<App> app;
  std::shared_ptr<MemoryCloud> cloud = std::make_shared<MemoryCloud>();
  explicit Backend(int due) {
    dir = std::filesystem::temp_directory_path() / ("quorvia-sched-bench-" + std::to_string(std::random_device{}()));
    Options options;
    options.data_dir = dir;
    options.start_background = false;
    app = *App::open(options);
    const auto filled = app->state()->db->with([&](db::Conn& conn) -> db::Result<void> {
      // The first `due` rows are the due ones: with 25, l00000 to l00024 get kPast and the rest
      // kFar. The first failing insert ends the loop and its error reaches the throw below.
      for (int i = 0; i < kTasks; ++i) {
        auto row = conn.run(
            "INSERT INTO config_TASK_CONFIG (ID, TASK_NAME, CONFIG, CREATOR, CREATED_AT, UPDATED_AT) "
            "VALUES (?, ?, ?, 'owner@quorvia.invalid', '2025-01-01 00:00:00', '2025-01-01 00:00:00')",
            fmt::format("l{:05}", i), fmt::format("Local {:05}", i), config(i < due));
        if (!row) return std::unexpected(row.error());
      }
      return {};
    });
    if (!filled) throw std::runtime_error(filled.error().text());
    for (int i = 0; i < kTasks; ++i) {
      const std::string id = fmt::format("c{:05}", i);
      Json data = {{"ID", id},
                   {"TASK_NAME", fmt::format("Cloud {:05}", i)},
                   {"CONFIG", config(i < due)},
                   {"CREATOR", "owner@quorvia.invalid"},
                   {"CREATED_AT", "2025-01-01 00:00:00"},
                   {"UPDATED_AT", "2025-01-01 00:00:00"}};
      // `revision` has to be there as a number, since `put_item` reads it from the stored item to
      // work out the next one.
      cloud->items.push_back(
          Json{{"kind", "task"}, {"item_id", id}, {"name", data["TASK_NAME"]}, {"data", data}, {"revision", 1}});
    }
    app->state()->cloud_store.set_client(client_of(cloud));
  }
  ~Backend() {
    // The app is let go before its data folder is deleted. The error code overload keeps a failed
    // removal from throwing out of the destructor.
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// `due` counts the tasks of one place, so 25 means 50 per tick, as the label says. The backend is
// built before the timed loop, so filling it is not part of the figures.
void Tick(benchmark::State& state, int due) {
  Backend backend(due);
  // Each tick a day later: the daily tasks that were due are due again, the others never.
  auto now = task_schedule::Instant(std::chrono::sys_days(std::chrono::year(2025) / 6 / 1));
  for (auto _ : state) {
    auto ticked = runtime::block_on(task_scheduler::tick(api::runs::scheduler_deps(backend.app->state()), now));
    if (!ticked) state.SkipWithError(ticked.error().c_str());
    // A whole day's step puts one 09:00 between two ticks, which a daily task needs to fall due
    // each time.
    now += 24h;
  }
  state.SetLabel(fmt::format("{} local + {} cloud tasks, {} due", kTasks, kTasks, 2 * due));
}

BENCHMARK_CAPTURE(Tick, none_due, 0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Tick, fifty_due, kDuePerPlace)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
