#pragma once
// The probe host's TLS WebSocket server on 127.0.0.1: the listener, and one session per connection. A
// session proves that its peer knows the pairing key ("hello", "auth"), announces the machine ("ready"),
// makes its connection the attached desktop (closing an older one with 4409), then answers each "req"
// through the host's `Handler` with a "res", passes "reply" frames to the `DesktopChannel` and sends a
// "status" every status interval. Sessions report nothing and log nothing: every failure ends the
// connection, with a close code where one is due.
//
// Boost.Beast and Asio SSL stay in server.cpp; the TLS context and the listener are opaque here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/host/channel.hpp"
#include "backend/host/files.hpp"
#include "backend/host/identity.hpp"

namespace quorvia::host::server {

inline constexpr std::string_view kProbeVersion = "0.1.0";

// The host's work, shared by every session and called from several tasks at once.
struct Handler {
  // One operation the desktop asked for (its op is one of the server's `ops`, its args never null): the
  // result, or one sentence for the desktop.
  std::function<asio::awaitable<std::expected<Json, std::string>>(std::string op, Json args)> dispatch;
  // The whole "status" frame, given the instant the server started.
  std::function<Json(runtime::Clock::time_point started)> status;
};

// The limits of the connections; tests shorten them.
struct Limits {
  std::chrono::milliseconds auth_wait{10'000};     // from "hello" to the desktop's first frame
  std::chrono::milliseconds refusal_delay{1'000};  // a wrong proof is answered with 4401 this much later
  std::chrono::milliseconds status_every{10'000};
  std::chrono::milliseconds handshake{10'000};    // each of the TLS handshake, the upgrade, a close
  std::chrono::milliseconds accept_pause{100};    // after a failed accept
  std::chrono::milliseconds writer_grace{1'000};  // a queued close or answer may still go out
  // Connections not yet past "auth": one more closes the one that came first, so that a crowd of idle
  // connections cannot keep a desktop out or use up the process's descriptors.
  std::size_t unauthenticated{64};
  // What an authenticated connection may have queued for writing (a desktop that does not read past this
  // is closed); room for the largest message and then some.
  std::size_t queued_bytes{32 * 1024 * 1024};
};

// The server's TLS configuration: the certificate chain of the identity's `probe.crt` and the key of its
// `probe.key`, TLS 1.2 and 1.3, no client certificates.
struct Tls;
[[nodiscard]] std::expected<std::shared_ptr<Tls>, IoError> tls_acceptor(const identity::Identity& identity);

// A bound and listening TCP socket on 127.0.0.1.
struct Listener;
// Port 0 takes a free port. Fails with the system's error (the port is taken, ...).
[[nodiscard]] std::expected<std::shared_ptr<Listener>, IoError> listen_on(std::uint16_t port);
[[nodiscard]] std::uint16_t port_of(const Listener& listener);

// Accepts connections until its task is aborted; each runs in a task of its own: TLS, the upgrade at
// "/ws" (any other path is answered 404), then the session. At most `limits.unauthenticated` connections
// wait for their "auth" at once; accepting one more closes the oldest of them. `ops` are the op names the handler
// accepts; `kind` is the machine kind of "ready". Connection ids count from 1 in the order upgrades complete.
asio::awaitable<void> serve(std::shared_ptr<Listener> listener, std::shared_ptr<Tls> tls, identity::Identity identity,
                            std::shared_ptr<Handler> handler, std::shared_ptr<DesktopChannel> channel,
                            std::vector<std::string> ops, std::string kind, Limits limits = {});

// {"kind", "name", "hostname", "os", "os_release", "arch", "probe_version", "protocol"}, in this order,
// with what `uname` tells of this system.
[[nodiscard]] Json machine_info(const identity::Identity& identity, std::string_view kind);

// The "res" frame of one request; its JSON text fits a WebSocket message, so an answer too large for one is
// replaced by a failure that says so.
[[nodiscard]] std::string answer_text(const Json& id, const std::expected<Json, std::string>& outcome);

}  // namespace quorvia::host::server
