#include "backend/net/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"

namespace quorvia::http_server {
namespace {

namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kModule = "quorvia::http_server";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// After a refused request the client may still be sending its body. Closing with unread data makes the
// kernel reset the connection, which can destroy the answer before the client reads it; so the server
// stops sending, then reads and drops (never keeps) what still comes, for a bounded time and amount.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1024 * 1024;

bool header_text_ok(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// What one read into an empty buffer asks for while a kept-alive connection waits for its next request.
constexpr std::size_t kFirstRead = 8 * 1024;
// The buffer a connection reads into. Beast reads no more than the buffer's free room (at least 512
// bytes), so a larger room takes a request body in a few reads instead of one per 512 bytes.
constexpr std::size_t kReadBuffer = 64 * 1024;

// What a connection is doing, as the accept loop sees it when it must close one to make room.
enum class Phase : std::uint64_t {
  waiting = 0,  // kept alive, for the first byte of its next request
  reading = 1,  // a request's header or body
  busy = 2,     // a screen, a handler or an answer: never closed to make room
  fresh = 3,    // accepted, for the first byte of its first request
};

// A phase and the stamp of its start, as one value: `stamp << 2 | phase`. Stamps come from one counter of
// the server, so a lower stamp entered its phase earlier, even on another thread.
using Mark = std::uint64_t;
Phase phase_of(Mark m) { return static_cast<Phase>(m & 3); }
// Where a connection stands in the order of closing to make room, the lower first: silent ones (accepted,
// or answered, longer than `grace` ago without a byte since), then those reading a request, then those
// accepted or answered within `grace`, whose next request may be on its way (a client that keeps its
// connection sends its next request right after the answer, and a close would cross it); the older first
// within each. `silent_for`: the time since the connection was accepted, or since it began waiting.
std::pair<int, Mark> closing_order(Mark m, std::chrono::steady_clock::duration silent_for,
                                   std::chrono::steady_clock::duration grace) {
  int rank = 0;
  if (phase_of(m) == Phase::reading) rank = 1;
  const bool silent = phase_of(m) == Phase::fresh || phase_of(m) == Phase::waiting;
  if (silent && silent_for < grace) rank = 2;
  return {rank, m >> 2};
}
std::string_view phase_name(Phase p) {
  switch (p) {
    case Phase::waiting:
      return "waiting";
    case Phase::fresh:
      return "fresh";
    case Phase::reading:
      return "reading";
    case Phase::busy:
      break;
  }
  return "busy";
}

struct Session {
  boost::beast::tcp_stream stream;
  const std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  // When it last began waiting for a request (its clock's count since the epoch); written before the mark
  // that says so, on the session's strand.
  std::atomic<std::chrono::steady_clock::rep> waiting_since{0};
  asio::cancellation_signal stop;
  // Written on the session's strand (the first one by the accept loop before the session starts), read by
  // the accept loop to pick a connection to close.
  std::atomic<Mark> mark{0};
  std::atomic<bool> evicting{false};  // the accept loop asked for it to be closed
  bool cut = false;                   // on the strand: its pending read or write was cancelled to close it for room
  bool late = false;                  // on the strand: its body read was cancelled as the body's time ran out
  std::uint64_t bodies = 0;  // on the strand: body reads begun, so that a late timer of an earlier one is ignored
  explicit Session(tcp::socket s) : stream(std::move(s)) {}

  // Ends the connection; on the session's strand.
  void close() {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
  }
};

asio::awaitable<void> write_response(boost::beast::tcp_stream& stream, unsigned version, ServerResponse r,
                                     bool keep_alive, std::chrono::steady_clock::duration limit) {
  if (r.status < 100 || r.status > 999) {
    log::event(log::Level::error, kModule, "bad_status", {{"status", r.status}});
    r = text(500, "Internal Server Error");
  }
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(r.status);
  for (const auto& [name, value] : r.headers) {
    if (text::iequals(name, "Content-Length") || text::iequals(name, "Transfer-Encoding") ||
        text::iequals(name, "Connection")) {
      continue;  // framing is the server's business
    }
    if (name.empty() || !header_text_ok(name) || name.find(':') != std::string::npos || !header_text_ok(value)) {
      log::event(log::Level::warn, kModule, "response_header_dropped", {{"status", r.status}});
      continue;
    }
    res.insert(name, value);
  }
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  stream.expires_after(limit);
  auto [ec, n] = co_await bhttp::async_write(stream, res, kTuple);
  (void)n;
  if (ec) throw boost::system::system_error(ec);
}

// Closes a connection whose request is cut short, with `answer` rather than a silent close or a reset. A
// client that is still sending gets the answer too: what has come is read and dropped first, without
// waiting for more.
asio::awaitable<void> cut_short(boost::beast::tcp_stream& stream, unsigned version, ServerResponse answer) {
  try {
    co_await write_response(stream, version, std::move(answer), false, kLingerTime);
  } catch (const boost::system::system_error&) {
    // The client has gone.
  }
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16 * 1024> scratch;
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    const std::size_t ready = stream.socket().available(ec);
    if (ec || ready == 0) break;
    const std::size_t n = stream.socket().read_some(asio::buffer(scratch.data(), std::min(ready, scratch.size())), ec);
    if (ec) break;
    drained += n;
  }
  stream.close();
}

// Closes a connection whose request was cut short to make room, telling the client to come back.
asio::awaitable<void> refuse_for_room(boost::beast::tcp_stream& stream, unsigned version) {
  ServerResponse busy = text(503, "The server is busy. Try again.");
  busy.headers.add("Retry-After", "1");
  co_await cut_short(stream, version, std::move(busy));
}

asio::awaitable<void> linger_close(boost::beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);  // one deadline for the whole drain
  std::array<char, 16 * 1024> scratch;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    drained += n;
  }
  stream.close();
}

}  // namespace

ServerResponse text(std::uint16_t status, std::string body) {
  ServerResponse r{status, {}, std::move(body)};
  r.headers.add("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// Shared by the accept loop and every connection, whose frames run on other loops than the acceptor's; the
// last of them to go may be destroyed as the runtime ends, which empties every loop before any loop's
// services go (see `runtime::shutdown_shared`).
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Options options;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;

  std::mutex mutex;  // guards `stopped`, `cut` and `sessions`
  bool stopped = false;
  bool cut = false;  // `stop` closed the connections
  std::unordered_set<std::shared_ptr<Session>> sessions;
  std::atomic<bool> draining{false};  // stop_accepting came first: connections end after their request

  // While the accept loop waits for room (`full`), a session that ends or starts waiting for a request
  // cancels `room` on the strand, so that the loop looks again.
  std::atomic<bool> full{false};
  asio::steady_timer room;
  std::atomic<std::uint64_t> ticks{0};  // the stamps of `Mark`

  explicit Impl(Options o)
      : options(std::move(o)), strand(asio::make_strand(runtime::io())), acceptor(strand), room(strand) {}

  ServerResponse too_large() const {
    return options.too_large ? *options.too_large : text(413, std::string(kBodyTooLarge));
  }

  std::size_t limit_for(std::string_view method, std::string_view target) const {
    return options.body_limit ? options.body_limit(method, target) : kDefaultBodyLimit;
  }

  // A request may name one host and come from one origin: with a second Host or Origin field, a check
  // that reads the first could pass what a reader of the other would refuse. Such a request is malformed.
  static std::optional<ServerResponse> check_repeated(const bhttp::request<bhttp::string_body>& req) {
    if (req.count(bhttp::field::host) > 1) return text(400, "Repeated Host header");
    if (req.count(bhttp::field::origin) > 1) return text(400, "Repeated Origin header");
    return std::nullopt;
  }

  // Nothing when the Host header is acceptable; otherwise the refusal.
  std::optional<ServerResponse> check_host(const bhttp::request<bhttp::string_body>& req) const {
    if (options.allowed_hosts.empty()) return std::nullopt;
    if (req.count(bhttp::field::host) == 0) return text(400, "Missing Host header");
    const auto host = req[bhttp::field::host];
    for (const auto& allowed : options.allowed_hosts) {
      if (text::iequals(std::string_view(host.data(), host.size()), allowed)) return std::nullopt;
    }
    return text(421, "Unknown host");
  }

  // Nothing when the request carries no Origin header or an accepted one; otherwise the refusal.
  std::optional<ServerResponse> check_origin(const bhttp::request<bhttp::string_body>& req) const {
    if (options.allowed_origins.empty()) return std::nullopt;
    const auto count = req.count(bhttp::field::origin);
    if (count == 0) return std::nullopt;
    if (count == 1) {
      const auto origin = req[bhttp::field::origin];
      for (const auto& allowed : options.allowed_origins) {
        if (text::iequals(std::string_view(origin.data(), origin.size()), allowed)) return std::nullopt;
      }
    }
    return text(403, "Cross-origin request refused");
  }

  // A connection ended, entered a phase or was spared a close. A waiting accept loop looks again; otherwise,
  // should a close that the loop counted on have been called off, another connection is asked in its place,
  // so that the count does not stay over the cap until the next connection comes.
  void poke() {
    asio::post(strand, [self = shared_from_this()] {
      if (self->full.load()) {
        self->room.cancel();
        return;
      }
      const Room room = self->look_for_room(self->last_accepted.lock());
      if (room.pick && room.staying > std::max<std::size_t>(self->options.max_connections, 1))
        self->ask_to_close(room.pick, room.picked);
    });
  }

  std::weak_ptr<Session> last_accepted;  // on the strand: its request may be on its way

  struct Room {
    std::shared_ptr<Session> pick;  // the one to close first, if any may be closed
    Mark picked = 0;                // its mark when picked
    std::size_t staying = 0;        // those not asked to close
    std::size_t open = 0;           // all, those closing included
  };

  // The connection to close first (see `closing_order`), never `newest` (just accepted, its request may be
  // on its way) nor a busy one; on the strand.
  Room look_for_room(const std::shared_ptr<Session>& newest) {
    Room room;
    std::pair<int, Mark> picked_order;
    std::lock_guard lock(mutex);
    if (stopped) return room;
    const auto now = std::chrono::steady_clock::now();
    room.open = sessions.size();
    for (const auto& s : sessions) {
      if (s->evicting.load()) continue;  // those asked to close are as good as gone
      ++room.staying;
      const Mark mark = s->mark.load();
      if (s == newest || phase_of(mark) == Phase::busy) continue;
      const auto since =
          phase_of(mark) == Phase::waiting
              ? std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(s->waiting_since.load()))
              : s->accepted;
      const auto order = closing_order(mark, now - since, options.first_bytes_grace);
      if (!room.pick || order < picked_order) {
        room.pick = s;
        room.picked = mark;
        picked_order = order;
      }
    }
    return room;
  }

  Mark stamp(Phase p) { return (ticks.fetch_add(1) + 1) << 2 | static_cast<Mark>(p); }

  // The connection enters phase `p`; on the session's strand. A waiting accept loop looks again.
  void enter(Session& s, Phase p) {
    if (p == Phase::waiting) s.waiting_since.store(std::chrono::steady_clock::now().time_since_epoch().count());
    s.mark.store(stamp(p));
    if (full.load()) poke();
  }

  // Asks the connection whose mark was `chosen` to close, on its strand: its pending read (or the write of
  // a "100 Continue") is cancelled, and `after_io` decides. A connection that has moved on meanwhile is
  // left alone, and the accept loop looks again.
  void ask_to_close(std::shared_ptr<Session> s, Mark chosen) {
    s->evicting.store(true);
    asio::post(s->stream.get_executor(), [self = shared_from_this(), s, chosen] {
      if (s->mark.load() != chosen) {
        s->evicting.store(false);
        self->poke();
        return;
      }
      s->cut = true;
      error_code ignored;
      s->stream.socket().cancel(ignored);
    });
  }

  enum class Cut { none, closed, refused, spared };
  // After each read or write that `ask_to_close` may have cancelled, with its outcome. `closed`: the
  // connection was closed to make room, and the caller ends it. `refused`: it was reading a request, and
  // is to be closed to make room once the caller has answered it (`refuse_for_room`). `spared`: it was
  // waiting, but its request is already in its socket, unread: it is not idle, so it stays, now reading,
  // and reads again.
  Cut after_io(Session& s, const error_code& ec) {
    if (!s.cut) return Cut::none;
    s.cut = false;
    if (ec == asio::error::operation_aborted) {
      const Phase phase = phase_of(s.mark.load());
      error_code failed;
      const std::size_t unread = s.stream.socket().available(failed);
      const bool silent = phase == Phase::waiting || phase == Phase::fresh;
      if (!silent || failed || unread == 0) {
        log::event(log::Level::debug, kModule, "connection_evicted", {{"phase", phase_name(phase)}});
        if (!silent) return Cut::refused;
        s.close();
        return Cut::closed;
      }
      s.mark.store(stamp(Phase::reading));
      s.evicting.store(false);
      poke();
      return Cut::spared;
    }
    // The read or write had finished before the cancel reached it: the connection has moved on.
    s.evicting.store(false);
    poke();
    return Cut::none;
  }

  // Awaits a screen's or a handler's result; nothing when a stop cut it, which ends the connection
  // unanswered. Anything else it throws is logged and answered 500.
  template <typename T>
  static asio::awaitable<std::optional<T>> guarded(asio::awaitable<T> work) {
    bool stopped = false;
    std::string failure;
    try {
      co_return std::optional<T>(std::in_place, co_await std::move(work));
    } catch (const std::exception& e) {
      stopped = runtime::is_stop(e);
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    const auto state = co_await asio::this_coro::cancellation_state;
    if (stopped || state.cancelled() != asio::cancellation_type::none) {
      log::event(log::Level::info, kModule, "request_stopped");
      co_return std::nullopt;
    }
    log::event(log::Level::error, kModule, "handler_failed", {{"error", failure}});
    co_return T(text(500, "Internal Server Error"));
  }

  asio::awaitable<void> serve(std::shared_ptr<Session> s) {
    auto self = shared_from_this();
    boost::beast::tcp_stream& stream = s->stream;
    boost::beast::flat_buffer buffer;
    buffer.reserve(kReadBuffer);
    // The first request's header is timed from the connection's start, a later one's from its first byte.
    stream.expires_after(options.header_limit);
    for (bool first = true;; first = false) {
      if (!first) {
        // Kept alive: the next request may be a while.
        enter(*s, buffer.size() == 0 ? Phase::waiting : Phase::reading);
        if (buffer.size() == 0) stream.expires_after(options.idle_limit);
      }
      while (buffer.size() == 0) {
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kTuple);
        const Cut cut = after_io(*s, ec);
        if (cut == Cut::spared) continue;
        if (cut == Cut::refused) {  // spared before, its request still unread
          co_await refuse_for_room(stream, 11);
          co_return;
        }
        if (ec) co_return;  // silent for too long, evicted, or the client left
        buffer.commit(n);
      }
      if (phase_of(s->mark.load()) != Phase::reading) enter(*s, Phase::reading);
      if (!first) stream.expires_after(options.header_limit);

      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(boost::none);  // the real limit depends on the method and target, read first
      parser.header_limit(options.head_limit);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
      (void)n;
      const Cut header_cut = after_io(*s, ec);
      if (header_cut == Cut::closed) co_return;
      if (header_cut == Cut::refused) {
        co_await refuse_for_room(stream, 11);
        co_return;
      }
      if (ec) {
        if (is_parse_error(ec) && options.answer_malformed) {
          co_await write_response(stream, 11, text(400, "Bad Request"), false, options.idle_limit);
          co_await linger_close(stream);
        }
        co_return;  // a silent or slow client (timeout), or the client left
      }
      auto& req = parser.get();
      const unsigned version = req.version();

      std::optional<ServerResponse> refusal = check_repeated(req);
      if (!refusal) refusal = check_host(req);
      if (!refusal) refusal = check_origin(req);
      const std::size_t limit = limit_for(std::string_view(req.method_string().data(), req.method_string().size()),
                                          std::string_view(req.target().data(), req.target().size()));
      if (!refusal && parser.content_length() && *parser.content_length() > limit) {
        refusal = too_large();
      }

      const bool wants_more = req.keep_alive() && options.keep_alive;
      ServerRequest request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      for (const auto& field : req) request.headers.add(std::string(field.name_string()), std::string(field.value()));

      std::optional<ServerResponse> response;
      if (!refusal && options.screen) {
        enter(*s, Phase::busy);
        stream.expires_never();  // the screen takes the time it needs
        auto work = options.screen(request);
        auto screened = co_await guarded(std::move(work));
        if (!screened) co_return;
        if (*screened) {
          // A request without a body is answered as any other; one whose body is on its way, as a refusal.
          if (parser.is_done()) {
            response = std::move(**screened);
          } else {
            refusal = std::move(**screened);
          }
        }
      }
      if (!refusal && !response && !parser.is_done()) {
        enter(*s, Phase::reading);
        const auto deadline = std::chrono::steady_clock::now() + options.body_time_limit;
        stream.expires_at(deadline);
        const auto expect = req[bhttp::field::expect];
        if (text::iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
          bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
          auto [wec, wn] = co_await bhttp::async_write(stream, go_on, kTuple);
          const Cut go_on_cut = after_io(*s, wec);
          if (go_on_cut == Cut::refused && wn == 0) {
            co_await refuse_for_room(stream, version);
            co_return;
          }
          // Cut in the middle of the "100 Continue", the connection can carry no other answer.
          if (go_on_cut != Cut::none || wec) co_return;
        }
        parser.body_limit(limit);
        // The body's time is kept here rather than by the stream, which would close the connection before
        // the client could be told.
        stream.expires_never();
        asio::steady_timer body_time(stream.get_executor(), deadline);
        body_time.async_wait([s, body = ++s->bodies](const error_code& e) {
          if (e || body != s->bodies) return;
          s->late = true;
          error_code ignored;
          s->stream.socket().cancel(ignored);
        });
        auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
        (void)bn;
        body_time.cancel();
        ++s->bodies;
        const bool late = std::exchange(s->late, false) && bec == asio::error::operation_aborted;
        const Cut body_cut = after_io(*s, bec);
        if (body_cut == Cut::closed) co_return;
        if (body_cut == Cut::refused) {
          co_await refuse_for_room(stream, version);
          co_return;
        }
        if (late) {
          co_await cut_short(stream, version, text(408, "The request's body came too slowly."));
          co_return;
        }
        if (bec == bhttp::error::body_limit) {
          refusal = too_large();
        } else if (bec) {
          if (is_parse_error(bec) && options.answer_malformed) {
            co_await write_response(stream, version, text(400, "Bad Request"), false, options.idle_limit);
            co_await linger_close(stream);
          }
          co_return;  // the client left
        }
      }
      if (refusal) {
        co_await write_response(stream, version, std::move(*refusal), false, options.idle_limit);
        co_await linger_close(stream);
        co_return;
      }

      enter(*s, Phase::busy);
      if (!response) {
        request.body = std::move(req.body());
        stream.expires_never();  // the handler takes the time it needs
        auto work = options.handler(std::move(request));
        response = co_await guarded(std::move(work));
        if (!response) co_return;
      }
      const bool keep_alive = wants_more && !draining.load();  // a drain may have begun meanwhile
      co_await write_response(stream, version, std::move(*response), keep_alive, options.idle_limit);
      if (!keep_alive) {
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  // Returns once at most `max_connections` are open (or the server stopped). Over the cap, another
  // connection is asked to close (see `closing_order`), never `newest` (just accepted, its request may be
  // on its way) nor a busy one; when every other one is busy, the next one to end or to go back to waiting
  // makes room.
  asio::awaitable<void> make_room(std::shared_ptr<Session> newest) {
    const std::size_t cap = std::max<std::size_t>(options.max_connections, 1);
    for (;;) {
      full.store(true);
      {
        std::lock_guard lock(mutex);
        if (stopped) break;
      }
      Room room = look_for_room(newest);
      // Accepting goes on once enough were asked to close and all but one of those have closed. Until
      // then, no more is asked to close than puts the count back under the cap: each wake-up on the way
      // (a connection that ends or enters a phase) is no reason to close another one.
      if (room.staying <= cap && room.open <= cap + 1) break;
      if (room.staying > cap && room.pick) ask_to_close(std::move(room.pick), room.picked);
      this->room.expires_at(asio::steady_timer::time_point::max());
      co_await this->room.async_wait(kTuple);
    }
    full.store(false);
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    bool failing = false;
    for (;;) {
      // Each connection lives on the next io thread in turn, so that many clients are served side by side.
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::any_io_executor(asio::make_strand(runtime::next_io())), kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Typically out of file descriptors: logged once per run of failures, with a pause instead of
        // spinning on the same failure.
        if (!failing) log::event(log::Level::warn, kModule, "accept_failed", {{"error", ec.message()}});
        failing = true;
        asio::steady_timer pause(strand, std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
        continue;
      }
      failing = false;
      auto session = std::make_shared<Session>(std::move(socket));
      // Fresh from now: the order of accepting is the order of waiting, whenever each session starts.
      session->mark.store(stamp(Phase::fresh));
      {
        std::lock_guard lock(mutex);
        if (stopped) co_return;
        sessions.insert(session);
      }
      asio::co_spawn(session->stream.get_executor(), serve(session),
                     asio::bind_cancellation_slot(session->stop.slot(), [self, session](std::exception_ptr e) {
                       {
                         std::lock_guard lock(self->mutex);
                         self->sessions.erase(session);
                       }
                       if (self->full.load()) self->poke();
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const boost::system::system_error& err) {
                         // Writes to a peer that went away, and cancellation by stop(), end quietly.
                         if (err.code() == asio::error::operation_aborted) return;
                         log::event(log::Level::debug, kModule, "connection_ended", {{"error", err.what()}});
                       } catch (const std::exception& err) {
                         log::event(log::Level::error, kModule, "connection_failed", {{"error", err.what()}});
                       }
                     }));
      last_accepted = session;
      co_await make_room(std::move(session));
    }
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_->draining.load()) stop();
}

std::expected<std::unique_ptr<Server>, ServerError> Server::start(Options options) {
  if (!options.handler) {
    return std::unexpected(
        ServerError{std::make_error_code(std::errc::invalid_argument), "No request handler was given."});
  }
  error_code ec;
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) return std::unexpected(ServerError{ec, "Not an IP address: " + options.address});
  const tcp::endpoint endpoint(address, options.port);
  auto impl = std::make_shared<Impl>(std::move(options));
  auto fail = [&](std::string_view step) {
    return std::unexpected(ServerError{ec, std::string(step) + " " + endpoint.address().to_string() + ":" +
                                               std::to_string(endpoint.port()) + " failed: " + ec.message()});
  };
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("Opening");
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("Setting up");
  impl->acceptor.bind(endpoint, ec);
  if (ec) return fail("Binding");
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("Listening on");
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return fail("Reading the port of");
  asio::co_spawn(impl->strand, impl->accept_loop(), [impl](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      log::event(log::Level::error, kModule, "accept_loop_failed", {{"error", err.what()}});
    }
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::stop() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->cut) return;
    impl_->stopped = true;
    impl_->cut = true;
    open.assign(impl_->sessions.begin(), impl_->sessions.end());
  }
  asio::post(impl_->strand, [impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->room.cancel();
  });
  for (auto& s : open) {
    asio::post(s->stream.get_executor(), [s] {
      s->stop.emit(asio::cancellation_type::terminal);
      s->close();
    });
  }
}

void Server::stop_accepting(std::function<void()> closed) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopped) {
      impl_->stopped = true;
      impl_->draining = true;
    }
  }
  asio::post(impl_->strand, [impl = impl_, closed = std::move(closed)] {
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->room.cancel();
    if (closed) closed();
  });
}

}  // namespace quorvia::http_server
