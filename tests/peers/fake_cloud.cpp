/*
 * Serves an HTTP API from in-memory state and records what it was asked. For each request a
 * coroutine splits the target, then picks a route and a fault and logs the request under one
 * mutex; with that mutex released it runs the handler and writes a plain, cut, repeated or
 * streamed body. Streamed bodies pass through a channel that the connection's coroutine drains
 * while a second coroutine watches for the client hanging up. The service's data has a mutex of
 * its own, and a generation counter lets waiting tests notice both new requests and data changes.
 */
#include "tests/peers/fake_cloud.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>

#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "tests/peers/peer_io.hpp"
#include "tests/peers/peer_server.hpp"

namespace quorvia::testing {

// The areas; a new one adds its installer here and to `kAreas`.
namespace fake_cloud {
void install_configs(FakeCloud& cloud);
void install_assets(FakeCloud& cloud);
void install_data(FakeCloud& cloud);
void install_events(FakeCloud& cloud);
void install_metadata(FakeCloud& cloud);
void install_turns(FakeCloud& cloud);
void install_profile(FakeCloud& cloud);
void install_desktops(FakeCloud& cloud);
void install_auth(FakeCloud& cloud);
void install_relay(FakeCloud& cloud);
}  // namespace fake_cloud

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Channel = asio::experimental::concurrent_channel<void(error_code, std::string)>;

// The order matters only where two routes match the same request with equally many literal
// segments: the one installed later wins.
constexpr void (*kAreas[])(FakeCloud&) = {
    &fake_cloud::install_configs, &fake_cloud::install_assets,   &fake_cloud::install_data,
    &fake_cloud::install_events,  &fake_cloud::install_metadata, &fake_cloud::install_turns,
    &fake_cloud::install_profile, &fake_cloud::install_desktops, &fake_cloud::install_auth,
    &fake_cloud::install_relay,
};

// Keeps empty pieces, so "a//b" gives "a", "", "b", and empty text gives one empty piece; the
// result is never an empty vector.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// `route` counts `literals` once, so `plan` can compare how specific two matches are without
// rescanning their patterns.
struct Route {
  std::string method;
  std::vector<std::string> pattern;  // segments after the leading "/"
  FakeCloud::Handler handler;
  bool signed_in = true;
  int literals = 0;
};

bool is_param(const std::string& segment) {
  // The size test must come first: front() and back() are undefined on an empty segment, which
  // `split` can produce.
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  // Two digits per byte keep the leading zero (10 becomes "0a"), so the 32-byte digest gives 64
  // characters.
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::optional<std::string> CloudRequest::query_param(std::string_view name) const {
  for (const auto& [key, value] : query) {
    // The first pair of that name wins: "a=1&a=2" answers "1" for "a".
    if (key == name) return value;
  }
  return std::nullopt;
}

// The service keeps whatever a desktop sends it, however many values it holds.
std::optional<Json> CloudRequest::json() const { return json::parse(body, json::kStoredText); }

std::string CloudRequest::client_id() const { return std::string(headers.get("X-Quorvia-Client").value_or("")); }

// ---- streamed bodies

struct EventStream::Impl {
  // Each entry is either text with no error, eof for a normal end, or another error for a cut;
  // `stream_body` tells them apart.
  Channel channel;
  // Atomic because the feeding threads and the connection's coroutines both read and set it
  // without a common lock.
  std::atomic<bool> closed{false};
  explicit Impl(const asio::any_io_executor& executor) : channel(executor, 1 << 16) {}
  void push(error_code ec, std::string text) {
    // try_send never blocks the feeder; once 65536 entries are waiting, a further one is
    // discarded.
    if (!closed.load()) (void)channel.try_send(ec, std::move(text));
  }
};

void EventStream::send(std::string_view event, const Json& data) {
  impl_->push({}, fmt::format("event: {}\ndata: {}\n\n", event, json::dump(data)));
}
void EventStream::send_raw(std::string text) { impl_->push({}, std::move(text)); }
void EventStream::end() {
  // The end marker goes in before `closed` is set, because `push` ignores everything after that.
  // Text queued earlier is still written first.
  impl_->push(asio::error::eof, {});
  impl_->closed = true;
}
void EventStream::drop() {
  // Queued before `closed` is set, as in `end`. An error other than eof makes the writer leave out
  // the final chunk, so the client sees a body that breaks off.
  impl_->push(asio::error::connection_aborted, {});
  impl_->closed = true;
}
bool EventStream::closed() const { return impl_->closed.load(); }

// ---- answers and state

CloudAnswer CloudAnswer::json(std::uint16_t status, const Json& body) {
  return CloudAnswer{status, {{"Content-Type", "application/json"}}, json::dump(body), nullptr};
}

CloudAnswer CloudAnswer::detail(std::uint16_t status, std::string_view message) {
  Json body = Json::object();
  body["detail"] = message;
  return json(status, body);
}

CloudAnswer CloudAnswer::stale() {
  Json detail = Json::object();
  detail["code"] = "stale";
  detail["message"] = "The revision given is not the current one.";
  Json body = Json::object();
  body["detail"] = std::move(detail);
  return json(409, body);
}

CloudAnswer CloudAnswer::bytes(std::string data, std::string content_type) {
  return CloudAnswer{200, {{"Content-Type", std::move(content_type)}}, std::move(data), nullptr};
}

CloudAnswer CloudAnswer::empty(std::uint16_t status) { return CloudAnswer{status, {}, {}, nullptr}; }

// Status 0 is the mark by which `respond` closes the connection without writing anything.
CloudAnswer CloudAnswer::none() { return CloudAnswer{0, {}, {}, nullptr}; }

// The pointer leads into `items`, so adding or erasing items can invalidate it, and it must not be
// kept after the data lock is released.
Json* CloudData::find_item(std::string_view kind, std::string_view item_id) {
  for (auto& item : items) {
    if (item.value("kind", "") == kind && item.value("item_id", "") == item_id) return &item;
  }
  return nullptr;
}

// Taking `changes` by value leaves the caller's array unstamped. The same event goes into the
// history and to the streams, so a replay can match what was sent live.
void CloudData::publish(std::int64_t at, Json changes, std::string_view changed_by) {
  for (auto& change : changes) change["changed_by"] = changed_by;
  Json event = Json::object();
  event["revision"] = at;
  event["changes"] = std::move(changes);
  history.push_back(event);
  broadcast("changes", event);
}

void CloudData::broadcast(std::string_view event, const Json& data) {
  // Sends and prunes in one pass: a stream that has expired or closed is removed from the list,
  // the others get the event and stay.
  std::erase_if(streams, [&](const std::weak_ptr<EventStream>& weak) {
    auto stream = weak.lock();
    if (!stream || stream->closed()) return true;
    stream->send(event, data);
    return false;
  });
}

// ---- the server

struct FakeCloud::Impl {
  PeerServer server;

  // Guards the routes, faults, request log, generation and token. `CloudData` is under
  // `data_mutex_` instead, so a handler can work on the data without holding up this lock.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  std::vector<CloudFault> faults;
  std::vector<CloudRequest> requests;
  std::uint64_t generation = 0;  // counts requests and changes of the data, for `wait_for`
  std::string token = "token-1";
  // Kept outside the mutex so that a test can follow the progress of a body still being written.
  std::atomic<std::uint64_t> repeated_sent{0};

  // What `plan` decided, carried out of the lock. The fault is a copy because its entry may be
  // erased from the list at once.
  struct Plan {
    std::optional<CloudFault> fault;
    const Route* route = nullptr;
    bool wrong_method = false;
    bool signed_in = false;
  };

  // Records the request and decides how to answer it. Routes are only ever added, so the pointer stays
  // valid while the server runs (they live in a vector that is reserved up front).
  Plan plan(CloudRequest& request) {
    std::lock_guard lock(mutex);
    Plan out;
    // "/api/v1/configs" gives "api", "v1", "configs". The test for an empty path is needed because
    // substr(1) on an empty string throws.
    const auto segments = split(std::string_view(request.path).substr(request.path.empty() ? 0 : 1), '/');
    for (const auto& route : routes) {
      if (route.pattern.size() != segments.size()) continue;
      bool match = true;
      for (std::size_t i = 0; i < segments.size() && match; ++i) {
        match = is_param(route.pattern[i]) || route.pattern[i] == segments[i];
      }
      if (!match) continue;
      if (route.method != request.method) {
        // Only remembered, since a later route may still fit both path and method; it turns a 404
        // into a 405 when none does.
        out.wrong_method = true;
        continue;
      }
      // Among equals the route added last wins, so that a test's own route stands in for an area's.
      if (out.route == nullptr || route.literals >= out.route->literals) out.route = &route;
    }
    if (out.route != nullptr) {
      for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& p = out.route->pattern[i];
        // Cuts the braces off, so "{id}" fills params["id"]. Decoding after the split keeps an
        // encoded slash inside its segment.
        if (is_param(p)) request.params[p.substr(1, p.size() - 2)] = text::percent_decode(segments[i], false);
      }
    }
    // A missing header is an empty optional, which never equals the expected value, so it counts
    // as not signed in.
    out.signed_in = request.headers.get("Authorization") == std::optional<std::string_view>("Bearer " + token);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->method.empty() && it->method != request.method) continue;
      if (!request.path.starts_with(it->path_prefix)) continue;
      out.fault = *it;
      // With `times` 2 the first match leaves 1 and the second erases the entry; a count that is
      // not positive is never used up. Erasing invalidates `it`, so the loop must end here, which
      // also limits a request to one fault.
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      break;
    }
    // Logged before any answer is made, and also when a fault, a 401 or a 404 follows. A test that
    // sees the request here cannot assume its handler has run.
    requests.push_back(request);
    ++generation;
    changed.notify_all();
    return out;
  }

  static CloudAnswer run(const Plan& plan, const CloudRequest& request) {
    // Path and method are judged before the token, so an unknown path answers 404 even without
    // one.
    if (plan.route == nullptr) {
      return plan.wrong_method ? CloudAnswer::detail(405, "Method Not Allowed") : CloudAnswer::detail(404, "Not Found");
    }
    if (plan.route->signed_in && !plan.signed_in) return CloudAnswer::detail(401, "Not authenticated");
    // An exception is reported as a test failure and answered with 500, so that it does not escape
    // into the connection's coroutine.
    try {
      return plan.route->handler(request);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "fake cloud handler threw: " << e.what();
      return CloudAnswer::detail(500, "Internal Server Error");
    }
  }

  // Marks the stream closed once the client hangs up, and wakes its writer.
  static asio::awaitable<void> watch(std::shared_ptr<tcp::socket> socket, std::shared_ptr<EventStream::Impl> stream) {
    for (;;) {
      auto [ec] = co_await socket->async_wait(tcp::socket::wait_read, kTuple);
      // Closing the socket in `stream_body` aborts this wait, which is how the watcher ends after
      // a normal finish.
      if (ec == asio::error::operation_aborted || !socket->is_open()) co_return;
      char c = 0;
      error_code peek_ec;
      // Readable can mean data or a hang-up. Peeking tells them apart without consuming anything:
      // 0 bytes means the client closed its side.
      const std::size_t n = socket->receive(asio::buffer(&c, 1), tcp::socket::message_peek, peek_ec);
      if (ec || peek_ec || n == 0) {
        // The writer may be asleep on the channel, so it needs an entry to wake it. That entry is
        // sent directly because `push` does nothing once `closed` is set.
        stream->closed = true;
        (void)stream->channel.try_send(asio::error::connection_aborted, std::string());
        co_return;
      }
      char sink[256];
      (void)socket->receive(asio::buffer(sink), 0, peek_ec);  // stray bytes after the request: drop them
    }
  }

  // `answer` may be a reference because `respond` awaits this coroutine and holds the answer in
  // its own frame meanwhile.
  asio::awaitable<void> stream_body(std::shared_ptr<tcp::socket> socket, const CloudAnswer& answer) {
    auto stream = answer.stream->impl();
    const std::string head = head_text(answer.status, answer.headers, "Transfer-Encoding: chunked\r\n");
    if (auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(head), kTuple); ec) {
      stream->closed = true;
      co_return;
    }
    // The watcher runs detached and may outlast this coroutine, so it shares ownership of the
    // socket and the stream.
    asio::co_spawn(server.io(), watch(socket, stream), asio::detached);
    for (;;) {
      auto [ec, text] = co_await stream->channel.async_receive(kTuple);
      if (!ec) {
        if (text.empty()) continue;  // an empty HTTP chunk would end the body
        // A chunk is its size in hexadecimal, then the text: "hello" becomes "5\r\nhello\r\n", and
        // 26 bytes start with "1a".
        const std::string piece = fmt::format("{:x}\r\n{}\r\n", text.size(), text);
        if (auto [wec, wn] = co_await asio::async_write(*socket, asio::buffer(piece), kTuple); wec) break;
        continue;
      }
      // Only a normal end writes the zero-size chunk that completes the body; after any other
      // error the client can tell that it was cut.
      if (ec == asio::error::eof) {
        (void)co_await asio::async_write(*socket, asio::buffer(std::string_view("0\r\n\r\n")), kTuple);
        error_code ignored;
        socket->shutdown(tcp::socket::shutdown_send, ignored);
      }
      break;
    }
    // Reached by every way out of the loop, so that `broadcast` drops the stream and later sends
    // are ignored.
    stream->closed = true;
    close_now(*socket);
  }

  // Writes `answer.body` over and over up to `answer.repeated_to` bytes, one piece at a time; stops when
  // the client goes away.
  asio::awaitable<void> repeat_body(tcp::socket& socket, const CloudAnswer& answer) {
    const std::string head =
        head_text(answer.status, answer.headers, fmt::format("Content-Length: {}\r\n", answer.repeated_to));
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTuple); ec) co_return;
    // With `repeated_to` 1000, a lead of 10 and a tail of 5, 985 bytes are left to repeat. The cap
    // keeps the unsigned subtraction below from wrapping round.
    const auto ends = std::min<std::uint64_t>(answer.lead.size() + answer.tail.size(), answer.repeated_to);
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer.lead), kTuple); ec) co_return;
    // An empty body needs a filler, or the doubling below would never end. Doubling keeps whole
    // copies, so pieces join without a seam: 3 bytes grow to 98304.
    std::string piece = answer.body.empty() ? std::string(1, 'x') : answer.body;
    while (piece.size() < 65536) piece += piece;
    std::uint64_t left = answer.repeated_to - ends;
    while (left > 0) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(piece.data(), size), kTuple);
      // Added before the error check so that bytes taken by a write that then failed still count.
      // The lead and the tail are not counted.
      repeated_sent += n;
      if (ec) co_return;
      left -= size;
    }
    (void)co_await asio::async_write(socket, asio::buffer(answer.tail), kTuple);
  }

  // Answers one request; true when the connection carries on.
  asio::awaitable<bool> respond(PeerServer::Socket socket, IncomingRequest incoming) {
    CloudRequest request;
    request.method = std::move(incoming.method);
    request.target = std::move(incoming.target);
    const auto query_at = request.target.find('?');
    request.path = request.target.substr(0, query_at);
    if (query_at != std::string::npos) {
      // Splitting comes before decoding, so an encoded "&" or "=" stays within its name or value.
      // "a=1&&b" gives a="1" and b="", with the empty piece skipped.
      for (const auto& pair : split(std::string_view(request.target).substr(query_at + 1), '&')) {
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        request.query.emplace_back(
            text::percent_decode(pair.substr(0, eq), true),
            eq == std::string::npos ? std::string() : text::percent_decode(pair.substr(eq + 1), true));
      }
    }
    request.headers = std::move(incoming.headers);
    request.body = std::move(incoming.body);

    // Planned before the delay, so a slow answer's request is in the log and its fault is counted
    // on arrival.
    const Plan how = plan(request);
    if (how.fault && co_await pause(*socket, how.fault->delay)) co_return false;
    if (how.fault && how.fault->drop) {
      close_now(*socket);
      co_return false;
    }
    CloudAnswer answer;
    // The handler does not run here and the token is not looked at, so the fault leaves the
    // cloud's data as it was.
    if (how.fault && how.fault->status != 0) {
      answer = CloudAnswer{how.fault->status, how.fault->headers, how.fault->body, nullptr};
    } else {
      answer = run(how, request);
    }
    if (answer.status == 0) {
      close_now(*socket);
      co_return false;
    }
    if (answer.stream) {
      co_await stream_body(socket, answer);
      co_return false;
    }
    if (answer.repeated_to > 0) {
      co_await repeat_body(*socket, answer);
      close_now(*socket);
      co_return false;
    }
    // Tested after the handler has run, so the request takes effect although its answer is cut.
    // Streamed and repeated bodies have returned by now and are not cut.
    if (how.fault && how.fault->cut) {
      std::string out =
          head_text(answer.status, answer.headers, fmt::format("Content-Length: {}\r\n", answer.body.size()));
      // The head announces the full length but only half follows: of 11 bytes, 5 are sent.
      out += answer.body.substr(0, answer.body.size() / 2);
      (void)co_await asio::async_write(*socket, asio::buffer(out), kTuple);
      close_now(*socket);
      co_return false;
    }
    std::string out =
        head_text(answer.status, answer.headers, fmt::format("Content-Length: {}\r\n", answer.body.size()));
    out += answer.body;
    if (auto [wec, wn] = co_await asio::async_write(*socket, asio::buffer(out), kTuple); wec) co_return false;
    if (!incoming.keep_alive) {
      error_code ignored;
      socket->shutdown(tcp::socket::shutdown_send, ignored);
      co_return false;
    }
    co_return true;
  }
};

FakeCloud::FakeCloud() : impl_(std::make_shared<Impl>()) {
  // Must come before the installers: `Plan` holds pointers into this vector, and `route` refuses
  // to grow it past the capacity set here.
  impl_->routes.reserve(256);
  for (auto install : kAreas) install(*this);
  // Filled in before the server starts, so that no request finds the metadata missing; `url()`
  // must therefore already work at this point.
  with([this](CloudData& data) {
    data.metadata = Json::object();
    Json auth = Json::object();
    auth["issuer"] = url() + "/oidc";
    auth["client_id"] = "quorvia-desktop";
    Json desktop = Json::object();
    desktop["version"] = "1.0.0";
    desktop["download_urls"] = Json::object();
    desktop["download_urls"]["osx"] = url() + "/download/quorvia.dmg";
    data.metadata["auth"] = std::move(auth);
    data.metadata["desktop"] = std::move(desktop);
  });
  // A raw pointer, because a shared one stored in the server that `Impl` owns would keep `Impl`
  // alive for ever. The destructor stops the server before `impl_` goes.
  Impl* impl = impl_.get();
  impl_->server.start([impl](PeerServer::Socket socket, IncomingRequest request) {
    return impl->respond(std::move(socket), std::move(request));
  });
}

// Must happen before the members are destroyed: `data_` and its mutex go before `impl_`, and a
// handler still running could reach them.
FakeCloud::~FakeCloud() { impl_->server.stop(); }

std::string FakeCloud::url() const { return impl_->server.url(); }

void FakeCloud::set_token(std::string token) {
  std::lock_guard lock(impl_->mutex);
  impl_->token = std::move(token);
}

std::string FakeCloud::token() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->token;
}

void FakeCloud::route(std::string method, std::string pattern, Handler handler, bool signed_in) {
  // The leading "/" is dropped unseen, so `pattern` must not be empty.
  // "/api/v1/data/{table}/{key}" has 3 literals.
  Route r{std::move(method), split(std::string_view(pattern).substr(1), '/'), std::move(handler), signed_in, 0};
  for (const auto& s : r.pattern) r.literals += is_param(s) ? 0 : 1;
  std::lock_guard lock(impl_->mutex);
  // Growing would move the routes while a request may hold a pointer to one outside the lock, so a
  // full vector refuses the route and fails the test.
  if (impl_->routes.size() == impl_->routes.capacity()) {
    ADD_FAILURE() << "fake cloud: too many routes";
    return;
  }
  impl_->routes.push_back(std::move(r));
}

void FakeCloud::fail(CloudFault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(std::move(fault));
}

void FakeCloud::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

std::vector<CloudRequest> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::uint64_t FakeCloud::repeated_bytes_sent() const { return impl_->repeated_sent.load(); }

std::size_t FakeCloud::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

bool FakeCloud::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // `n` counts from the cloud's construction, not from this call, since the log is never cleared.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

void FakeCloud::after(std::chrono::milliseconds delay, std::function<void()> f) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->server.io(), delay);
  // The handler holds the timer so that it lives until it fires; a cancelled wait reports an error
  // and skips `f`.
  timer->async_wait([timer, f = std::move(f)](error_code ec) {
    if (!ec) f();
  });
}

bool FakeCloud::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(impl_->mutex);
      // Read before `pred` runs, so a change during the check is not missed: with 7 seen and 8 by
      // the time of the wait, it returns at once and `pred` is tried again.
      seen = impl_->generation;
    }
    if (pred()) return true;
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->generation != seen; })) {
      // `pred` may call members that lock this same mutex, which is not recursive, so it must be
      // released before the last check.
      lock.unlock();
      return pred();
    }
  }
}

void FakeCloud::changed() const {
  {
    // Counting under the mutex keeps a waiter from missing the change between its test and its
    // sleep. `with` gets here after releasing the data lock, so the two are not nested.
    std::lock_guard lock(impl_->mutex);
    ++impl_->generation;
  }
  impl_->changed.notify_all();
}

std::shared_ptr<EventStream> FakeCloud::open_stream() {
  return std::make_shared<EventStream>(std::make_shared<EventStream::Impl>(impl_->server.io().get_executor()));
}

}  // namespace quorvia::testing
