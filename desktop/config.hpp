#pragma once
// The shell's fixed configuration: the product's identity and the page files it shows, settled at build
// time. Start-up builds it once, on a thread of its own with a large stack, before the shell exists.
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace quorvia::desktop {

struct ShellConfig {
  std::string product_name;
  std::string identifier;  // the application id on the session bus (one instance per id)
  std::string version;
  std::string package_name;
  std::vector<std::string> page_keys;  // the embedded page files, "/index.html" among them
};

// The configuration of this build. Fails when the embedded page lacks its document, which only a broken
// build can cause.
[[nodiscard]] std::expected<ShellConfig, std::string> build_config();

// Runs `build` on a new thread with an 8 MiB stack and waits for it; an exception from `build` becomes its
// error. The outer error says why the thread could not start.
[[nodiscard]] std::expected<std::expected<ShellConfig, std::string>, std::string> on_config_thread(
    std::function<std::expected<ShellConfig, std::string>()> build);

}  // namespace quorvia::desktop
