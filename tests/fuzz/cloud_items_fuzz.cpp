// The cloud's answer to a list of the person's items (agents, tasks, skills): JSON text whose "items"
// become agents and tasks here, each read leniently, and a task's trigger read for its next run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/agents/agents.hpp"
#include "backend/cloud/cloud_configs.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/json.hpp"
#include "backend/tasks/task_schedule.hpp"
#include "backend/tasks/tasks.hpp"
#include "tests/fuzz/check.hpp"

namespace {

using namespace quorvia;

void task(const Json& data) {
  const Json task = tasks::map_task(data, "cloud");
  (void)tasks::as_agent_config(task);
  const Json& trigger = json::member_or_null(task, "trigger");
  const task_schedule::Instant now{std::chrono::sys_days{std::chrono::year{2026} / 3 / 29} + std::chrono::hours{1}};
  if (auto next = task_schedule::next_run(trigger, now, "Europe/Berlin")) FUZZ_CHECK(*next > now);
  (void)task_schedule::validate(trigger, now, "Europe/Berlin");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = json::read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  auto items = cloud_configs::items(std::move(*answer));
  if (!items) {
    FUZZ_CHECK(!items.error().message.empty());
    return 0;
  }
  for (const Json& item : *items) {
    FUZZ_CHECK(item.is_object());
    const auto [kind, id] = cloud_store::key(item);
    (void)cloud_configs::revision_of(json::find(item, "revision"));
    const Json& item_data = json::member_or_null(item, "data");
    if (kind == "task") task(item_data);
    const agents::Agent agent = agents::from_cloud(item, "desktop-1");
    (void)agent.detail();
    (void)agent.list_row();
  }
  return 0;
}
