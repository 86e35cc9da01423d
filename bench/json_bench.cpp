// Time of the shared JSON reader on a browser's screenshot answer: one message holding a single 2 MiB
// string of base64, and the same answer with the string cut to 2 KiB.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "backend/common/json.hpp"
#include "bench/bench_main.hpp"

namespace {

using namespace quorvia;

std::string screenshot_answer(std::size_t bytes) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data;
  data.reserve(bytes);
  for (std::size_t i = 0; data.size() < bytes; ++i) data += kAlphabet[i * 7 % kAlphabet.size()];
  return R"({"id":"41","ok":true,"result":{"media_type":"image/png","data":")" + data + R"(","width":1280}})";
}

void Read(benchmark::State& state) {
  const std::string text = screenshot_answer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = json::read(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(Read)->Arg(2 * 1024)->Arg(2 * 1024 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return quorvia::bench::run_benchmarks(argc, argv); }
