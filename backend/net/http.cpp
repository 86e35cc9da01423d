#include "backend/net/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"

namespace quorvia::http {
namespace {

constexpr std::string_view kModule = "quorvia::http";
using Clock = std::chrono::steady_clock;

struct EasyCleanup {
  void operator()(CURL* p) const noexcept { curl_easy_cleanup(p); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;
struct SlistFree {
  void operator()(curl_slist* p) const noexcept { curl_slist_free_all(p); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;
struct UrlCleanup {
  void operator()(CURLU* p) const noexcept { curl_url_cleanup(p); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlCleanup>;
struct CurlFree {
  void operator()(char* p) const noexcept { curl_free(p); }
};

bool is_token_char(char c) {
  if (text::is_ascii_alnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

HttpError refused(std::string message) { return HttpError{ErrorKind::refused, std::move(message)}; }

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::refused;
    default:
      return ErrorKind::other;
  }
}

// Easy handles of finished transfers, reset and kept for the next ones: setting up a fresh handle costs more
// than the rest of a small loopback request. Any thread.
class EasyPool {
 public:
  EasyPtr take() {
    {
      std::lock_guard lock(mutex_);
      if (!kept_.empty()) {
        EasyPtr easy = std::move(kept_.back());
        kept_.pop_back();
        return easy;
      }
    }
    return EasyPtr(curl_easy_init());
  }
  void give_back(EasyPtr easy) {
    curl_easy_reset(easy.get());  // every option back to its default; the connection cache is the multi's
    std::lock_guard lock(mutex_);
    if (kept_.size() < kKept) kept_.push_back(std::move(easy));
  }

 private:
  static constexpr std::size_t kKept = 16;
  std::mutex mutex_;
  std::vector<EasyPtr> kept_;
};

// One request in flight. Created by `send` on the caller's thread; from the moment it is handed to the
// client, only the client's strand touches it, except `request.on_chunk`, which the caller's executor runs
// while the transfer waits (`chunk_in_flight`).
struct Transfer : std::enable_shared_from_this<Transfer> {
  std::uint64_t id = 0;
  Request request;       // owns the body that libcurl sends from
  SlistPtr header_list;  // declared before `easy`, so it outlives the handle that points at it
  EasyPtr easy;
  std::array<char, CURL_ERROR_SIZE> error{};
  Response response;
  bool interim = false;      // the head being read is a 1xx
  bool head_done = false;    // the final answer's head is in
  std::size_t received = 0;  // body bytes taken so far, whether collected or handed to `on_chunk`
  // The collected body, in blocks (see `on_write`), joined once the answer is complete.
  std::vector<std::string> blocks;
  bool too_large = false;  // the answer passed (or declared it would pass) `request.max_body`
  Clock::time_point started{};
  Clock::time_point last_activity{};
  bool in_multi = false;
  bool chunk_in_flight = false;
  std::optional<Result> pending;  // finished while a chunk was still being handled
  asio::any_io_executor executor;
  std::move_only_function<void(Result)> complete;
  std::weak_ptr<Client::Core> core;
  std::shared_ptr<EasyPool> pool;             // where the handle goes when the transfer ends
  std::unique_ptr<asio::steady_timer> limit;  // the head or idle limit, when the request has one

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // A handle still in the multi handle is cleaned up with it instead.
    if (easy && pool && !in_multi) pool->give_back(std::move(easy));
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user);
size_t on_write(char* data, size_t size, size_t count, void* user);

bool sends_body(const Request& r) {
  return !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
}

std::optional<HttpError> check_url(const std::string& url) {
  // Most requests of a thread go to the address before them (a turn's model rounds, a sync's pages), and
  // reading an address costs libcurl more than a loopback exchange's own writing; an address that passed
  // is not read again.
  thread_local std::string last_passed;
  if (!last_passed.empty() && url == last_passed) return std::nullopt;
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return refused("The address holds blanks or control characters; nothing was sent.");
  }
  UrlPtr parsed{curl_url()};
  if (!parsed) return HttpError{ErrorKind::other, "The address could not be read (out of memory)."};
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return refused("The address is not a valid URL; nothing was sent.");
  }
  char* raw_scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) {
    return refused("The address has no scheme; nothing was sent.");
  }
  std::unique_ptr<char, CurlFree> scheme{raw_scheme};
  const std::string_view s = scheme.get();
  if (s != "http" && s != "https") return refused("Only http and https addresses can be requested; nothing was sent.");
  last_passed = url;
  return std::nullopt;
}

// Sets up `t.easy` for `t.request`. Fails without side effects beyond `t` itself.
std::optional<HttpError> prepare(Transfer& t, const Options& options) {
  const Request& r = t.request;
  if (!is_token(r.method)) return refused("The request method is not a valid token; nothing was sent.");
  if (auto bad = check_url(r.url)) return bad;

  SlistPtr list;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : r.headers) {
    if (!is_token(name)) return refused("A header name is not a valid token; nothing was sent.");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return refused(fmt::format("The value of header {} holds CR, LF or NUL; nothing was sent.", name));
    }
    // libcurl reads "Name:" as "drop this header"; "Name;" sends it with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return HttpError{ErrorKind::other, "The request headers could not be built (out of memory)."};
    }
  }
  const bool with_body = sends_body(r);
  // Without these libcurl would label a raw body as a form and hold back large bodies for a 100-continue.
  if (with_body && !r.headers.contains("Content-Type") && !append("Content-Type:")) {
    return HttpError{ErrorKind::other, "The request headers could not be built (out of memory)."};
  }
  if (!r.headers.contains("Expect") && !append("Expect:")) {
    return HttpError{ErrorKind::other, "The request headers could not be built (out of memory)."};
  }

  t.easy = t.pool ? t.pool->take() : EasyPtr(curl_easy_init());
  if (!t.easy) return HttpError{ErrorKind::other, "The transfer could not be set up."};
  CURL* e = t.easy.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_PROXY, "");  // an empty proxy also overrides the *_proxy environment variables
  set(CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  if (r.follow_redirects) set(CURLOPT_MAXREDIRS, 10L);
  if (options.connect_timeout.count() > 0)
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (r.timeout) set(CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(r.timeout->count())));
  set(CURLOPT_ERRORBUFFER, t.error.data());
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (r.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, r.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    if (r.method != "POST") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (r.method != "GET") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  set(CURLOPT_HTTPHEADER, list.get());
  if (rc != CURLE_OK) {
    return HttpError{ErrorKind::other, fmt::format("The transfer could not be set up: {}.", curl_easy_strerror(rc))};
  }
  t.header_list = std::move(list);
  return std::nullopt;
}

// The blocks a collected body is kept in; see `on_write`.
constexpr std::size_t kBlock = std::size_t{1} << 20;

// The blocks of a collected body as one string, each block freed once it is copied.
std::string joined(std::vector<std::string> blocks) {
  if (blocks.empty()) return {};
  if (blocks.size() == 1) return std::move(blocks.front());
  std::size_t total = 0;
  for (const auto& block : blocks) total += block.size();
  std::string body;
  body.reserve(total);
  for (auto& block : blocks) {
    body += block;
    std::string().swap(block);
  }
  return body;
}

// Keeps the answer's head on an error that struck while the body was being read.
HttpError with_head(const Transfer& t, HttpError e) {
  if (t.head_done) e.head = Response{t.response.status, t.response.headers, {}};
  return e;
}

HttpError error_of(CURLcode code, const Transfer& t) {
  if (t.too_large) {
    // Deliberately without the head: callers read a failure with a head as an answer whose body broke off.
    return HttpError{ErrorKind::too_large,
                     fmt::format("The answer is longer than {} bytes; it was dropped.", t.request.max_body)};
  }
  std::string message = t.error[0] != '\0' ? std::string(t.error.data()) : std::string(curl_easy_strerror(code));
  return with_head(t, HttpError{kind_of(code), std::move(message)});
}

}  // namespace

// The libcurl multi handle driven by the runtime's event loop: libcurl names the sockets it waits on and
// the time-out it wants (the socket and timer callbacks below), the loop waits on them and hands each
// event back with `curl_multi_socket_action`. Everything here runs on the client's strand, and work is
// handed on with `defer` where it can be, so that a request and its answer stay on the thread that runs
// them instead of waking another.
struct Client::Core : std::enable_shared_from_this<Client::Core> {
  using Strand = asio::strand<asio::io_context::executor_type>;

  // A socket libcurl asked to have watched: for what, and which waits are under way. The descriptor is
  // borrowed from libcurl, which closes it after telling us to forget it (then the descriptor is released,
  // never closed).
  struct Watch {
    Watch(const Strand& strand, curl_socket_t fd) : descriptor(strand, fd) {}
    asio::posix::stream_descriptor descriptor;
    int want = 0;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  struct Canceller {
    std::weak_ptr<Core> core;
    std::uint64_t id;
    Canceller(std::weak_ptr<Core> c, std::uint64_t i) : core(std::move(c)), id(i) {}
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      if (auto c = core.lock()) {
        asio::post(c->strand, [c, id = id] {
          if (auto t = c->find(id))
            c->finish(t, std::unexpected(HttpError{ErrorKind::cancelled, "The request was cancelled."}));
        });
      }
    }
  };

  Options options;
  asio::io_context& context;
  std::shared_ptr<EasyPool> easy_pool = std::make_shared<EasyPool>();
  std::atomic<std::uint64_t> next_id{1};
  Strand strand;

  // Strand only. The core may be destroyed last by a request's frame on another loop as the runtime
  // ends; the runtime destroys every loop's queued frames before any loop's timer service goes (see
  // `shutdown_shared`), so this timer never outlives the loop it was made on.
  CURLM* multi = nullptr;
  asio::steady_timer timer;            // the time-out libcurl asked for
  std::uint64_t timer_generation = 0;  // a wait of an older generation is stale
  bool stopping = false;
  bool acting_next = false;  // the caller hands libcurl a time-out event right after the call under way
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<std::uint64_t, std::shared_ptr<Transfer>> transfers;

  Core(Options o, asio::io_context& c) : options(o), context(c), strand(asio::make_strand(c)), timer(strand) {}
  ~Core() {
    if (!multi) return;
    // The callbacks need a live core; libcurl closes what it still holds itself.
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    forget_all();
    for (auto& [id, t] : transfers) {
      if (t->in_multi) curl_multi_remove_handle(multi, t->easy.get());
      t->in_multi = false;
    }
    curl_multi_cleanup(multi);
  }

  bool init() {
    multi = curl_multi_init();
    if (!multi) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    return true;
  }

  template <typename Handler>
  void start(std::shared_ptr<Transfer> t, Handler handler) {
    t->executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<Canceller>(weak_from_this(), t->id);
    t->complete = [h = std::move(handler), work = asio::make_work_guard(t->executor)](Result r) mutable {
      std::move(h)(std::move(r));
    };
    asio::dispatch(strand, [self = shared_from_this(), t = std::move(t)]() mutable { self->add(std::move(t)); });
  }

  static void post_result(Transfer& t, Result r) {
    asio::defer(t.executor, [complete = std::move(t.complete), r = std::move(r)]() mutable { complete(std::move(r)); });
  }

  // What the client's destructor leaves behind: every transfer ends as cancelled, and the core goes once
  // the last wait has noticed.
  void stop() {
    stopping = true;
    ++timer_generation;
    timer.cancel();
    const HttpError gone{ErrorKind::cancelled, "The HTTP client is shutting down."};
    while (!transfers.empty()) deliver(transfers.begin()->second, std::unexpected(gone));
    forget_all();
  }

  void add(std::shared_ptr<Transfer> t) {
    if (stopping) {
      post_result(*t, std::unexpected(HttpError{ErrorKind::cancelled, "The HTTP client is shutting down."}));
      return;
    }
    t->started = t->last_activity = Clock::now();
    transfers.emplace(t->id, t);
    acting_next = true;
    const CURLMcode added = curl_multi_add_handle(multi, t->easy.get());
    acting_next = false;
    if (added != CURLM_OK) {
      deliver(t, std::unexpected(HttpError{ErrorKind::other, "The transfer could not be started."}));
      return;
    }
    t->in_multi = true;
    watch_limits(t);
    act(CURL_SOCKET_TIMEOUT, 0);  // starts connecting now rather than on the time-out of zero it just set
  }

  void deliver(const std::shared_ptr<Transfer>& t, Result r) {
    if (t->in_multi) {
      curl_multi_remove_handle(multi, t->easy.get());
      t->in_multi = false;
    }
    if (t->limit) t->limit->cancel();
    transfers.erase(t->id);
    post_result(*t, std::move(r));
  }

  // Ends a transfer now (its connection goes with it when unfinished); the caller hears of it once the
  // chunk being handled, if any, is done, so no chunk handler runs after `send` has returned.
  void finish(const std::shared_ptr<Transfer>& t, Result r) {
    if (t->in_multi) {
      curl_multi_remove_handle(multi, t->easy.get());
      t->in_multi = false;
    }
    if (t->chunk_in_flight) {
      if (!t->pending) t->pending = std::move(r);
      return;
    }
    deliver(t, std::move(r));
  }

  std::shared_ptr<Transfer> find(std::uint64_t id) {
    auto it = transfers.find(id);
    return it == transfers.end() ? nullptr : it->second;
  }

  // The caller has handled a streamed piece of the answer.
  void chunk_done(std::uint64_t id, bool more, bool failed) {
    auto t = find(id);
    if (!t) return;
    t->chunk_in_flight = false;
    if (t->pending) {
      auto r = std::move(*t->pending);
      deliver(t, std::move(r));
    } else if (failed) {
      finish(t, std::unexpected(HttpError{ErrorKind::other, "The handler of the streamed answer failed."}));
    } else if (!more) {
      Response head{t->response.status, std::move(t->response.headers), {}};
      finish(t, std::move(head));
    } else {
      t->last_activity = Clock::now();
      watch_limits(t);
      // Unpausing hands over what libcurl kept at once; a piece refused then (one past the bound) fails
      // the call here, not the transfer, which would otherwise carry on.
      if (const CURLcode resumed = curl_easy_pause(t->easy.get(), CURLPAUSE_CONT); resumed != CURLE_OK) {
        finish(t, std::unexpected(error_of(resumed, *t)));
        return;
      }
      collect_finished();
    }
  }

  // Hands one event to libcurl, then ends what it finished.
  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    collect_finished();
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;  // read before the handle is removed
      char* raw = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
      auto t = find(reinterpret_cast<Transfer*>(raw)->id);
      if (!t) continue;
      if (code != CURLE_OK) {
        finish(t, std::unexpected(error_of(code, *t)));
        continue;
      }
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<std::uint16_t>(status);
      Response r = std::move(t->response);
      r.body = joined(std::move(t->blocks));
      finish(t, std::move(r));
    }
  }

  // --- the head and idle limits, which are ours (libcurl has neither) ---

  static std::optional<Clock::time_point> limit_due(const Transfer& t) {
    if (!t.head_done && t.request.head_timeout) return t.started + *t.request.head_timeout;
    if (t.head_done && t.request.idle_timeout) return t.last_activity + *t.request.idle_timeout;
    return std::nullopt;
  }

  // (Re)sets the transfer's limit timer to its next deadline. Activity moves the idle deadline without
  // touching the timer: a timer that finds it moved waits again.
  void watch_limits(const std::shared_ptr<Transfer>& t) {
    const auto due = limit_due(*t);
    if (!due) {
      if (t->limit) t->limit->cancel();
      return;
    }
    if (!t->limit) t->limit = std::make_unique<asio::steady_timer>(strand);
    t->limit->expires_at(*due);
    t->limit->async_wait([self = shared_from_this(), weak = std::weak_ptr<Transfer>(t)](boost::system::error_code ec) {
      auto t = weak.lock();
      if (ec || !t || !t->in_multi || t->chunk_in_flight) return;  // a piece in the caller's hands restarts it
      const auto due = limit_due(*t);
      if (!due) return;
      if (*due > Clock::now()) {
        self->watch_limits(t);
        return;
      }
      const std::string why = t->head_done
                                  ? fmt::format("The answer stalled for {} ms.", t->request.idle_timeout->count())
                                  : fmt::format("No answer within {} ms.", t->request.head_timeout->count());
      self->finish(t, std::unexpected(with_head(*t, HttpError{ErrorKind::timeout, why})));
    });
  }

  // --- what libcurl asks of the event loop ---

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* /*socket_data*/) {
    auto& core = *static_cast<Core*>(user);
    if (what == CURL_POLL_REMOVE) {
      core.forget(fd);
      return 0;
    }
    auto& watch = core.watches[fd];
    if (!watch) {
      try {
        watch = std::make_shared<Watch>(core.strand, fd);
      } catch (const boost::system::system_error& e) {
        core.watches.erase(fd);
        core.fail_unwatched(easy, e.what());
        return 0;
      }
    }
    watch->want = what;
    core.arm(watch, fd);
    return 0;
  }

  static int on_timer(CURLM* /*multi*/, long timeout_ms, void* user) {
    auto& core = *static_cast<Core*>(user);
    const std::uint64_t generation = ++core.timer_generation;
    core.timer.cancel();
    if (timeout_ms < 0) return 0;
    auto fire = [self = core.shared_from_this(), generation] {
      if (self->timer_generation == generation && !self->stopping) self->act(CURL_SOCKET_TIMEOUT, 0);
    };
    if (timeout_ms == 0) {
      // A new transfer's time-out of zero is met by the event `add` hands over next; a handler of its own
      // would only wake another thread to find it stale.
      if (core.acting_next) return 0;
      asio::defer(core.strand, std::move(fire));  // not from inside libcurl: right after this handler
      return 0;
    }
    core.timer.expires_after(std::chrono::milliseconds(timeout_ms));
    core.timer.async_wait([fire = std::move(fire)](boost::system::error_code ec) {
      if (!ec) fire();
    });
    return 0;
  }

  // The directions among `want` (CURL_POLL_*) that `fd` is ready for now, as CURL_CSELECT_* flags.
  static int ready_now(curl_socket_t fd, int want) {
    if (want == 0) return 0;
    pollfd p{
        .fd = fd,
        .events = static_cast<short>(((want & CURL_POLL_IN) ? POLLIN : 0) | ((want & CURL_POLL_OUT) ? POLLOUT : 0)),
        .revents = 0};
    if (::poll(&p, 1, 0) != 1) return 0;
    int events = 0;
    if ((p.revents & (POLLIN | POLLHUP)) && (want & CURL_POLL_IN)) events |= CURL_CSELECT_IN;
    if ((p.revents & POLLOUT) && (want & CURL_POLL_OUT)) events |= CURL_CSELECT_OUT;
    if (p.revents & POLLERR) events |= CURL_CSELECT_ERR;
    return events;
  }

  // Starts a wait for each direction libcurl wants and none is under way for. A wait that completes after
  // libcurl stopped wanting it is dropped.
  void arm(const std::shared_ptr<Watch>& watch, curl_socket_t fd) {
    arm_one(watch, fd, &Watch::reading, asio::posix::descriptor_base::wait_read, CURL_POLL_IN, CURL_CSELECT_IN);
    arm_one(watch, fd, &Watch::writing, asio::posix::descriptor_base::wait_write, CURL_POLL_OUT, CURL_CSELECT_OUT);
  }

  void arm_one(const std::shared_ptr<Watch>& watch, curl_socket_t fd, bool Watch::*waiting,
               asio::posix::descriptor_base::wait_type wait, int wanted, int event) {
    if ((watch->want & wanted) == 0 || (*watch).*waiting) return;
    (*watch).*waiting = true;
    watch->descriptor.async_wait(
        wait, [self = shared_from_this(), watch, fd, waiting, wanted, event](boost::system::error_code ec) {
          (*watch).*waiting = false;
          if (watch->gone || ec == asio::error::operation_aborted || (watch->want & wanted) == 0) return;
          // libcurl is told of both directions at once, as a poll would: an upload that the server answers
          // early must see the answer before its next write meets the closed connection.
          self->act(fd, ec ? CURL_CSELECT_ERR : event | ready_now(fd, watch->want & ~wanted));
          if (!watch->gone) self->arm(watch, fd);
        });
  }

  void forget(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    auto watch = std::move(it->second);
    watches.erase(it);
    watch->gone = true;
    (void)watch->descriptor.release();  // deregistered and its waits cancelled; libcurl closes the socket
  }

  void forget_all() {
    while (!watches.empty()) forget(watches.begin()->first);
  }

  // A socket the event loop could not take: its transfer fails, outside libcurl's callback.
  void fail_unwatched(CURL* easy, std::string why) {
    char* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    if (raw == nullptr) return;
    asio::defer(strand, [self = shared_from_this(), id = reinterpret_cast<Transfer*>(raw)->id, why = std::move(why)] {
      if (auto t = self->find(id))
        self->finish(t, std::unexpected(HttpError{ErrorKind::other, "The connection could not be watched: " + why}));
    });
  }
};

namespace {

// Whether the final head just read declares a body longer than the request takes. A HEAD request, a 204
// or 304 and a redirect being followed bring no body of their own, whatever their Content-Length says.
bool declares_too_much(const Transfer& t) {
  const std::uint16_t status = t.response.status;
  if (t.request.method == "HEAD" || status == 204 || status == 304) return false;
  if (t.request.follow_redirects && status / 100 == 3) return false;
  const auto declared = t.response.headers.get("Content-Length");
  if (!declared || declared->empty()) return false;
  std::size_t length = 0;
  for (const char c : *declared) {
    if (c < '0' || c > '9') return false;  // not a length libcurl would take either
    const auto digit = static_cast<std::size_t>(c - '0');
    // length * 10 + digit past the bound, checked before it could pass what size_t holds
    if (digit > t.request.max_body || length > (t.request.max_body - digit) / 10) return true;
    length = length * 10 + digit;
  }
  return length > t.request.max_body;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  t.last_activity = Clock::now();
  if (line.starts_with("HTTP/")) {
    // A new head: a 1xx, a redirect being followed, or the final answer.
    t.response.headers = Headers{};
    t.head_done = false;
    unsigned status = 0;
    const auto blank = line.find(' ');
    if (blank != std::string_view::npos) {
      for (size_t i = blank + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
    }
    t.response.status = static_cast<std::uint16_t>(status);
    t.interim = status / 100 == 1;
    return n;
  }
  line = trim_blanks(line);
  if (line.empty()) {
    if (!t.interim) {
      if (declares_too_much(t)) {
        t.too_large = true;
        return 0;  // ends the transfer before any of the body is read
      }
      t.head_done = true;
      // From here on the idle limit holds, which may end sooner than the head limit would have.
      if (auto core = t.core.lock()) core->watch_limits(t.shared_from_this());
    }
    return n;
  }
  if (data[0] == ' ' || data[0] == '\t') return n;  // obsolete line folding: dropped
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.response.headers.add(std::string(trim_blanks(line.substr(0, colon))),
                         std::string(trim_blanks(line.substr(colon + 1))));
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_activity = Clock::now();
  // One chunk at a time goes to the caller; libcurl keeps the next one while the transfer is paused, and
  // hands it again later, so it is counted only then.
  if (t.request.on_chunk && t.chunk_in_flight) return CURL_WRITEFUNC_PAUSE;
  if (n > t.request.max_body - t.received) {
    t.too_large = true;
    return 0;  // a short count ends the transfer and drops its connection
  }
  t.received += n;
  if (!t.request.on_chunk) {
    // A body collected in one string that doubles as it grows leaves each outgrown buffer to the allocator,
    // which keeps much of it: near the bound the process would hold two to three times the bound. Past the
    // first block (which grows as usual, so a small answer costs what it holds) the body goes into blocks
    // of a fixed size, and a body cut at the bound has cost the bound.
    std::string_view rest(data, n);
    while (!rest.empty()) {
      if (t.blocks.empty() || t.blocks.back().size() == kBlock) {
        t.blocks.emplace_back();
        if (t.blocks.size() > 1) t.blocks.back().reserve(kBlock);
      }
      std::string& block = t.blocks.back();
      const std::size_t take = std::min(rest.size(), kBlock - block.size());
      block.append(rest.substr(0, take));
      rest.remove_prefix(take);
    }
    return n;
  }
  t.chunk_in_flight = true;
  asio::defer(t.executor, [self = t.shared_from_this(), chunk = std::string(data, n), status = t.response.status] {
    bool more = false;
    bool failed = false;
    try {
      more = self->request.on_chunk(status, chunk);
    } catch (const std::exception& e) {
      failed = true;
      log::event(log::Level::error, kModule, "chunk_handler_failed", {{"error", e.what()}});
    } catch (...) {
      failed = true;
      log::event(log::Level::error, kModule, "chunk_handler_failed", {{"error", "unknown"}});
    }
    if (auto core = self->core.lock()) {
      asio::dispatch(core->strand, [core, id = self->id, more, failed] { core->chunk_done(id, more, failed); });
    }
  });
  return n;
}

}  // namespace

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (text::iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string form_encode(const FormFields& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&out](std::string_view s) {
    for (const char c : s) {
      const auto b = static_cast<unsigned char>(c);
      if (text::is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
      }
    }
  };
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    encode(name);
    out += '=';
    encode(value);
  }
  return out;
}

Request json_request(std::string method, std::string url, const Json& body) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.add("Content-Type", "application/json");
  r.body = json::dump(body);
  return r;
}

Request form_request(std::string method, std::string url, const FormFields& fields) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.add("Content-Type", "application/x-www-form-urlencoded");
  r.body = form_encode(fields);
  return r;
}

std::optional<std::string> content_coding(const Headers& headers) {
  const auto coding = headers.get("Content-Encoding");
  if (!coding || text::trim(*coding).empty() || iequals(text::trim(*coding), "identity")) return std::nullopt;
  return std::string(text::trim(*coding));
}

// The cores of a client, one per io thread that sends: a send is driven on its caller's thread, so its
// sockets, time-outs and answer never hand it to another. Each core keeps its own connections.
struct Client::Cores {
  Options options;
  std::mutex mutex;
  std::vector<std::shared_ptr<Core>> all;  // at most one per runtime context

  explicit Cores(Options o) : options(o) {}
  // The core that runs on `context`, made on first use; null when libcurl cannot be set up.
  std::shared_ptr<Core> on(asio::io_context& context) {
    std::lock_guard lock(mutex);
    for (const auto& core : all) {
      if (&core->context == &context) return core;
    }
    auto core = std::make_shared<Core>(options, context);
    if (!core->init()) return nullptr;
    all.push_back(core);
    return core;
  }
};

std::expected<std::shared_ptr<Client>, HttpError> Client::create(Options options) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (options.connect_timeout.count() < 0) return std::unexpected(refused("The connect time-out cannot be negative."));
  try {
    auto client = std::make_shared<Client>(Private{}, options);
    if (!client->cores_->on(runtime::io()))
      return std::unexpected(HttpError{ErrorKind::other, "The HTTP client could not be set up."});
    return client;
  } catch (const std::exception& e) {
    return std::unexpected(
        HttpError{ErrorKind::other, fmt::format("The HTTP client could not be set up: {}", e.what())});
  }
}

Client::Client(Private, Options options) : cores_(std::make_shared<Cores>(options)) {}

Client::~Client() {
  std::lock_guard lock(cores_->mutex);
  for (const auto& core : cores_->all) asio::dispatch(core->strand, [core] { core->stop(); });
}

asio::awaitable<Result> Client::send(Request request) {
  auto self = shared_from_this();  // the client must outlive this send
  auto core = cores_->on(runtime::io_for(co_await asio::this_coro::executor));
  if (!core) co_return std::unexpected(HttpError{ErrorKind::other, "The HTTP client could not be set up."});
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  transfer->pool = core->easy_pool;
  if (auto bad = prepare(*transfer, core->options)) co_return std::unexpected(std::move(*bad));
  transfer->id = core->next_id.fetch_add(1);
  transfer->core = core;
  // Named, not a temporary: g++ 12 destroys some temporaries of a co_await expression twice.
  auto initiate = [core = core.get(), transfer](auto handler) mutable {
    core->start(std::move(transfer), std::move(handler));
  };
  auto result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(initiate, asio::use_awaitable);
  co_return result;
}

}  // namespace quorvia::http
