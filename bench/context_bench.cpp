// Time of one context fitting call for conversations of 100, 1,000 and 10,000 messages (with tool results and
// screenshots) fitted into the smallest window ("local", 8192 tokens) and the largest ("gemini", 1,000,000
// tokens). The complexity rows fit the times against the number of messages; "items_per_second" is messages
// per second, which stays flat when the cost grows linearly.
#include <benchmark/benchmark.h>

#include <string>

#include "backend/chat/context.hpp"
#include "backend/chat/prompts.hpp"
#include "backend/common/json.hpp"
#include "backend/tools/tools.hpp"
#include "bench/bench_main.hpp"

namespace {

using namespace quorvia;

// Exchanges of four messages: the person's request, a tool call, its result (every third with a screenshot,
// every other one longer than what old results are shortened to) and the answer.
Json conversation(std::int64_t messages) {
  const std::string screenshot(24000, 'Q');  // about an 18 KB JPEG in base64
  Json list = Json::array();
  for (std::int64_t i = 0; static_cast<std::int64_t>(list.size()) < messages; ++i) {
    const auto id = "call_" + std::to_string(i);
    list.push_back(
        Json{{"role", "user"},
             {"content", "Look at the dashboard again and tell me what changed, number " + std::to_string(i) + "."}});
    list.push_back(Json{
        {"role", "assistant"},
        {"content", ""},
        {"tool_calls", Json::array({Json{{"id", id}, {"name", "browser_snapshot"}, {"arguments", Json::object()}}})}});
    Json result{{"role", "tool"},
                {"tool_call_id", id},
                {"name", "browser_snapshot"},
                {"content", std::string(i % 2 == 0 ? 2400 : 600, 'p') + " Résumé ✓ [image attached]"},
                {"is_error", false}};
    if (i % 3 == 0) result["images"] = Json::array({Json{{"media_type", "image/jpeg"}, {"data", screenshot}}});
    list.push_back(std::move(result));
    list.push_back(Json{{"role", "assistant"}, {"content", std::string(400, 'a')}, {"tool_calls", Json::array()}});
  }
  while (static_cast<std::int64_t>(list.size()) > messages) list.erase(list.size() - 1);
  return list;
}

// The smallest window gets what a plain agent without tools sends a local model; the largest, the built-in
// agent's whole prompt with every browser tool.
std::uint64_t budget_for(const char* provider) {
  const bool small = context::context_window(provider) < 10000;
  Json specs = Json::array();
  if (!small) {
    for (const auto& def : tools::catalog()) {
      specs.push_back(Json{{"name", def.name}, {"description", def.description}, {"input_schema", def.input_schema}});
    }
  }
  const Json settings = small ? Json::object() : Json{{"label", "Bench"}, {"browser", "Chrome on bench"}};
  const auto system = chat::turn_prompt_with({small ? "helper" : "quorvia", std::nullopt, settings}, "Today is now.");
  return context::budget(provider, system, specs, 16000);
}

void Fit(benchmark::State& state, const char* provider) {
  const Json list = conversation(state.range(0));
  const std::uint64_t budget = budget_for(provider);
  std::uint64_t dropped = 0;
  for (auto _ : state) {
    auto fitted = context::prepare(list, budget);
    dropped = fitted.dropped;
    benchmark::DoNotOptimize(fitted);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["budget"] = static_cast<double>(budget);
  state.counters["dropped"] = static_cast<double>(dropped);
}

void SmallestWindow(benchmark::State& state) { Fit(state, "local"); }
void LargestWindow(benchmark::State& state) { Fit(state, "gemini"); }

BENCHMARK(SmallestWindow)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oAuto);
BENCHMARK(LargestWindow)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oAuto);

}  // namespace

int main(int argc, char** argv) { return quorvia::bench::run_benchmarks(argc, argv); }
