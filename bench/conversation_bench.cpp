// Saving Home's hub conversation through PUT /api/v1/conversations/chat: bodies of 1, 8 and 16 MiB of
// small messages (the larger two are cut to 8 MiB), beside Python loading the same body and writing its
// messages compactly. The cost of a save should grow linearly with the body.
//
//   ./build/bench/conversation_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "backend/app/app.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "bench/bench_app.hpp"

namespace {

using namespace quorvia;

bench::BenchApp& backend() {
  static bench::BenchApp b("conversation");
  return b;
}

// {"messages": [...]} of about `mib` MiB: alternating user and assistant messages of some 150 bytes.
const std::string& body_of(int mib) {
  static std::map<int, std::string> bodies;
  auto& body = bodies[mib];
  if (!body.empty()) return body;
  const std::size_t target = static_cast<std::size_t>(mib) * 1024 * 1024;
  Json messages = Json::array();
  std::size_t size = 16;  // {"messages":[]}
  for (int i = 0;; ++i) {
    Json m = Json::object();
    m["role"] = i % 2 == 0 ? "user" : "assistant";
    m["content"] =
        "Message " + std::to_string(i) + ": café, 日本, \"quotes\" and a line\nbreak. " + std::string(60, 'x');
    const std::size_t more = json::dump(m).size() + 1;
    if (size + more > target) break;  // the 16 MiB body stays within the route's limit
    size += more;
    messages.push_back(std::move(m));
  }
  Json whole = Json::object();
  whole["messages"] = std::move(messages);
  body = json::dump(whole);
  return body;
}

// Python's time, in milliseconds, for loading the body and writing all its messages compactly once (best
// of five runs); -1 when python3 cannot be run.
double python_ms(const std::string& body) {
  const auto file = backend().dir / "body.json";
  std::ofstream(file, std::ios::binary) << body;
  const std::string script =
      "import json,sys,time\n"
      "raw=open(sys.argv[1],encoding='utf-8').read()\n"
      "best=None\n"
      "for _ in range(5):\n"
      "  t=time.perf_counter()\n"
      "  m=json.loads(raw)['messages']\n"
      "  s=json.dumps(m,separators=(',',':'),ensure_ascii=False).encode('utf-8')\n"
      "  d=time.perf_counter()-t\n"
      "  best=d if best is None or d<best else best\n"
      "print(best*1000)\n";
  const auto script_file = backend().dir / "load_dump.py";
  std::ofstream(script_file) << script;
  const std::string command = "/usr/bin/python3 '" + script_file.string() + "' '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  double ms = -1;
  if (std::fscanf(pipe, "%lf", &ms) != 1) ms = -1;
  ::pclose(pipe);
  return ms;
}

void SaveConversation(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  const std::string& body = body_of(mib);
  auto& app = *backend().app;
  std::string answer;
  for (auto _ : state) {
    auto reply = runtime::block_on(app.request("PUT", "/api/v1/conversations/chat", body));
    if (reply.first != 200) state.SkipWithError("the save failed");
    answer = std::move(reply.second);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetLabel(answer);
  state.counters["python_ms"] = python_ms(body);
}

BENCHMARK(SaveConversation)->Arg(1)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
