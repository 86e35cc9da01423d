/*
 * Builds the shell's identity and page list, and can run such a build step on a thread of its own.
 * The Job sits on the caller's stack: run_job writes the outcome into it, and the join hands it
 * back. The two nested errors keep a thread that never started apart from a build that failed.
 */
#include "desktop/config.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "desktop/page_assets.hpp"

namespace quorvia::desktop {
namespace {

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

struct Job {
  std::function<std::expected<ShellConfig, std::string>()> build;
  std::expected<ShellConfig, std::string> result = std::unexpected(std::string("the configuration was not built"));
};

void* run_job(void* data) {
  auto& job = *static_cast<Job*>(data);
  // An exception leaving a thread's start routine would end the process, so both handlers turn it
  // into the job's error.
  try {
    job.result = job.build();
  } catch (const std::exception& e) {
    job.result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job.result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

}  // namespace

std::expected<ShellConfig, std::string> build_config() {
  ShellConfig config{"Quorvia", "com.quorvia.desktop", QUORVIA_VERSION, "quorvia-desktop", page_assets::keys()};
  if (std::ranges::find(config.page_keys, "/index.html") == config.page_keys.end())
    return std::unexpected(std::string("the embedded page has no /index.html"));
  return config;
}

std::expected<std::expected<ShellConfig, std::string>, std::string> on_config_thread(
    std::function<std::expected<ShellConfig, std::string>()> build) {
  Job job{std::move(build)};
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  pthread_t thread{};
  int rc = pthread_attr_setstacksize(&attributes, kConfigStack);
  if (rc == 0) rc = pthread_create(&thread, &attributes, run_job, &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // The thread reaches `job` through a raw pointer into this frame, so the join must come before
  // the return.
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace quorvia::desktop
