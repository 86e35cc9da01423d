/*
 * Carries calls to whichever desktop connection is attached and pairs the replies with their
 * waiters. `call` registers a slot and queues the frame under one lock, then waits; `on_reply`,
 * `attach` or `detach` completes the slot, or the wait times out. The connection number stored
 * with the queue keeps a late `detach` or cancel from touching a newer desktop.
 */
#include "backend/host/channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "backend/browser/probe.hpp"
#include "backend/browser/protocol.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"

namespace quorvia::host {

std::shared_ptr<DesktopChannel> DesktopChannel::create(OnConnection on_connection) {
  return std::shared_ptr<DesktopChannel>(new DesktopChannel(std::move(on_connection)));
}

DesktopChannel::DesktopChannel(OnConnection on_connection) : on_connection_(std::move(on_connection)) {}

DesktopChannel::~DesktopChannel() = default;

void DesktopChannel::fail_pending(std::string_view message) {
  // The map is emptied before the slots complete, and the mutex is not recursive, so callers lock
  // it first.
  for (auto& [id, slot] : std::exchange(pending_, {})) slot->complete(std::unexpected(std::string(message)));
}

void DesktopChannel::attach(std::uint64_t conn, OutSender queue) {
  {
    std::lock_guard lock(mutex_);
    // Failing the old calls and replacing the queue share one lock hold, so no call can slip in
    // between and wait on the old connection.
    fail_pending(kReplaced);
    attached_.emplace(conn, std::move(queue));
  }
  if (on_connection_) on_connection_(true);
}

void DesktopChannel::detach(std::uint64_t conn) {
  {
    std::lock_guard lock(mutex_);
    // After attach(1) and attach(2), the late detach(1) stops here: connection 2 keeps its calls,
    // and no false is reported.
    if (!attached_ || attached_->first != conn) return;
    attached_.reset();
    fail_pending(kConnectionClosed);
  }
  if (on_connection_) on_connection_(false);
}

bool DesktopChannel::connected() const {
  std::lock_guard lock(mutex_);
  return attached_.has_value();
}

void DesktopChannel::on_reply(const Json& frame) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    // The connection needs no check, since ids keep counting across connections.
    const auto found = pending_.find(probe::id_of(frame));
    if (found == pending_.end()) return;
    slot = std::move(found->second);
    pending_.erase(found);
  }
  slot->complete(protocol::outcome_of(frame, kDesktopRefused));
}

void DesktopChannel::abandon(const std::string& id, std::uint64_t conn) {
  std::lock_guard lock(mutex_);
  pending_.erase(id);
  // A newer desktop never received this call, so it gets no cancel.
  if (attached_ && attached_->first == conn) {
    Json cancel = Json::object();
    cancel["type"] = "cancel";
    cancel["id"] = id;
    (void)attached_->second.put_text(protocol::encode(cancel));
  }
}

asio::awaitable<DesktopChannel::Outcome> DesktopChannel::call(std::string op, Json args,
                                                              runtime::Clock::duration timeout) {
  if (std::ranges::find(kCallOps, op) == std::end(kCallOps))
    co_return std::unexpected(fmt::format("Unknown call '{}'.", op));
  const std::string id = std::to_string(++next_id_);
  auto slot = std::make_shared<Slot>();
  Json frame = Json::object();
  frame["type"] = "call";
  frame["id"] = id;
  frame["op"] = std::move(op);
  frame["args"] = std::move(args);
  std::string text = protocol::encode(frame);
  if (text.size() > protocol::kMaxMessageBytes) {
    // The desktop would end the whole link over a message this large; the call fails alone.
    const auto mib = std::lround(static_cast<double>(text.size()) / (1024.0 * 1024.0));
    co_return std::unexpected(fmt::format("The call is too large to send to Quorvia ({} MiB).", mib));
  }
  std::uint64_t conn = 0;
  {
    std::lock_guard lock(mutex_);
    if (!attached_) co_return std::unexpected(std::string(kNotConnected));
    // Remembered so that a cancel goes only to the connection that got the call.
    conn = attached_->first;
    pending_[id] = slot;
    (void)attached_->second.put_text(std::move(text));
  }

  // Armed while the call waits: a waiter that is abandoned (its task aborted mid-wait) tells the desktop.
  struct CancelOnDrop {
    // Keeps the channel alive until the destructor has run. No suspension lies between registering
    // the slot and arming this guard, so an abort cannot leave the entry behind.
    std::shared_ptr<DesktopChannel> channel;
    const std::string& id;
    std::uint64_t conn;
    bool armed = true;
    ~CancelOnDrop() {
      if (armed) channel->abandon(id, conn);
    }
  } guard{shared_from_this(), id, conn};

  const bool woken = co_await slot->wait_for(timeout);
  // Disarmed once the wait returns, so a time-out sends no cancel either.
  guard.armed = false;
  {
    std::lock_guard lock(mutex_);
    // Needed after a time-out; a reply or a lost connection has already removed the entry.
    pending_.erase(id);
  }
  auto outcome = slot->take();
  if (outcome) co_return std::move(*outcome);
  co_return std::unexpected(std::string(woken ? kConnectionClosed : kDesktopTimedOut));
}

}  // namespace quorvia::host
