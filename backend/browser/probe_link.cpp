// One probe link: the TLS WebSocket connection, its handshake, requests and calls over it, and the
// reconnect loop (Boost.Beast and Asio SSL stay in this file).
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cmath>

#include "backend/browser/probe.hpp"
#include "backend/browser/protocol.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/queue.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"

namespace quorvia::probe {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using WebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr std::string_view kModule = "quorvia::probe";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Wait after a refusal. It stays fixed, unlike the growing delay after a lost connection, and the
// refusal branch of `run` leaves that delay untouched.
constexpr auto kRefusalWait = std::chrono::seconds(60);
constexpr auto kConfigureWait = std::chrono::seconds(30);
constexpr auto kForever = std::chrono::hours(24 * 365);

constexpr std::string_view kMismatch =
    "This machine's certificate is not the one that was paired. Re-pair it if the probe was reinstalled.";
constexpr std::string_view kNotAProbe = "That is not a Quorvia probe.";
constexpr std::string_view kRejectedKey = "The probe rejected the key. Re-pair it if the key was rotated.";
constexpr std::string_view kNotAccepted = "The probe did not accept the connection.";
constexpr std::string_view kReplaced = "Another desktop took over this machine.";
// An internal marker, not a sentence for the person: `next_frame` returns it as the `Lost` message
// for the bad-proof close code, and `open` turns it into an "auth_failed" refusal once the proof
// has been sent.
constexpr std::string_view kAuthFailedClose = "auth_failed";

// The side-panel ops a browser host may call.
constexpr std::string_view kCallOps[] = {
    "track",       "chat_turn",   "stop_task",    "list_tasks",   "start_task",       "get_person",
    "list_agents", "list_topics", "create_topic", "delete_topic", "get_conversation", "save_conversation",
};

// The certificate check of the TLS handshake accepts any certificate: the host's certificate is
// self-signed, and whether it is the paired one is checked right after the handshake, before a byte of
// the WebSocket upgrade is sent. OpenSSL still verifies the handshake signatures against that
// certificate, so the host must hold its key.
struct PinnedLater {
  bool operator()(bool /*preverified*/, ssl::verify_context& /*context*/) const { return true; }
};

ssl::context tls_connector() {
  ssl::context context(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_3_VERSION);
  // Peer verification is switched on so that the callback below decides on the certificate; the
  // decision that counts is the fingerprint comparison in `open`.
  context.set_verify_mode(ssl::verify_peer);
  context.set_verify_callback(PinnedLater{});
  return context;
}

// Strips every bracket at either end, so "[::1]" gives "::1". The result is a view into the
// caller's text and must not outlive it.
std::string_view without_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

// Letters, digits, '-' and '_' in dot-separated labels of 1 to 63 characters, 253 at most in all.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // One trailing dot (a fully qualified name) is allowed, but it still counts toward the 253. A
  // lone "." becomes empty here and fails the label check, as does the empty middle label of
  // "a..b".
  if (name.back() == '.') name.remove_suffix(1);
  for (;;) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = text::is_ascii_alnum(c) || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

// The text that ends up in a `Lost` message. Beast's own deadline error is mapped to the same word
// the `with_timeout` paths use, so every time-out reads alike.
std::string step_error(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return std::string(kTimedOut);
  return ec.message();
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  // `stream_truncated` means the peer dropped the TCP connection without a TLS closing alert. It
  // is treated as an ordinary end, not as a separate error.
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == websocket::error::closed;
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Unix time in seconds with a fraction; a clock set before 1970 gives 0 instead of a negative
// time.
double now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration<double>(since).count();
}

// Rounds to the nearest whole MiB for the messages: 1,572,864 bytes (1.5 MiB) reads as 2, and
// anything under half a MiB as 0.
long mebibytes(std::size_t bytes) { return std::lround(static_cast<double>(bytes) / (1024.0 * 1024.0)); }

Json ended_frame(std::string_view type, Json id, bool ok, Json value) {
  Json frame = Json::object();
  frame["type"] = std::string(type);
  frame["id"] = std::move(id);
  frame["ok"] = ok;
  // Exactly one of the two keys is present, chosen by `ok`, so `value` is the result on success
  // and the error on failure.
  frame[ok ? "result" : "error"] = std::move(value);
  return frame;
}

}  // namespace

// ---- internal records ----

struct Link::Status {
  std::string state = "connecting";
  std::optional<std::string> error;
  Json info = Json::object();
  Json health = Json::object();
  // Set by `serve` and cleared by `run`. Besides being shown in the snapshot, it tells `run` that
  // the attempt which just ended had reached "connected".
  std::optional<double> connected_at;
};

// The current connection's outgoing queue, unbounded: texts written in order by the writer; abandoned once a
// write fails or the connection ends, after which it refuses.
struct Link::Outbox : runtime::Queue<std::string> {};

// Where one request's answer arrives, once.
struct Link::Slot {
  struct HostError {
    std::string message;
  };
  struct LostConnection {
    std::string message;
  };
  // Given to a slot whose place in `pending_` is taken by another request with the same id;
  // `request` reports it as a lost connection.
  struct Dropped {};
  using Outcome = std::variant<Json, HostError, LostConnection, Dropped>;

  std::mutex mutex;
  std::optional<Outcome> outcome;
  runtime::Notify ready;

  // The first outcome wins and later ones are discarded. The outcome is stored before the
  // notification, so a woken waiter finds it.
  void complete(Outcome given) {
    {
      std::lock_guard lock(mutex);
      if (outcome) return;
      outcome = std::move(given);
    }
    ready.notify();
  }
  std::optional<Outcome> take() {
    std::lock_guard lock(mutex);
    // Moving from an optional leaves it engaged, so a `complete` that comes after `take` still
    // sees an outcome and does nothing.
    return std::move(outcome);
  }
};

struct Link::Socket {
  // The stream refers to the TLS context, so `tls` has to be declared before `ws`: it is then
  // built first and destroyed last.
  explicit Socket(const asio::any_io_executor& executor) : tls(tls_connector()), ws(executor, tls) {}
  ssl::context tls;
  WebSocket ws;
};

// ---- the link ----

Link::Link(std::string name, std::string host, std::uint16_t port, std::string fingerprint, std::string key,
           Configure configure, runtime::Clock::duration connect_timeout, runtime::Clock::duration handshake_timeout)
    : name_(std::move(name)),
      host_(std::move(host)),
      port_(port),
      fingerprint_(std::move(fingerprint)),
      key_(std::move(key)),
      configure_(std::move(configure)),
      connect_timeout_(connect_timeout),
      handshake_timeout_(handshake_timeout),
      status_(std::make_unique<Status>()) {}

Link::~Link() = default;

std::shared_ptr<Link> Link::with_timeouts(std::string name, std::string host, std::uint16_t port,
                                          std::string fingerprint, std::string key, Configure configure,
                                          runtime::Clock::duration connect_timeout,
                                          runtime::Clock::duration handshake_timeout) {
  // The constructor is private, which rules out `make_shared`. Links must be owned by a
  // `shared_ptr` because `start`, `serve` and `on_frame` call `shared_from_this`.
  return std::shared_ptr<Link>(new Link(std::move(name), std::move(host), port, std::move(fingerprint), std::move(key),
                                        std::move(configure), connect_timeout, handshake_timeout));
}

void Link::set(std::string state, std::optional<std::string> error) {
  std::lock_guard lock(status_mutex_);
  status_->state = std::move(state);
  status_->error = std::move(error);
}

std::string Link::state() const {
  std::lock_guard lock(status_mutex_);
  return status_->state;
}

Json Link::info() const {
  std::lock_guard lock(status_mutex_);
  return status_->info;
}

bool Link::is_connected_browser() const {
  // State and kind are read under one lock so that they belong together. `info` survives a
  // disconnect, so the kind alone would not show that the link is up.
  std::lock_guard lock(status_mutex_);
  const Json* kind = json::find(status_->info, "kind");
  return status_->state == "connected" && kind != nullptr && *kind == "browser";
}

Json Link::snapshot() const {
  std::lock_guard lock(status_mutex_);
  Json out = Json::object();
  out["state"] = status_->state;
  out["error"] = status_->error ? Json(*status_->error) : Json(nullptr);
  out["info"] = status_->info;
  out["health"] = status_->health;
  out["connected_at"] = status_->connected_at ? Json(*status_->connected_at) : Json(nullptr);
  return out;
}

void Link::wake_if_unreachable() {
  // A refusal can also leave the state "unreachable" (a wrong protocol version, for instance), so
  // its 60-second wait can be cut short too. The waits after "auth_failed", "fingerprint_mismatch"
  // and "replaced" run their full length.
  if (state() == "unreachable") wake_.notify();
}

// ---- the reconnect loop ----

asio::awaitable<void> Link::start() {
  // Both callbacks hold `self`, which keeps the link alive for as long as the loop runs, even
  // after the registry has let go of it.
  auto self = shared_from_this();
  // Named first: g++ 12 destroys an aggregate temporary inside a co_await twice.
  Attempts attempts{
      .session = [self]() { return self->session(); },
      .wait = [self](runtime::Clock::duration limit) { return self->pause(limit); },
  };
  co_await run(std::move(attempts));
}

asio::awaitable<bool> Link::pause(runtime::Clock::duration limit) { return wake_.wait_for(limit); }

asio::awaitable<void> Link::run(Attempts attempts) {
  // Seconds to wait after a lost connection, doubled each time up to the cap: 1, 2, 4, 8, 16, 30,
  // 30 for a remote host, and 1, 2, 2 for a loopback one.
  double delay = 1;
  const double cap = is_loopback(host_) ? 2 : 30;
  for (;;) {
    set("connecting", std::nullopt);
    // Handed over through a void task: g++ 12 destroys the result of a co_await twice when the task is
    // cancelled right after it.
    auto outcome_of = std::make_shared<std::optional<Ended>>();
    // The lambda captures nothing and takes its arguments by value, so the session function and
    // the result holder live in the coroutine's own frame while it is suspended.
    auto attempt = [](std::function<asio::awaitable<Ended>()> session,
                      std::shared_ptr<std::optional<Ended>> out) -> asio::awaitable<void> {
      out->emplace(co_await session());
    };
    co_await attempt(attempts.session, outcome_of);
    // This test must come before the result is read, because a cancelled attempt may have left
    // `outcome_of` empty.
    if (co_await cancelled()) co_return;  // a cancelled connection leaves the status as it was
    const Ended outcome = std::move(**outcome_of);
    runtime::Clock::duration wait{};
    if (const auto* lost = std::get_if<Lost>(&outcome)) {
      set("unreachable", lost->message);
      wait = std::chrono::duration_cast<runtime::Clock::duration>(std::chrono::duration<double>(delay));
      delay = std::min(delay * 2, cap);
    } else {
      const auto& refused = std::get<Refused>(outcome);
      log::event(log::Level::warn, kModule, "remote_machine_refused", {{"machine", name_}, {"state", refused.kind}});
      set(refused.kind, refused.message);
      wait = kRefusalWait;
    }
    {
      std::lock_guard lock(status_mutex_);
      // Only `serve` sets `connected_at`, so a value here means the handshake had succeeded, and
      // later failures start again from a delay of 1 second. Attempts that fail before "ready"
      // keep the doubled delay.
      if (status_->connected_at) {
        status_->connected_at.reset();
        delay = 1;
      }
    }
    // By now the state is no longer "connected" and a served connection's queue has been
    // abandoned, so no further request can be sent on it. Those already waiting are failed here
    // instead of running into their time-outs.
    fail_pending(kLostConnection);
    {
      std::lock_guard lock(out_mutex_);
      out_.reset();
    }
    (void)co_await attempts.wait(wait);
  }
}

// ---- one connection ----

namespace {

// The next text frame while the handshake runs: each message waited for at most `limit`. The host's close
// 4401 reads as Lost "auth_failed", any other close or end as the probe closing the connection.
asio::awaitable<std::variant<Json, Ended>> next_frame(WebSocket& ws, runtime::Clock::duration limit) {
  for (;;) {
    beast::flat_buffer buffer;
    auto read = [&ws, &buffer]() -> asio::awaitable<boost::system::error_code> {
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      (void)n;
      co_return ec;
    };
    // The limit covers one message, not the whole call: a binary message is skipped below and the
    // wait starts again in full.
    auto ec = co_await runtime::with_timeout(read(), limit);
    if (!ec) co_return Ended{Lost{std::string(kTimedOut)}};
    // The close code has to be tested before `is_end_of_stream`, which also matches `closed` and
    // would report a rejected proof as an ordinary close.
    if (*ec == websocket::error::closed && ws.reason().code == protocol::kCloseBadProof)
      co_return Ended{Lost{std::string(kAuthFailedClose)}};
    if (is_end_of_stream(*ec)) co_return Ended{Lost{std::string(kClosed)}};
    if (*ec) co_return Ended{Lost{ec->message()}};
    if (!ws.got_text()) continue;
    auto frame = protocol::decode(beast::buffers_to_string(buffer.data()));
    if (!frame) co_return Ended{Refused{std::string(kNotAProbe), "unreachable"}};
    co_return std::move(*frame);
  }
}

}  // namespace

asio::awaitable<Ended> Link::session() {
  // The socket lives in this coroutine's frame, and `open` and `serve` only borrow it. When the
  // session ends or is cancelled, its destruction drops the connection.
  Socket socket(co_await asio::this_coro::executor);
  std::variant<Json, Ended> opened;  // assigned after: see `run`
  opened = co_await open(socket);
  if (auto* ended = std::get_if<Ended>(&opened)) co_return std::move(*ended);
  co_return co_await serve(socket, std::move(std::get<Json>(opened)));
}

asio::awaitable<std::variant<Json, Ended>> Link::open(Socket& socket) {
  const std::string bare(without_brackets(host_));
  boost::system::error_code parse_error;
  const auto address = asio::ip::make_address(bare, parse_error);
  const bool is_address = !parse_error;
  // Checked before any network step, so a malformed host fails at once. It is still a `Lost`, so
  // the loop keeps retrying it with the growing delay.
  if (!is_address && !is_dns_name(bare)) co_return Ended{Lost{"invalid dns name"}};

  auto& tcp = beast::get_lowest_layer(socket.ws);
  std::vector<Tcp::endpoint> endpoints;
  if (is_address) {
    endpoints.emplace_back(address, port_);
  } else {
    Tcp::resolver resolver(co_await asio::this_coro::executor);
    auto resolve = [&]() -> asio::awaitable<std::pair<boost::system::error_code, Tcp::resolver::results_type>> {
      const std::string service = std::to_string(port_);
      auto [ec, results] = co_await resolver.async_resolve(bare, service, kTuple);
      co_return std::pair{ec, std::move(results)};
    };
    // The resolver has no deadline of its own, hence the wrapper; the later steps use the deadline
    // of the TCP stream. Resolving, connecting and the TLS handshake each get the full
    // `connect_timeout_`, so with 10 seconds a named host can take up to 30 before the WebSocket
    // upgrade.
    auto resolved = co_await runtime::with_timeout(resolve(), connect_timeout_);
    if (!resolved) co_return Ended{Lost{std::string(kTimedOut)}};
    if (resolved->first) co_return Ended{Lost{resolved->first.message()}};
    for (const auto& entry : resolved->second) endpoints.push_back(entry.endpoint());
  }
  tcp.expires_after(connect_timeout_);
  {
    // Endpoints are tried in order until one accepts, and the deadline set above covers the whole
    // list, not each address.
    auto [ec, endpoint] = co_await tcp.async_connect(endpoints, kTuple);
    (void)endpoint;
    if (ec) co_return Ended{Lost{step_error(ec)}};
  }

  auto& tls = socket.ws.next_layer();
  // Server name indication is defined for DNS names only, so it is left out when the host is an IP
  // address.
  if (!is_address) SSL_set_tlsext_host_name(tls.native_handle(), bare.c_str());
  tcp.expires_after(connect_timeout_);
  {
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (ec) co_return Ended{Lost{step_error(ec)}};
  }
  // From here the WebSocket stream's own timeouts apply. A TCP deadline left running would cut off
  // a healthy connection later.
  tcp.expires_never();

  {
    // `SSL_get1_peer_certificate` returns a reference the caller owns, so it has to be freed on
    // every path.
    std::unique_ptr<X509, decltype(&X509_free)> certificate(SSL_get1_peer_certificate(tls.native_handle()), &X509_free);
    std::string presented;
    if (certificate) {
      const int size = i2d_X509(certificate.get(), nullptr);
      if (size > 0) {
        std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
        // `i2d_X509` moves the pointer it is given past the bytes it writes, so it gets this copy
        // and `der` keeps its start. The earlier call with null only measured the size.
        unsigned char* out = der.data();
        i2d_X509(certificate.get(), &out);
        presented = protocol::fingerprint_of(der);
      }
    }
    // An unreadable or absent certificate counts as a mismatch. Without the empty test it would
    // equal an empty stored fingerprint.
    if (presented.empty() || presented != fingerprint_)
      co_return Ended{Refused{std::string(kMismatch), "fingerprint_mismatch"}};
  }

  // An incoming message above this size makes the read fail and so ends the connection. `request`
  // and `run_call` hold outgoing texts to the same limit.
  socket.ws.read_message_max(protocol::kMaxMessageBytes);
  socket.ws.set_option(websocket::stream_base::timeout{handshake_timeout_, websocket::stream_base::none(), false});
  {
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 9000
    // becomes "[::1]:9000".
    const std::string authority =
        bare.find(':') != std::string::npos ? fmt::format("[{}]:{}", bare, port_) : fmt::format("{}:{}", bare, port_);
    const std::string path(protocol::kPath);
    auto [ec] = co_await socket.ws.async_handshake(authority, path, kTuple);
    if (ec) co_return Ended{Lost{step_error(ec)}};
  }

  std::variant<Json, Ended> hello;
  hello = co_await next_frame(socket.ws, handshake_timeout_);
  if (auto* ended = std::get_if<Ended>(&hello)) co_return std::move(*ended);
  // `frame`, `nonce` and `version` all point into `hello`, so `hello` must stay unchanged until
  // the proof is built; the next answer gets a variant of its own.
  const Json& frame = std::get<Json>(hello);
  const Json* nonce = json::find(frame, "nonce");
  if (frame["type"] != "hello" || nonce == nullptr || !nonce->is_string())
    co_return Ended{Refused{std::string(kNotAProbe), "unreachable"}};
  const Json* version = json::find(frame, "version");
  // The version must be a JSON integer; a float or a string is refused even if it reads the same.
  // The message shows the value as JSON, so a string appears in its quotes.
  const bool is_one = version != nullptr && version->is_number_integer() && *version == protocol::kVersion;
  if (!is_one) {
    const std::string spoken = version == nullptr || version->is_null() ? "None" : json::dump(*version);
    co_return Ended{Refused{fmt::format("The probe speaks protocol {}; this app speaks {}. Update the older one.",
                                        spoken, protocol::kVersion),
                            "unreachable"}};
  }

  Json auth = Json::object();
  auth["type"] = "auth";
  // The frame carries what `proof_for` makes from the key and this connection's nonce; the key
  // itself is not put in it.
  auth["proof"] = protocol::proof_for(key_, nonce->get<std::string>());
  socket.ws.text(true);
  {
    // Named because `asio::buffer` does not copy: the text must stay alive until the write has
    // finished.
    const std::string text = protocol::encode(auth);
    auto [ec, n] = co_await socket.ws.async_write(asio::buffer(text), kTuple);
    (void)ec;  // a failed send shows in the next read
    (void)n;
  }

  std::variant<Json, Ended> ready;
  ready = co_await next_frame(socket.ws, handshake_timeout_);
  if (auto* ended = std::get_if<Ended>(&ready)) {
    // Only at this point, after the proof was sent, does the marker mean a rejected key. The same
    // close before "hello" stays a `Lost` and is retried with the growing delay.
    if (const auto* lost = std::get_if<Lost>(ended); lost != nullptr && lost->message == kAuthFailedClose)
      co_return Ended{Refused{std::string(kRejectedKey), "auth_failed"}};
    co_return std::move(*ended);
  }
  if (std::get<Json>(ready)["type"] != "ready") co_return Ended{Refused{std::string(kNotAccepted), "unreachable"}};
  co_return std::move(std::get<Json>(ready));
}

asio::awaitable<Ended> Link::serve(Socket& socket, Json ready) {
  using namespace asio::experimental::awaitable_operators;
  auto outbox = std::make_shared<Outbox>();
  {
    std::lock_guard lock(status_mutex_);
    const Json* info = json::find(ready, "info");
    // Replaced on every connection, with an empty object when "info" is missing or not an object,
    // so that lookups of "kind" always have an object to search.
    status_->info = info != nullptr && info->is_object() ? *info : Json::object();
    status_->state = "connected";
    status_->error.reset();
    status_->connected_at = now_seconds();
  }
  {
    std::lock_guard lock(out_mutex_);
    out_ = outbox;
  }
  log::event(log::Level::info, kModule, "remote_machine_connected", {{"machine", name_}});
  auto self = shared_from_this();
  // `sync` needs a task of its own because its answer arrives through the reader started further
  // down. Awaiting it here would block until its 30-second limit passed.
  runtime::AbortHandle configure =
      runtime::spawn("probe_sync", [self]() -> asio::awaitable<void> { co_await self->sync(); });

  // Also on cancellation: the connection's queue refuses from here on and the configure task stops.
  struct Leave {
    Link& link;
    std::shared_ptr<Outbox> outbox;
    runtime::AbortHandle configure;
    ~Leave() {
      configure.abort();
      outbox->abandon();
      // The queue is cleared only if it is still this connection's, so a late exit cannot remove
      // the queue of another one.
      std::lock_guard lock(link.out_mutex_);
      if (link.out_ == outbox) link.out_.reset();
    }
  } leave{*this, outbox, configure};

  WebSocket& ws = socket.ws;
  // A served connection may stay quiet for any length of time, so the handshake limit is lifted
  // and no idle limit takes its place.
  socket.ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});

  // Once the queue is abandoned the writer waits for the reader, which decides how the connection ended.
  auto writer = [&ws, outbox]() -> asio::awaitable<void> {
    // One text is written at a time and `text` owns it until the write ends; a WebSocket stream
    // allows only one write in progress.
    while (auto text = co_await outbox->receive()) {
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(*text), kTuple);
      (void)n;
      if (ec) outbox->abandon();
    }
    // Returning would let the writer win the `||` below, which would cancel the reader and leave
    // no `ReaderEnd` to take from the result.
    co_await runtime::sleep_for(kForever);
  };
  auto reader = [this, &ws]() -> asio::awaitable<Ended> {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      (void)n;
      if (ec == websocket::error::closed) {
        // A takeover is a refusal, so this desktop waits 60 seconds before trying again instead of
        // pulling the machine back within a second or two.
        if (ws.reason().code == protocol::kCloseReplaced) co_return Refused{std::string(kReplaced), "replaced"};
        co_return Lost{std::string(kClosed)};
      }
      if (is_end_of_stream(ec)) co_return Lost{std::string(kClosed)};
      if (ec) co_return Lost{ec.message()};
      // Frames are handled one by one in the order received, and the next read waits for this to
      // return. That is why calls are spawned as tasks.
      if (ws.got_text()) on_frame(beast::buffers_to_string(buffer.data()));
    }
  };
  // Wrapped, because `||` would flatten a variant result into its own alternatives.
  struct ReaderEnd {
    Ended ended;
  };
  auto read_all = [&reader]() -> asio::awaitable<ReaderEnd> {
    ReaderEnd end;
    end.ended = co_await reader();
    co_return end;
  };
  std::variant<ReaderEnd, std::monostate> ended;
  // Reader and writer share one stream, which is not thread-safe, so both run on a strand.
  // Whichever finishes first cancels the other.
  ended = co_await runtime::on_strand(read_all() || writer());
  co_return std::move(std::get<0>(ended).ended);
}

// ---- frames while serving ----

void Link::on_frame(std::string_view text) {
  auto decoded = protocol::decode(text);
  if (!decoded) return;
  Json frame = std::move(*decoded);
  const std::string type = frame["type"].get<std::string>();
  if (type == "res") {
    std::shared_ptr<Slot> slot;
    {
      // The slot is taken out under the lock and completed after it. An answer that is repeated,
      // or comes after its request gave up, finds no entry and is ignored.
      std::lock_guard lock(pending_mutex_);
      const auto found = pending_.find(id_of(frame));
      if (found == pending_.end()) return;
      slot = std::move(found->second);
      pending_.erase(found);
    }
    auto outcome = protocol::outcome_of(frame, "failed");
    if (outcome) {
      slot->complete(std::move(*outcome));
    } else {
      slot->complete(Slot::HostError{std::move(outcome).error()});
    }
  } else if (type == "status") {
    // What remains of the frame after "type" becomes the whole health object; nothing is merged
    // with the previous one.
    frame.erase("type");
    std::lock_guard lock(status_mutex_);
    status_->health = std::move(frame);
  } else if (type == "call") {
    const std::string id = id_of(frame);
    std::string op = json::string_at(frame, "op").value_or("");
    const Json* given_args = json::find(frame, "args");
    Json args = given_args != nullptr ? *given_args : Json(nullptr);
    const Json* given_id = json::find(frame, "id");
    Json id_value = given_id != nullptr ? *given_id : Json(nullptr);

    // A refusal found here goes through `run_call` like a real outcome, so the host gets a reply
    // for it as well. The checks run in order, so a host that is not a browser hears that first,
    // whatever the op.
    std::optional<std::string> preset;
    if (!is_browser_host()) {
      preset = "Only a browser can chat with Quorvia.";
    } else if (std::find(std::begin(kCallOps), std::end(kCallOps), op) == std::end(kCallOps)) {
      preset = fmt::format("Unknown call '{}'.", op);
    } else if (!args.is_object()) {
      preset = "Arguments must be an object.";
    }
    // Fetched when the frame arrives, so a handler installed later does not serve this call.
    auto handler = configure_.handler->get();

    // The handle is stored before the call can run, so that a call ending at once finds and removes it.
    runtime::AbortHandle handle = runtime::AbortHandle::unstarted();
    {
      std::lock_guard lock(running_mutex_);
      running_[id] = handle;
    }
    auto self = shared_from_this();
    (void)runtime::spawn(
        "probe_call",
        [self, handle, op = std::move(op), args = std::move(args), id_value = std::move(id_value),
         preset = std::move(preset), handler = std::move(handler), id]() mutable -> asio::awaitable<void> {
          (void)co_await runtime::run_abortable(
              handle, self->run_call(std::move(op), std::move(args), std::move(id_value), std::move(preset),
                                     std::move(handler)));
          self->forget_running(id);
        });
  } else if (type == "cancel") {
    runtime::AbortHandle handle;
    {
      std::lock_guard lock(running_mutex_);
      const auto found = running_.find(id_of(frame));
      if (found == running_.end()) return;
      // The handle is moved out so that the abort happens without `running_mutex_`, which the
      // ending call needs in `forget_running`.
      handle = std::move(found->second);
      running_.erase(found);
    }
    handle.abort();
  }
}

bool Link::is_browser_host() const {
  std::lock_guard lock(status_mutex_);
  const Json* kind = json::find(status_->info, "kind");
  return kind != nullptr && *kind == "browser";
}

void Link::forget_running(const std::string& id) {
  std::lock_guard lock(running_mutex_);
  running_.erase(id);
}

asio::awaitable<int> Link::run_call(std::string op, Json args, Json id, std::optional<std::string> preset,
                                    std::shared_ptr<const CallHandler> handler) {
  std::expected<Json, std::string> outcome;
  if (preset) {
    outcome = std::unexpected(std::move(*preset));
  } else if (!handler) {
    outcome = std::unexpected(std::string("Quorvia is not ready to chat yet."));
  } else {
    // The `handler` parameter shares ownership, so the function stays alive through this wait even
    // if another one is installed meanwhile.
    outcome = co_await (*handler)(name_, std::move(op), std::move(args));
  }
  Json reply = outcome ? ended_frame("reply", id, true, std::move(*outcome))
                       : ended_frame("reply", id, false, std::move(outcome).error());
  std::string text = protocol::encode(reply);
  if (text.size() > protocol::kMaxMessageBytes) {
    // The host would drop the whole link over a message this large; the call fails alone instead.
    text = protocol::encode(
        ended_frame("reply", std::move(id), false,
                    fmt::format("The answer is too large to pass to the browser ({} MiB).", mebibytes(text.size()))));
  }
  (void)send_text(std::move(text));
  co_return 0;
}

// ---- requests ----

bool Link::send(const Json& frame) { return send_text(protocol::encode(frame)); }

bool Link::send_text(std::string text) {
  std::lock_guard lock(out_mutex_);
  // False both when there is no connection and when its queue has been abandoned; `request` turns
  // either into a lost connection.
  return out_ && out_->send(std::move(text));
}

void Link::fail_pending(std::string_view message) {
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> taken;
  {
    std::lock_guard lock(pending_mutex_);
    // Swapping empties the map in one step, so the slots are completed outside the lock and a
    // request registered afterwards is not failed by this call.
    taken.swap(pending_);
  }
  for (auto& [id, slot] : taken) slot->complete(Slot::LostConnection{std::string(message)});
}

asio::awaitable<CallResult> Link::request(std::string op, Json args, runtime::Clock::duration timeout) {
  {
    std::lock_guard lock(status_mutex_);
    if (status_->state != "connected") {
      // With state "auth_failed" the message ends in "is not connected (auth failed): " and the
      // stored error; while connecting there is no error and it ends at the bracket.
      const std::string detail = status_->error ? ": " + *status_->error : std::string();
      co_return std::unexpected(
          CallError{CallErrorKind::Unavailable, fmt::format("The remote machine '{}' is not connected ({}){}", name_,
                                                            text::replace_all(status_->state, "_", " "), detail)});
    }
  }
  // The counter belongs to the link and goes on across reconnects, so a new request does not reuse
  // the id of one from an earlier connection. The first id is "1".
  const std::string id = std::to_string(++next_id_);
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(pending_mutex_);
    // The slot is registered before the frame is queued; otherwise a fast answer could arrive and
    // find nobody waiting.
    auto& stored = pending_[id];
    if (stored) stored->complete(Slot::Dropped{});
    stored = slot;
  }
  // However this request ends (answer, time-out, the caller's cancellation), its slot goes.
  struct Forget {
    // References suffice because `id` and `slot` are declared earlier in the same frame and so
    // outlive this guard.
    Link& link;
    const std::string& id;
    const std::shared_ptr<Slot>& slot;
    ~Forget() {
      std::lock_guard lock(link.pending_mutex_);
      const auto found = link.pending_.find(id);
      if (found != link.pending_.end() && found->second == slot) link.pending_.erase(found);
    }
  } forget{*this, id, slot};

  Json frame = Json::object();
  frame["type"] = "req";
  frame["id"] = id;
  frame["op"] = std::move(op);
  frame["args"] = std::move(args);
  std::string text = protocol::encode(frame);
  // Checked here because an oversized message could cost the whole link; this way only the one
  // request fails, and nothing is queued.
  if (text.size() > protocol::kMaxMessageBytes) {
    co_return std::unexpected(CallError{
        CallErrorKind::Failed, fmt::format("The request is too large to send ({} MiB).", mebibytes(text.size()))});
  }
  if (!send_text(std::move(text)))
    co_return std::unexpected(CallError{CallErrorKind::Unavailable, std::string(kLostConnection)});

  (void)co_await slot->ready.wait_for(timeout);
  // The stored outcome decides, not the result of the wait, so an answer that lands just as the
  // time runs out still counts.
  auto outcome = slot->take();
  if (!outcome) {
    co_return std::unexpected(
        CallError{CallErrorKind::Failed, fmt::format("The remote machine '{}' did not answer in time.", name_)});
  }
  if (auto* value = std::get_if<Json>(&*outcome)) co_return std::move(*value);
  if (auto* failed = std::get_if<Slot::HostError>(&*outcome))
    co_return std::unexpected(CallError{CallErrorKind::Failed, std::move(failed->message)});
  if (auto* lost = std::get_if<Slot::LostConnection>(&*outcome))
    co_return std::unexpected(CallError{CallErrorKind::Unavailable, std::move(lost->message)});
  co_return std::unexpected(CallError{CallErrorKind::Unavailable, std::string(kLostConnection)});
}

asio::awaitable<void> Link::sync() {
  Json args = Json::object();
  // Language and theme are read when the request is built, so each call sends the values current
  // at that moment.
  args["language"] = configure_.language->get();
  args["theme"] = configure_.theme->get();
  args["extension_version"] = configure_.extension_version;
  std::string op = "configure";  // named: g++ 12 may destroy a converted temporary inside a co_await twice
  auto answer = co_await request(std::move(op), std::move(args), kConfigureWait);
  if (!answer) {
    log::event(log::Level::warn, kModule, "remote_machine_sync_failed",
               {{"machine", name_}, {"error", answer.error().message}});
  }
}

}  // namespace quorvia::probe
