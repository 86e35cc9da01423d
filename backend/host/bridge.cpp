/*
 * Relays calls both ways between the browser extension and the desktop. Requests to the extension
 * wait on a slot in `pending_` until `on_message` gets the reply with the same id; calls from the
 * extension run as tasks listed in `calls_`, go through `desktop_`, and return as one or more
 * queued pieces. Map entries are taken out under the lock and completed or aborted after it,
 * except in `close`, which does both under it. Running call tasks hold a shared pointer to the
 * bridge, so it must be owned by one, as `create` arranges.
 */
#include "backend/host/bridge.hpp"

#include <fmt/format.h>

#include <limits>

#include "backend/browser/probe.hpp"
#include "backend/browser/protocol.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/host/native.hpp"

namespace quorvia::host {

std::shared_ptr<ExtensionBridge> ExtensionBridge::create(Send send, std::shared_ptr<DesktopChannel> desktop,
                                                         runtime::Clock::duration chat_turn_wait,
                                                         runtime::Clock::duration call_wait) {
  return std::shared_ptr<ExtensionBridge>(
      new ExtensionBridge(std::move(send), std::move(desktop), chat_turn_wait, call_wait));
}

ExtensionBridge::ExtensionBridge(Send send, std::shared_ptr<DesktopChannel> desktop,
                                 runtime::Clock::duration chat_turn_wait, runtime::Clock::duration call_wait)
    : send_(std::move(send)),
      desktop_(std::move(desktop)),
      chat_turn_wait_(chat_turn_wait),
      call_wait_(call_wait),
      state_(std::make_shared<const Json>(Json::object())) {}

ExtensionBridge::~ExtensionBridge() = default;

void ExtensionBridge::send(Json message) const { (void)send_(std::move(message)); }

Json ExtensionBridge::state() const {
  std::lock_guard lock(state_mutex_);
  return *state_;
}

void ExtensionBridge::on_message(Json message) {
  const Json* type = json::find(message, "type");
  // A missing or non-string "type" leaves `kind` empty, so the message is treated as a reply.
  const std::string kind = type != nullptr && type->is_string() ? type->get<std::string>() : std::string();
  if (kind == "cancel_call") {
    runtime::AbortHandle task;
    {
      std::lock_guard lock(calls_mutex_);
      const auto found = calls_.find(probe::id_of(message));
      if (found == calls_.end()) return;
      // Taking the handle out and erasing the entry together means a second cancel for the same id
      // finds nothing, and the abort runs without the lock.
      task = std::move(found->second.task);
      calls_.erase(found);
    }
    task.abort();
  } else if (kind == "state") {
    message.erase("type");
    // The new value is built before the lock is taken, so `state()` copies either the whole old
    // report or the whole new one.
    auto replaced = std::make_shared<const Json>(std::move(message));
    std::lock_guard lock(state_mutex_);
    state_ = std::move(replaced);
  } else if (kind == "call") {
    start_call(std::move(message));
  } else {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(pending_mutex_);
      const auto found = pending_.find(probe::id_of(message));
      if (found == pending_.end()) return;
      slot = std::move(found->second);
      pending_.erase(found);
    }
    slot->complete(protocol::outcome_of(message, kBrowserRefused));
  }
}

asio::awaitable<ExtensionBridge::Outcome> ExtensionBridge::request(std::string op, Json args) {
  co_return co_await request_within(std::move(op), std::move(args), kExtensionWait);
}

asio::awaitable<ExtensionBridge::Outcome> ExtensionBridge::request_within(std::string op, Json args,
                                                                          runtime::Clock::duration limit) {
  // Ids count up from "1" and are not reused within a bridge, so a late reply cannot complete a
  // newer request.
  const std::string id = std::to_string(++next_id_);
  Json message = Json::object();
  message["id"] = id;
  message["op"] = std::move(op);
  message["args"] = std::move(args);
  // Checked here, so that only this request fails: the writer would drop it, and it would wait in vain.
  if (auto encoded = native::encode(message); !encoded) co_return std::unexpected(std::move(encoded).error().message);

  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(pending_mutex_);
    // Registered before the send, because the reply may arrive on another thread before `send_`
    // has even returned.
    pending_[id] = slot;
  }
  // However the wait ends (reply, time-out, the caller's abort), the entry goes; a late reply finds nothing.
  struct Forget {
    // Both references stay valid: `id` is declared earlier in the coroutine frame and so is
    // destroyed after this guard. Erasing an id that `on_message` or `close` already removed does
    // nothing.
    ExtensionBridge& bridge;
    const std::string& id;
    ~Forget() {
      std::lock_guard lock(bridge.pending_mutex_);
      bridge.pending_.erase(id);
    }
  } forget{*this, id};
  if (!send_(std::move(message))) co_return std::unexpected(std::string(kBrowserNotReading));
  const bool woken = co_await slot->wait_for(limit);
  auto outcome = slot->take();
  // An outcome is looked for before `woken` is consulted, so a reply landing just as the wait
  // times out is still returned.
  if (outcome) co_return std::move(*outcome);
  co_return std::unexpected(std::string(woken ? kChromeDisconnected : kBrowserTimedOut));
}

void ExtensionBridge::close(std::string reason) {
  {
    std::lock_guard lock(pending_mutex_);
    // The exchange empties the member first; the loop then walks the old map, which lives until
    // the loop ends.
    for (auto& [id, slot] : std::exchange(pending_, {})) slot->complete(std::unexpected(reason));
  }
  std::lock_guard lock(calls_mutex_);
  for (auto& [id, call] : std::exchange(calls_, {})) call.task.abort();
}

void ExtensionBridge::start_call(Json message) {
  const std::string id = probe::id_of(message);
  // The handle is stored before the task runs, so that a call ending at once finds and removes it.
  runtime::AbortHandle handle = runtime::AbortHandle::unstarted();
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(calls_mutex_);
    // The serial tells apart calls that share an id, since that id is chosen by the extension and
    // may repeat.
    serial = ++call_serial_;
    calls_[id] = Call{serial, handle};  // an earlier call of the same id keeps running, unlisted
  }
  auto self = shared_from_this();
  (void)runtime::spawn("probe_host_call",
                       [self, handle, serial, id, message = std::move(message)]() mutable -> asio::awaitable<void> {
                         (void)co_await runtime::run_abortable(handle, self->relay_call(std::move(message)));
                         self->forget_call(id, serial);
                       });
}

void ExtensionBridge::forget_call(const std::string& id, std::uint64_t serial) {
  std::lock_guard lock(calls_mutex_);
  const auto found = calls_.find(id);
  // Example: call "7" runs with serial 1 and a second "7" replaces its entry with serial 2. When
  // the first ends, 1 does not match 2, so the entry stays and a "cancel_call" still reaches the
  // second.
  if (found != calls_.end() && found->second.serial == serial) calls_.erase(found);
}

asio::awaitable<bool> ExtensionBridge::relay_call(Json message) {
  const std::string id = probe::id_of(message);
  // A missing op becomes "", which `DesktopChannel::call` refuses with "Unknown call ''."; the
  // extension thus still gets an answer.
  std::string op = json::string_at(message, "op").value_or("");
  const Json* args = json::find(message, "args");
  Outcome outcome;
  if (args == nullptr || !args->is_object()) {
    outcome = std::unexpected(std::string(kNotAnObject));
  } else {
    // Chosen while `op` still holds its text, as the call below moves it away. By default a
    // "chat_turn" may take 900 seconds and other calls 30.
    const auto limit = op == "chat_turn" ? chat_turn_wait_ : call_wait_;
    outcome = co_await desktop_->call(std::move(op), *args, limit);
  }
  // Refusals and time-outs take this same path, with "ok" false and the text under "error", so the
  // extension need not tell where a call failed.
  Json answer = Json::object();
  answer["type"] = "call_result";
  answer["id"] = id;
  answer["ok"] = outcome.has_value();
  if (outcome) {
    answer["result"] = std::move(*outcome);
  } else {
    answer["error"] = std::move(outcome).error();
  }
  for (auto& piece : chunked(answer, id)) {
    if (!send_(std::move(piece))) break;  // the extension is not reading: the rest would be dropped too
  }
  co_return true;
}

Json status_report(const Json& state, runtime::Clock::time_point started, runtime::Clock::time_point now) {
  Json extension = Json::object();
  const Json* version = json::find(state, "version");
  extension["version"] = version != nullptr ? *version : Json(nullptr);
  const Json* paused = json::find(state, "paused");
  // Missing, null and false mean not paused; any other value, even a string, counts as paused.
  extension["paused"] = paused != nullptr && !paused->is_null() && *paused != false;
  const Json* pending = json::find(state, "pending");
  std::int64_t approvals = 0;
  if (pending != nullptr && pending->is_number_integer()) {
    // Unsigned and signed integers are read separately so that a value above the int64 maximum
    // stays 0 rather than wrapping to a negative count. So 3 gives 3, while 2.5, "3" or a missing
    // field gives 0.
    if (pending->is_number_unsigned()) {
      const auto value = pending->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        approvals = static_cast<std::int64_t>(value);
    } else {
      approvals = pending->get<std::int64_t>();
    }
  }
  extension["pending_approvals"] = approvals;
  Json report = Json::object();
  report["type"] = "status";
  // The cast drops the fraction: 61.9 seconds are reported as 61.
  report["uptime"] = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
  report["extension"] = std::move(extension);
  return report;
}

std::shared_ptr<server::Handler> browser_handler(std::shared_ptr<ExtensionBridge> bridge,
                                                 std::function<void()> shutdown) {
  auto handler = std::make_shared<server::Handler>();
  // The coroutine reads `bridge` and `shutdown` through this stored closure, so the handler must
  // live until every dispatch it started has ended.
  handler->dispatch = [bridge, shutdown](std::string op, Json args) -> asio::awaitable<ExtensionBridge::Outcome> {
    if (!args.is_object()) co_return std::unexpected(std::string(kNotAnObject));
    if (op == "shutdown") {
      (void)runtime::spawn("probe_host_shutdown", [shutdown]() -> asio::awaitable<void> {
        // The wait runs in a task of its own, so the empty answer is returned without waiting for
        // it and has time to leave before `shutdown` runs.
        co_await runtime::sleep_for(kShutdownDelay);
        shutdown();
      });
      co_return Json::object();
    }
    if (op == "configure") {
      Json settings = Json::object();
      settings["type"] = "settings";
      for (const char* key : {"language", "theme", "extension_version"}) {
        if (const Json* value = json::find(args, key))
          settings[key] = value->is_string() ? value->get<std::string>() : std::string();
      }
      // "type" is always present, so a size of 1 means none of the three settings was given and
      // nothing is sent. {"theme": "dark"} makes it 2. A setting that is not a string is sent as
      // "" and still counts.
      if (settings.size() > 1) bridge->send(std::move(settings));
      co_return Json::object();
    }
    if (op == "ping") co_return Json::object();
    co_return co_await bridge->request(std::move(op), std::move(args));
  };
  handler->status = [bridge](runtime::Clock::time_point started) {
    return status_report(bridge->state(), started, runtime::Clock::now());
  };
  return handler;
}

}  // namespace quorvia::host
