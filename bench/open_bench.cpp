// Time and peak memory of opening and shutting down the backend on a fresh data folder.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "backend/app/app.hpp"
#include "backend/common/runtime.hpp"

int main() {
  using namespace quorvia;
  using Clock = std::chrono::steady_clock;
  constexpr int kRounds = 20;
  std::vector<double> millis;
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (int i = 0; i < kRounds; ++i) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quorvia-open-bench-" + std::to_string(std::random_device{}()) + "-" + std::to_string(i));
    Options options;
    options.data_dir = dir;
    options.start_background = false;
    const auto start = Clock::now();
    auto app = App::open(options);
    if (!app) {
      std::fprintf(stderr, "open failed: %s\n", app.error().message.c_str());
      return 1;
    }
    runtime::block_on((*app)->shutdown());
    app->reset();
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  std::sort(millis.begin(), millis.end());
  std::printf("open+shutdown on a fresh data folder, %d rounds: median %.2f ms, min %.2f ms, max %.2f ms\n", kRounds,
              millis[millis.size() / 2], millis.front(), millis.back());
  std::printf("peak resident memory: %ld KiB (before the first open: %ld KiB)\n", after.ru_maxrss, before.ru_maxrss);
  runtime::shutdown_shared();
  return 0;
}
