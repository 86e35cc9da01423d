// The probe host's listener and sessions (Boost.Beast and Asio SSL stay in this file).
#include "backend/host/server.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "backend/browser/protocol.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/sysinfo.hpp"

namespace quorvia::host::server {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using WebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Tls {
  ssl::context context{ssl::context::tls_server};
};

// Held by the accept loop's frame, which may be destroyed as the runtime ends, on another loop than the
// acceptor's: the runtime empties every loop before any loop's services go (see `runtime::shutdown_shared`).
struct Listener {
  explicit Listener(asio::io_context& io) : acceptor(io) {}
  Tcp::acceptor acceptor;
};

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBufferBytes = 128 * 1024;

// What every connection of one `serve` shares.
struct Shared {
  std::shared_ptr<Tls> tls;
  identity::Identity identity;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<DesktopChannel> channel;
  std::vector<std::string> ops;
  std::string kind;
  Limits limits;
  runtime::Clock::time_point started = runtime::Clock::now();
  std::atomic<std::uint64_t> connections{0};
  // The attached desktop's connection and a sending end of its queue.
  std::mutex mutex;
  std::optional<std::pair<std::uint64_t, OutSender>> current;
  // The connections not yet authenticated, by the order of their accept.
  std::uint64_t accepted = 0;
  std::map<std::uint64_t, std::weak_ptr<WebSocket>> unauthenticated;
};

// Ends a connection's socket: every operation on it fails, and its descriptor is free at once.
void close_socket(const std::shared_ptr<WebSocket>& ws) {
  asio::post(ws->get_executor(), [ws] { beast::get_lowest_layer(*ws).close(); });
}

// A connection's place among the unauthenticated ones, from its accept until it authenticates or ends.
class Unauthenticated {
 public:
  Unauthenticated(std::shared_ptr<Shared> shared, std::uint64_t serial) : shared_(std::move(shared)), serial_(serial) {}
  ~Unauthenticated() { leave(); }
  Unauthenticated(const Unauthenticated&) = delete;
  Unauthenticated& operator=(const Unauthenticated&) = delete;
  void leave() {
    std::lock_guard lock(shared_->mutex);
    shared_->unauthenticated.erase(serial_);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::uint64_t serial_;
};

// One message as the reader saw it: a text, anything else (binary), or the end of the connection.
struct Incoming {
  enum class Kind { text, other, end } kind = Kind::end;
  std::string text;
};
using Inbox = runtime::Queue<Incoming>;

IoError tls_error(std::string_view doing, const boost::system::error_code& ec) {
  return IoError{IoErrorCode::io, ec, fmt::format("{}: {}", doing, ec.message())};
}

bool is_cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

// Reads messages into `inbox` until the connection ends; the only reader of the socket.
asio::awaitable<void> read_loop(std::shared_ptr<WebSocket> ws, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, kTuple);
    (void)n;
    if (ec) {
      (void)inbox->send(Incoming{});
      inbox->close();
      co_return;
    }
    if (ws->got_text()) {
      (void)inbox->send(Incoming{Incoming::Kind::text, beast::buffers_to_string(buffer.data())});
    } else {
      (void)inbox->send(Incoming{Incoming::Kind::other, {}});
    }
  }
}

// Writes the queue to the socket in order until it closes (then a close frame without a code) or a close
// frame is written or a write fails; the only writer once the session is authenticated.
asio::awaitable<void> write_loop(std::shared_ptr<WebSocket> ws, std::shared_ptr<OutQueue> queue) {
  for (;;) {
    auto message = co_await queue->receive();
    if (!message) break;
    if (message->is_close) {
      queue->abandon();  // a WebSocket endpoint sends nothing after its close frame
      const websocket::close_reason reason(message->close_code.value_or(std::uint16_t{websocket::close_code::none}));
      auto [ec] = co_await ws->async_close(reason, kTuple);
      (void)ec;
      co_return;
    }
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(message->text), kTuple);
    (void)n;
    if (ec) {
      queue->abandon();
      co_return;
    }
  }
  auto [ec] = co_await ws->async_close(websocket::close_reason(websocket::close_code::none), kTuple);
  (void)ec;
}

asio::awaitable<void> send_now(WebSocket& ws, const Json& frame) {
  const std::string text = protocol::encode(frame);
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
  (void)ec;  // a failed send shows in the next read
  (void)n;
}

asio::awaitable<void> close_now(WebSocket& ws, std::uint16_t code) {
  auto [ec] = co_await ws.async_close(websocket::close_reason(code), kTuple);
  (void)ec;
}

asio::awaitable<std::optional<Incoming>> next_within(std::shared_ptr<Inbox> inbox, runtime::Clock::duration limit) {
  auto next = co_await runtime::with_timeout(inbox->receive(), limit);
  if (!next || !*next) co_return std::nullopt;
  co_return std::move(**next);
}

runtime::AbortHandle start_request(std::shared_ptr<Shared> shared, OutSender sender, Json frame) {
  return runtime::spawn("probe_host_request", [shared, sender, frame = std::move(frame)]() -> asio::awaitable<void> {
    const Json* given_id = json::find(frame, "id");
    const Json id = given_id != nullptr ? *given_id : Json(nullptr);
    std::string op = json::string_at(frame, "op").value_or("");
    std::expected<Json, std::string> outcome;
    if (std::ranges::find(shared->ops, op) == shared->ops.end()) {
      outcome = std::unexpected(fmt::format("Unknown operation '{}'.", op));
    } else {
      const Json* given_args = json::find(frame, "args");
      Json args = given_args == nullptr || given_args->is_null() ? Json::object() : *given_args;
      outcome = co_await shared->handler->dispatch(std::move(op), std::move(args));
    }
    (void)sender.put_text(answer_text(id, outcome));
  });
}

asio::awaitable<void> session(std::shared_ptr<WebSocket> ws, std::uint64_t conn, std::shared_ptr<Shared> shared,
                              Unauthenticated& unauthenticated) {
  const Limits& limits = shared->limits;
  const auto executor = co_await asio::this_coro::executor;  // the connection's strand
  auto inbox = std::make_shared<Inbox>();
  // However the session ends, what the reader still gets is dropped.
  struct Drop {
    std::shared_ptr<Inbox> inbox;
    ~Drop() { inbox->abandon(); }
  } drop{inbox};
  asio::co_spawn(executor, read_loop(ws, inbox), asio::detached);

  // ---- handshake ----
  const std::string nonce = identity::new_nonce();
  Json hello = Json::object();
  hello["type"] = "hello";
  hello["version"] = protocol::kVersion;
  hello["nonce"] = nonce;
  co_await send_now(*ws, hello);

  auto first = co_await next_within(inbox, limits.auth_wait);
  std::optional<Json> auth;
  if (first && first->kind == Incoming::Kind::text) {
    if (auto decoded = protocol::decode(first->text)) auth = std::move(*decoded);
  }
  if (!auth) {
    co_await close_now(*ws, protocol::kCloseBadFrame);
    co_return;
  }
  const Json* proof = json::find(*auth, "proof");
  const bool accepted =
      (*auth)["type"] == "auth" &&
      protocol::verify_proof(shared->identity.key, nonce,
                             proof != nullptr && proof->is_string() ? proof->get<std::string>() : std::string());
  if (!accepted) {
    co_await runtime::sleep_for(limits.refusal_delay);
    co_await close_now(*ws, protocol::kCloseBadProof);
    co_return;
  }

  // ---- taking over ----
  unauthenticated.leave();
  auto queue = std::make_shared<OutQueue>(limits.queued_bytes);
  // A desktop that lets its answers pile up is closed; what was queued for it is dropped.
  queue->on_overflow([weak = std::weak_ptr<WebSocket>(ws)] {
    if (auto open = weak.lock()) close_socket(open);
  });
  auto writer_done = std::make_shared<runtime::Notify>();
  OutSender out = OutSender::sending_end(queue);
  asio::co_spawn(executor, write_loop(ws, queue), [writer_done](std::exception_ptr) { writer_done->notify(); });
  Json ready = Json::object();
  ready["type"] = "ready";
  ready["info"] = machine_info(shared->identity, shared->kind);
  (void)out.put_text(protocol::encode(ready));
  {
    std::lock_guard lock(shared->mutex);
    auto older = std::exchange(shared->current, std::pair{conn, out});
    // The channel moves to this connection before the older one is told to close: what waited on the older
    // one then fails as replaced, and its session's end finds the channel no longer its own.
    shared->channel->attach(conn, out);
    if (older) (void)older->second.put(Outgoing::close_with(protocol::kCloseReplaced));
  }
  runtime::AbortHandle status = runtime::spawn("probe_host_status", [shared, out]() -> asio::awaitable<void> {
    for (;;) {
      (void)out.put_text(protocol::encode(shared->handler->status(shared->started)));
      co_await runtime::sleep_for(shared->limits.status_every);
    }
  });

  // ---- serving ----
  std::vector<runtime::AbortHandle> requests;
  for (;;) {
    auto incoming = co_await inbox->receive();
    if (!incoming || incoming->kind == Incoming::Kind::end) break;
    if (incoming->kind != Incoming::Kind::text) continue;
    auto frame = protocol::decode(incoming->text);
    if (!frame) {
      (void)out.put(Outgoing::close_with(protocol::kCloseBadFrame));
      break;
    }
    const Json& type = (*frame)["type"];
    if (type == "reply") {
      shared->channel->on_reply(*frame);
    } else if (type == "req") {
      std::erase_if(requests, [](const runtime::AbortHandle& task) { return task.finished(); });
      requests.push_back(start_request(shared, out, std::move(*frame)));
    }
  }

  // ---- the end ----
  status.abort();
  shared->channel->detach(conn);
  for (const auto& task : requests) task.abort();
  {
    std::lock_guard lock(shared->mutex);
    if (shared->current && shared->current->first == conn) shared->current.reset();
  }
  out = OutSender();
  (void)co_await writer_done->wait_for(limits.writer_grace);
}

// TLS, the upgrade at "/ws", then the session; each step of the first two within `limits.handshake`.
asio::awaitable<void> connection(std::shared_ptr<WebSocket> ws, std::uint64_t serial, std::shared_ptr<Shared> shared) {
  Unauthenticated unauthenticated(shared, serial);
  auto& tcp = beast::get_lowest_layer(*ws);
  tcp.expires_after(shared->limits.handshake);
  if (auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, kTuple); ec) co_return;

  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  tcp.expires_after(shared->limits.handshake);
  if (auto [ec, n] = co_await http::async_read(ws->next_layer(), buffer, request, kTuple); ec) co_return;
  const std::string_view target = request.target();
  if (target.substr(0, target.find('?')) != protocol::kPath) {
    http::response<http::empty_body> refused{http::status::not_found, request.version()};
    refused.keep_alive(false);
    refused.content_length(0);
    auto [ec, n] = co_await http::async_write(ws->next_layer(), refused, kTuple);
    (void)n;
    if (!ec) (void)co_await ws->next_layer().async_shutdown(kTuple);  // the answer is whole before the end
    co_return;
  }

  tcp.expires_never();
  ws->read_message_max(protocol::kMaxMessageBytes);
  ws->write_buffer_bytes(kBufferBytes);
  // The opening and closing handshakes are bounded; an idle connection is the session's business.
  ws->set_option(websocket::stream_base::timeout{shared->limits.handshake, websocket::stream_base::none(), false});
  if (auto [ec] = co_await ws->async_accept(request, kTuple); ec) co_return;
  const std::uint64_t conn = ++shared->connections;
  co_await session(std::move(ws), conn, std::move(shared), unauthenticated);
}

}  // namespace

std::expected<std::shared_ptr<Tls>, IoError> tls_acceptor(const identity::Identity& identity) {
  auto tls = std::make_shared<Tls>();
  SSL_CTX_set_min_proto_version(tls->context.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(tls->context.native_handle(), TLS1_3_VERSION);
  tls->context.set_verify_mode(ssl::verify_none);
  boost::system::error_code ec;
  const auto certificate = identity.dir / identity::kCertFile;
  tls->context.use_certificate_chain_file(certificate.string(), ec);
  if (ec) return std::unexpected(tls_error(fmt::format("reading {}", certificate.string()), ec));
  const auto key = identity.dir / identity::kKeyFile;
  tls->context.use_private_key_file(key.string(), ssl::context::pem, ec);
  if (ec) return std::unexpected(tls_error(fmt::format("reading {}", key.string()), ec));
  if (SSL_CTX_check_private_key(tls->context.native_handle()) != 1) {
    return std::unexpected(IoError{
        IoErrorCode::invalid_data, {}, fmt::format("{} does not belong to {}", key.string(), certificate.string())});
  }
  return tls;
}

std::expected<std::shared_ptr<Listener>, IoError> listen_on(std::uint16_t port) {
  auto listener = std::make_shared<Listener>(runtime::io());
  const Tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  auto& acceptor = listener->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return listener;
  return std::unexpected(
      IoError{IoErrorCode::io, ec, fmt::format("listening on 127.0.0.1:{}: {}", port, ec.message())});
}

std::uint16_t port_of(const Listener& listener) {
  boost::system::error_code ec;
  return listener.acceptor.local_endpoint(ec).port();
}

asio::awaitable<void> serve(std::shared_ptr<Listener> listener, std::shared_ptr<Tls> tls, identity::Identity identity,
                            std::shared_ptr<Handler> handler, std::shared_ptr<DesktopChannel> channel,
                            std::vector<std::string> ops, std::string kind, Limits limits) {
  auto shared = std::make_shared<Shared>();
  shared->tls = std::move(tls);
  shared->identity = std::move(identity);
  shared->handler = std::move(handler);
  shared->channel = std::move(channel);
  shared->ops = std::move(ops);
  shared->kind = std::move(kind);
  shared->limits = limits;
  for (;;) {
    // Each connection runs on a strand of its own, which its reader and writer share.
    auto strand = asio::make_strand(runtime::io());
    Tcp::socket socket(strand);
    auto [ec] = co_await listener->acceptor.async_accept(socket, kTuple);
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (ec) {
      // Out of descriptors, most likely: give the system a moment instead of spinning.
      co_await runtime::sleep_for(limits.accept_pause);
      continue;
    }
    auto ws = std::make_shared<WebSocket>(std::move(socket), shared->tls->context);
    std::shared_ptr<WebSocket> oldest;
    std::uint64_t serial = 0;
    {
      std::lock_guard lock(shared->mutex);
      serial = ++shared->accepted;
      shared->unauthenticated.emplace(serial, ws);
      if (shared->unauthenticated.size() > std::max<std::size_t>(limits.unauthenticated, 1)) {
        oldest = shared->unauthenticated.begin()->second.lock();
        shared->unauthenticated.erase(shared->unauthenticated.begin());
      }
    }
    if (oldest) close_socket(oldest);
    asio::co_spawn(strand, connection(std::move(ws), serial, shared), asio::detached);
  }
}

Json machine_info(const identity::Identity& identity, std::string_view kind) {
  const sysinfo::Kernel kernel = sysinfo::kernel();
  Json info = Json::object();
  info["kind"] = std::string(kind);
  info["name"] = identity.name;
  info["hostname"] = sysinfo::host_name();
  info["os"] = kernel.name;
  info["os_release"] = kernel.release;
  info["arch"] = kernel.machine;
  info["probe_version"] = std::string(kProbeVersion);
  info["protocol"] = protocol::kVersion;
  return info;
}

std::string answer_text(const Json& id, const std::expected<Json, std::string>& outcome) {
  auto res = [&id](bool ok, Json value) {
    Json frame = Json::object();
    frame["type"] = "res";
    frame["id"] = id;
    frame["ok"] = ok;
    frame[ok ? "result" : "error"] = std::move(value);
    return protocol::encode(frame);
  };
  std::string text = outcome ? res(true, *outcome) : res(false, outcome.error());
  if (text.size() > protocol::kMaxMessageBytes) {
    // The desktop would end the whole session over a message this large; the answer fails alone.
    const auto mib = std::lround(static_cast<double>(text.size()) / (1024.0 * 1024.0));
    text = res(false, fmt::format("The answer is too large to send to Quorvia ({} MiB).", mib));
  }
  return text;
}

}  // namespace quorvia::host::server
