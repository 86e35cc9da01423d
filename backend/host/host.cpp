#include "backend/host/host.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/paths.hpp"
#include "backend/host/install.hpp"
#include "backend/host/native.hpp"
#include "backend/host/presence.hpp"

namespace quorvia::host {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kModule = "quorvia::host";
constexpr auto kWriterGrace = std::chrono::seconds(1);
// Bytes queued for the extension: room for the pieces of the largest answer a desktop may give.
constexpr std::size_t kOutboxBytes = 32 * 1024 * 1024;
// Messages read from the extension and not yet handled; the reader waits for room.
constexpr std::size_t kInboxMessages = 16;

Json desktop_message(bool connected) {
  Json message = Json::object();
  message["type"] = "desktop";
  message["connected"] = connected;
  return message;
}

Json host_exit_message(std::string_view reason) {
  Json message = Json::object();
  message["type"] = "host_exit";
  message["reason"] = std::string(reason);
  return message;
}

Json host_error_message(std::string_view text) {
  Json message = Json::object();
  message["type"] = "host_error";
  message["error"] = std::string(text);
  return message;
}

// The bytes of the messages for the writer thread: many senders, one blocking receiver. It holds at most
// `limit` bytes (any one message passes when it is empty), so that a browser that stops reading costs a
// bounded amount of memory. Once a message was refused for room, every message is refused until the
// browser has taken half of what waits.
class Outbox {
 public:
  explicit Outbox(std::size_t limit) : limit_(limit) {}
  // False when closed or when the bytes are refused for room.
  bool push(std::string bytes) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || full_) return false;
      if (!messages_.empty() && (bytes.size() > limit_ || queued_ > limit_ - bytes.size())) {
        log::event(log::Level::warn, kModule, "extension_not_reading", {{"queued_bytes", queued_}});
        full_ = true;
        return false;
      }
      queued_ += bytes.size();
      messages_.push_back(std::move(bytes));
    }
    changed_.notify_one();
    return true;
  }
  // Nothing is taken from now on; what is queued is still written.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_one();
  }
  // The next message's bytes; nothing once closed and empty.
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || !messages_.empty(); });
    if (messages_.empty()) return std::nullopt;
    std::string bytes = std::move(messages_.front());
    messages_.pop_front();
    queued_ -= bytes.size();
    if (queued_ <= limit_ / 2) full_ = false;
    return bytes;
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> messages_;
  std::size_t queued_ = 0;
  bool full_ = false;  // refusing, since a message found no room
  bool closed_ = false;
};

// Raised by whoever stops the host first; later raises change nothing.
class Shutdown {
 public:
  void raise() { wake_.notify(); }
  asio::awaitable<void> wait() { (void)co_await wake_.wait_for(std::chrono::hours(24 * 365 * 100)); }

 private:
  runtime::Notify wake_;
};

}  // namespace

std::string browser_arg(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--browser") continue;
    const std::string& name = args[i + 1];
    if (std::ranges::find(install::kSupported, name) != std::end(install::kSupported)) return name;
    ++i;
  }
  return "chrome";
}

std::string_view display_name(std::string_view browser) {
  if (browser == "edge") return "Microsoft Edge";
  if (browser == "brave") return "Brave";
  if (browser == "chromium") return "Chromium";
  return "Google Chrome";
}

Decision decide(std::string_view browser, const fs::path& probe_home, const std::vector<std::string>& parent_names) {
  const fs::path dir = identity::dir_for(probe_home, browser);
  if (const auto launcher = install::foreign_browser(browser, parent_names)) {
    if (*launcher == "brave") {
      return HostError{fmt::format(
          "This Quorvia connection belongs to {}, but {} started it. Quorvia works with Google Chrome and Microsoft "
          "Edge only.",
          display_name(browser), display_name(*launcher))};
    }
    return HostError{fmt::format(
        "This Quorvia connection belongs to {}, but {} started it. Set up {} in Quorvia: Settings → Connections → "
        "Browsers on this computer.",
        display_name(browser), display_name(*launcher), display_name(*launcher))};
  }
  auto loaded = identity::load(dir);
  if (!loaded) return HostError{std::string(kNotInstalled)};
  if (const auto reason = presence::stop_reason(probe_home, dir)) {
    return ExitAtStart{{desktop_message(false), host_exit_message(*reason)}};
  }
  return std::move(*loaded);
}

asio::awaitable<int> run_host(identity::Identity identity, ExtensionBridge::Send send,
                              std::shared_ptr<runtime::Queue<Json>> input, StopReason stop_reason,
                              runtime::Clock::duration interval, server::Limits limits) {
  auto shutdown = std::make_shared<Shutdown>();
  auto channel = DesktopChannel::create([send](bool connected) { send(desktop_message(connected)); });
  send(desktop_message(false));
  auto bridge = ExtensionBridge::create(send, channel);
  auto handler = browser_handler(bridge, [shutdown] { shutdown->raise(); });

  auto tls = server::tls_acceptor(identity);
  std::expected<std::shared_ptr<server::Listener>, IoError> listener = std::unexpected(IoError{});
  if (tls) listener = server::listen_on(identity.port);
  if (!tls || !listener) {
    log::event(log::Level::warn, kModule, "probe_host_listen_failed",
               {{"port", identity.port}, {"error", tls ? listener.error().text() : tls.error().text()}});
    send(host_error_message(kCannotListen));
    co_return 1;
  }

  std::vector<std::string> ops(std::begin(kBrowserOps), std::end(kBrowserOps));
  runtime::AbortHandle server_task =
      runtime::spawn("probe_host_server",
                     [listener = *listener, tls = *tls, identity, handler, channel, ops = std::move(ops),
                      limits]() -> asio::awaitable<void> {
                       co_await server::serve(listener, tls, identity, handler, channel, ops, "browser", limits);
                     });
  runtime::AbortHandle pump = runtime::spawn("probe_host_input", [input, bridge, shutdown]() -> asio::awaitable<void> {
    for (;;) {
      auto message = co_await input->receive();
      if (!message) break;
      bridge->on_message(std::move(*message));
    }
    shutdown->raise();
  });
  runtime::AbortHandle watcher =
      runtime::spawn("probe_host_watch", [stop_reason, channel, send, shutdown, interval]() -> asio::awaitable<void> {
        for (;;) {
          co_await runtime::sleep_for(interval);
          const auto reason = stop_reason();
          if (!reason) continue;
          if (*reason == presence::kDesktopClosed && channel->connected()) continue;
          send(host_exit_message(*reason));
          shutdown->raise();
          co_return;
        }
      });

  co_await shutdown->wait();
  bridge->close(std::string(kChromeDisconnected));
  server_task.abort();
  pump.abort();
  watcher.abort();
  // The listening socket closes with the server task: a host started again on the same port finds it free.
  co_await server_task.ended();
  co_return 0;
}

int run(std::string browser, fs::path probe_home, std::vector<std::string> parent_names, int input, int output,
        runtime::Clock::duration interval) {
  auto decision = decide(browser, probe_home, parent_names);
  if (const auto* refused = std::get_if<HostError>(&decision)) {
    std::cerr << refused->text << "\n" << std::flush;
    (void)native::write(output, host_error_message(refused->text));
    return 1;
  }
  if (const auto* exit = std::get_if<ExitAtStart>(&decision)) {
    for (const auto& message : exit->messages) (void)native::write(output, message);
    return 0;
  }
  const auto identity = std::get<identity::Identity>(std::move(decision));

  // Standard output belongs to the writer thread from here on; the first failed write ends the writing for
  // good.
  auto outbox = std::make_shared<Outbox>(kOutboxBytes);
  auto writer_done = std::make_shared<std::promise<void>>();
  auto written = writer_done->get_future();
  std::thread([outbox, writer_done, output] {
    while (auto bytes = outbox->pop()) {
      if (!native::write_bytes(output, *bytes)) {
        outbox->close();
        break;
      }
    }
    writer_done->set_value();
  }).detach();

  // The reader may still wait on input when the process ends; the exit ends it. It stops reading while the
  // host has not handled what it read, so that a browser that writes faster than the host works waits.
  auto from_extension = std::make_shared<runtime::Queue<Json>>(kInboxMessages);
  auto unreadable = std::make_shared<std::atomic<bool>>(false);
  std::thread([from_extension, input, unreadable] {
    for (;;) {
      auto message = native::read(input);
      if (!message) {
        log::event(log::Level::error, kModule, "extension_message_unreadable", {{"error", message.error().message}});
        unreadable->store(true);
        break;
      }
      if (!*message) break;
      (void)from_extension->send_waiting(std::move(**message));
    }
    from_extension->close();
  }).detach();

  // A message too large for the extension is dropped alone.
  ExtensionBridge::Send send = [outbox](Json message) {
    auto bytes = native::encode(message);
    if (!bytes) {
      log::event(log::Level::warn, kModule, "native_message_dropped", {{"error", bytes.error().message}});
      return false;
    }
    return outbox->push(std::move(*bytes));
  };
  const fs::path identity_dir = identity.dir;
  StopReason stop_reason = [probe_home, identity_dir]() -> std::optional<std::string> {
    if (auto reason = presence::stop_reason(probe_home, identity_dir)) return std::string(*reason);
    return std::nullopt;
  };
  int code = runtime::block_on(run_host(identity, send, from_extension, stop_reason, interval));
  // Input the extension could not frame ends the host as a failure; the reason is in the log.
  if (code == 0 && unreadable->load()) code = 1;
  from_extension->abandon();
  outbox->close();
  runtime::shutdown_shared();
  (void)written.wait_for(kWriterGrace);
  return code;
}

int main(const std::vector<std::string>& args) {
  const char* filter = std::getenv("SPDLOG_LEVEL");
  if (filter == nullptr || !log::set_filter(filter)) (void)log::set_filter("warn");
  // A closed extension must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string browser = browser_arg(args);
  return run(browser, paths::probe_home_with(paths::process_env), install::parent_names(), STDIN_FILENO, STDOUT_FILENO,
             kWatchInterval);
}

}  // namespace quorvia::host
