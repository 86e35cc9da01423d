#pragma once
// The probe host mode: the program started by the browser (through the launcher that set-up wrote) with
// `--browser-probe-host --browser NAME`. It decides whether it may serve (the right browser started it,
// the probe is installed and not removed, the desktop program runs), then serves one desktop at a time on
// 127.0.0.1 at the identity's port and relays between that desktop and the extension, which is on
// standard input and output. It stops when the extension's input ends, when the desktop asks it to, or
// when the exit watcher finds the probe removed or the desktop program gone.
//
// Logs go to standard error only: standard output carries the native messages.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/common/queue.hpp"
#include "backend/host/bridge.hpp"
#include "backend/host/identity.hpp"
#include "backend/host/server.hpp"

namespace quorvia::host {

inline constexpr std::chrono::seconds kWatchInterval{5};
inline constexpr std::string_view kNotInstalled =
    "Not installed. Set it up in Quorvia: Settings → Connections → Browsers on this computer.";
inline constexpr std::string_view kCannotListen = "The probe could not listen on its port.";

// The whole process: logging, the browser, the probe home and the parents, then `run` on standard input
// and output with the 5 s watch. Answers the exit code.
[[nodiscard]] int main(const std::vector<std::string>& args);

// The browser of the first `--browser NAME` whose NAME is exactly "chrome", "edge" or "chromium"; else
// "chrome".
[[nodiscard]] std::string browser_arg(const std::vector<std::string>& args);

// "Microsoft Edge", "Brave", "Chromium", and "Google Chrome" for any other name.
[[nodiscard]] std::string_view display_name(std::string_view browser);

// What the host does at start: refuse with a sentence (also sent as `host_error`), write these messages and
// exit, or serve this identity.
struct HostError {
  std::string text;
};
struct ExitAtStart {
  std::vector<Json> messages;
};
using Decision = std::variant<HostError, ExitAtStart, identity::Identity>;
[[nodiscard]] Decision decide(std::string_view browser, const std::filesystem::path& probe_home,
                              const std::vector<std::string>& parent_names);

// Decides, then either writes the decided messages to `output` and returns (1 after a host error, else 0),
// or reads the extension from `input` and writes to it on threads of their own while `run_host` serves on
// the shared runtime, which it shuts down at the end. Waits at most 1 s for queued messages to be written.
// Input that is not a native message ends the serving like the end of input, but logs why and answers 1.
// What waits for the extension is bounded: a message that does not fit is dropped, and a desktop
// operation that needed it fails at once.
[[nodiscard]] int run(std::string browser, std::filesystem::path probe_home, std::vector<std::string> parent_names,
                      int input, int output, runtime::Clock::duration interval);

// Why the host should stop now ("removed", "desktop_closed"), or nothing.
using StopReason = std::function<std::optional<std::string>()>;

// A serving host: sends {"type": "desktop", "connected": false}, listens on the identity's port (failing:
// `host_error` `kCannotListen` and 1), serves, pumps `input` into the bridge, and every `interval` asks
// `stop_reason` ("desktop_closed" counts only while no desktop is attached; then `host_exit`). Ends with 0
// when the input ends, the desktop's "shutdown" took effect or the watcher stopped it.
[[nodiscard]] asio::awaitable<int> run_host(identity::Identity identity, ExtensionBridge::Send send,
                                            std::shared_ptr<runtime::Queue<Json>> input, StopReason stop_reason,
                                            runtime::Clock::duration interval, server::Limits limits = {});

}  // namespace quorvia::host
