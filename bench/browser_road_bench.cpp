// Requests along the whole browser road: `Probes::request` on the desktop's link, over loopback TLS to the
// built program running as the probe host (started by fake_ext.py as the browser starts it), through its
// bridge to the fake extension on the host's pipes and back. Two answers: 100 bytes, and a 2 MiB screenshot.
//
// Prints, for each, the requests per second one after another and the p50 and p99 latency.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/memory.hpp"
#include "tests/peers/host_rig.hpp"

namespace {

using namespace quorvia;
using Clock = std::chrono::steady_clock;

struct Case {
  std::string name;
  std::string op;
  int requests;
};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  memory::tune();
  testing::HostRig rig;
  // 100 bytes of compact JSON: {"id":"n","ok":true,"result":{"text":"..."}} is padded to that size.
  const Json script = {{"browser_tabs", {{"result", {{"text", std::string(60, 't')}}}}},
                       {"browser_screenshot", {{"screenshot_bytes", 2 * 1024 * 1024}}}};
  auto ext = rig.extension(script);
  testing::LinkedDesktop desktop;
  desktop.connect(rig.identity);
  const auto configured = ext->wait_event(
      [](const Json& e) { return e["event"] == "message" && json::dump(e["message"]) == testing::kLinkConfigured; });
  if (!configured) {
    std::fprintf(stderr, "browser_road_bench: the link did not connect\n");
    return 1;
  }
  // fake_ext.py reports every message it sees; read them, so that its output never fills up and stalls it.
  std::atomic<bool> done{false};
  std::thread drain([&] {
    while (!done) (void)ext->next_event(std::chrono::milliseconds(100));
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Join() {
      done = true;
      thread.join();
    }
  } join{done, drain};
  const Case cases[] = {{"100-byte answer", "browser_tabs", 2000}, {"2 MiB screenshot", "browser_screenshot", 100}};
  for (const auto& c : cases) {
    for (int i = 0; i < 10; ++i) (void)desktop.request(c.op, Json::object());  // warm-up
    std::vector<Clock::duration> took;
    took.reserve(static_cast<std::size_t>(c.requests));
    const auto start = Clock::now();
    for (int i = 0; i < c.requests; ++i) {
      const auto before = Clock::now();
      auto answer = desktop.request(c.op, Json::object());
      took.push_back(Clock::now() - before);
      if (!answer) {
        std::fprintf(stderr, "browser_road_bench: %s failed: %s\n", c.op.c_str(), answer.error().message.c_str());
        return 1;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(took.begin(), took.end());
    const auto at = [&](double q) { return millis(took[static_cast<std::size_t>(q * (took.size() - 1))]); };
    std::printf("%s", fmt::format("{:<18} {:>5} requests  {:>8.1f} ops/s  p50 {:>7.2f} ms  p99 {:>7.2f} ms\n", c.name,
                                  c.requests, c.requests / seconds, at(0.50), at(0.99))
                          .c_str());
  }
  return 0;
}
