// Docker client figures against the tests' fake Engine:
// - LogLines throughput over a 100 MB framed log stream (4 KiB frames of 80-byte lines, 64 KiB chunks);
// - Engine round trips per second (GET /info as JSON, one connection each), next to `curl --unix-socket`
//   doing the same request in a loop (a process per request, as a person would run it).
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/docker/docker.hpp"
#include "tests/peers/fake_engine.hpp"

namespace {

using namespace quorvia;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void log_lines_throughput() {
  std::string payload;
  while (payload.size() + 80 <= 4096) payload += std::string(79, 'x') + "\n";
  const std::string frame = testing::log_frame(1, payload);
  std::string stream;
  constexpr std::size_t kTotal = 100'000'000;
  while (stream.size() < kTotal) stream += frame;
  docker::LogLines lines(false);
  std::size_t count = 0;
  const auto start = Clock::now();
  for (std::size_t at = 0; at < stream.size(); at += 64 * 1024) {
    count += lines.push(std::string_view(stream).substr(at, 64 * 1024)).size();
  }
  count += lines.finish().size();
  const double s = seconds_since(start);
  fmt::print("LogLines: {:.0f} MB in {:.3f} s = {:.0f} MB/s, {:.2f} M lines/s\n", stream.size() / 1e6, s,
             stream.size() / 1e6 / s, count / 1e6 / s);
}

void round_trips() {
  testing::FakeEngine fake;
  fake.on("GET", "/info", {.body = R"({"ServerVersion":"27.1.1","Containers":3})"});
  const docker::Engine engine{.docker_host = fake.host(), .home = "/nonexistent"};
  constexpr int kCalls = 2000;
  const auto start = Clock::now();
  const int ok = runtime::block_on([](docker::Engine engine) -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < kCalls; ++i) ok += (co_await engine.json("GET", "/info")).has_value() ? 1 : 0;
    co_return ok;
  }(engine));
  const double s = seconds_since(start);
  fmt::print("Engine::json GET /info: {} of {} in {:.3f} s = {:.0f} round trips/s\n", ok, kCalls, s, kCalls / s);

  constexpr int kCurls = 200;
  const std::string command = fmt::format(
      "for i in $(seq {}); do curl -s --max-time 5 --unix-socket '{}' http://docker/info >/dev/null || exit 1; done",
      kCurls, fake.socket().string());
  const auto curl_start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    fmt::print("curl --unix-socket: not run (curl missing or failing)\n");
    return;
  }
  const double cs = seconds_since(curl_start);
  fmt::print("curl --unix-socket GET /info: {} in {:.3f} s = {:.0f} round trips/s\n", kCurls, cs, kCurls / cs);
}

}  // namespace

int main() {
  log_lines_throughput();
  round_trips();
  quorvia::runtime::shutdown_shared();
  return 0;
}
