#pragma once
// A backend opened on a fresh folder under the temp folder, without background work; the folder is removed
// when it goes. The benchmarks that measure the route table share it.
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "backend/app/app.hpp"

namespace quorvia::bench {

struct BenchApp {
  std::filesystem::path dir;  // the data folder is dir / "data"; the rest is the benchmark's own
  std::shared_ptr<App> app;

  explicit BenchApp(std::string_view name)
      : dir(std::filesystem::temp_directory_path() /
            ("quorvia-" + std::string(name) + "-bench-" + std::to_string(std::random_device{}()))) {
    Options options;
    options.data_dir = dir / "data";
    options.start_background = false;
    app = *App::open(options);
  }
  ~BenchApp() {
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  BenchApp(const BenchApp&) = delete;
  BenchApp& operator=(const BenchApp&) = delete;
};

}  // namespace quorvia::bench
