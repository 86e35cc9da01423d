#include "backend/net/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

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

// One request in flight. Created by `send` on the caller's thread; from the moment it is queued, only the
// transfer thread touches it, except `request.on_chunk`, which the caller's executor runs while the
// transfer waits (`chunk_in_flight`).
struct Transfer : std::enable_shared_from_this<Transfer> {
  std::uint64_t id = 0;
  Request request;       // owns the body that libcurl sends from
  SlistPtr header_list;  // declared before `easy`, so it outlives the handle that points at it
  EasyPtr easy;
  std::array<char, CURL_ERROR_SIZE> error{};
  Response response;
  bool interim = false;    // the head being read is a 1xx
  bool head_done = false;  // the final answer's head is in
  Clock::time_point started{};
  Clock::time_point last_activity{};
  bool in_multi = false;
  bool chunk_in_flight = false;
  std::optional<Result> pending;  // finished while a chunk was still being handled
  asio::any_io_executor executor;
  std::move_only_function<void(Result)> complete;
  std::weak_ptr<Client::Core> core;
  std::shared_ptr<EasyPool> pool;  // where the handle goes when the transfer ends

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

// Keeps the answer's head on an error that struck while the body was being read.
HttpError with_head(const Transfer& t, HttpError e) {
  if (t.head_done) e.head = Response{t.response.status, t.response.headers, {}};
  return e;
}

HttpError error_of(CURLcode code, const Transfer& t) {
  std::string message = t.error[0] != '\0' ? std::string(t.error.data()) : std::string(curl_easy_strerror(code));
  return with_head(t, HttpError{kind_of(code), std::move(message)});
}

}  // namespace

struct Client::Core : std::enable_shared_from_this<Client::Core> {
  struct Add {
    std::shared_ptr<Transfer> transfer;
  };
  struct Cancel {
    std::uint64_t id;
  };
  struct ChunkDone {
    std::uint64_t id;
    bool more;
    bool failed;
  };
  using Command = std::variant<Add, Cancel, ChunkDone>;

  struct Canceller {
    std::weak_ptr<Core> core;
    std::uint64_t id;
    Canceller(std::weak_ptr<Core> c, std::uint64_t i) : core(std::move(c)), id(i) {}
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      if (auto c = core.lock()) c->push(Cancel{id});
    }
  };

  Options options;
  std::shared_ptr<EasyPool> easy_pool = std::make_shared<EasyPool>();
  CURLM* multi = nullptr;
  std::thread thread;
  std::atomic<std::uint64_t> next_id{1};

  std::mutex mutex;  // guards `commands` and `stopping`
  std::deque<Command> commands;
  bool stopping = false;

  // Transfer thread only.
  std::unordered_map<std::uint64_t, std::shared_ptr<Transfer>> transfers;

  explicit Core(Options o) : options(o) {}
  ~Core() {
    if (multi) curl_multi_cleanup(multi);
  }

  // Queues a command for the transfer thread; false once the client is shutting down.
  bool push(Command command) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    commands.push_back(std::move(command));
    curl_multi_wakeup(multi);  // under the lock, so the multi handle cannot be cleaned up meanwhile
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
    if (!push(Add{t}))
      post_result(*t, std::unexpected(HttpError{ErrorKind::cancelled, "The HTTP client is shutting down."}));
  }

  static void post_result(Transfer& t, Result r) {
    asio::post(t.executor, [complete = std::move(t.complete), r = std::move(r)]() mutable { complete(std::move(r)); });
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
      curl_multi_wakeup(multi);
    }
    if (thread.joinable()) thread.join();
  }

  // --- transfer thread ---

  void deliver(const std::shared_ptr<Transfer>& t, Result r) {
    if (t->in_multi) {
      curl_multi_remove_handle(multi, t->easy.get());
      t->in_multi = false;
    }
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

  void apply(Command& command) {
    if (auto* add = std::get_if<Add>(&command)) {
      auto t = std::move(add->transfer);
      t->started = t->last_activity = Clock::now();
      transfers.emplace(t->id, t);
      if (curl_multi_add_handle(multi, t->easy.get()) != CURLM_OK) {
        deliver(t, std::unexpected(HttpError{ErrorKind::other, "The transfer could not be started."}));
        return;
      }
      t->in_multi = true;
    } else if (auto* cancel = std::get_if<Cancel>(&command)) {
      if (auto t = find(cancel->id))
        finish(t, std::unexpected(HttpError{ErrorKind::cancelled, "The request was cancelled."}));
    } else if (auto* done = std::get_if<ChunkDone>(&command)) {
      auto t = find(done->id);
      if (!t) return;
      t->chunk_in_flight = false;
      if (t->pending) {
        auto r = std::move(*t->pending);
        deliver(t, std::move(r));
      } else if (done->failed) {
        finish(t, std::unexpected(HttpError{ErrorKind::other, "The handler of the streamed answer failed."}));
      } else if (!done->more) {
        Response head{t->response.status, std::move(t->response.headers), {}};
        finish(t, std::move(head));
      } else {
        t->last_activity = Clock::now();
        curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
      }
    }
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
      finish(t, std::move(r));
    }
  }

  // The head and idle limits are ours (libcurl has neither); returns how long the poll may sleep.
  long enforce_limits() {
    const auto now = Clock::now();
    long sleep_ms = 1000;
    std::vector<std::pair<std::shared_ptr<Transfer>, std::string>> expired;
    for (auto& [id, t] : transfers) {
      if (!t->in_multi || t->chunk_in_flight) continue;
      std::optional<Clock::time_point> deadline;
      std::string why;
      if (!t->head_done && t->request.head_timeout) {
        deadline = t->started + *t->request.head_timeout;
        why = fmt::format("No answer within {} ms.", t->request.head_timeout->count());
      } else if (t->head_done && t->request.idle_timeout) {
        deadline = t->last_activity + *t->request.idle_timeout;
        why = fmt::format("The answer stalled for {} ms.", t->request.idle_timeout->count());
      }
      if (!deadline) continue;
      if (*deadline <= now) {
        expired.emplace_back(t, std::move(why));
      } else {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        sleep_ms = std::min<long>(sleep_ms, static_cast<long>(left));
      }
    }
    for (auto& [t, why] : expired)
      finish(t, std::unexpected(with_head(*t, HttpError{ErrorKind::timeout, std::move(why)})));
    return expired.empty() ? sleep_ms : 0;
  }

  void run() {
    pthread_setname_np(pthread_self(), "http");
    for (;;) {
      std::deque<Command> batch;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        batch.swap(commands);
      }
      for (auto& command : batch) apply(command);
      int running = 0;
      curl_multi_perform(multi, &running);
      collect_finished();
      long sleep_ms = enforce_limits();
      long curl_ms = -1;
      curl_multi_timeout(multi, &curl_ms);
      if (curl_ms >= 0) sleep_ms = std::min(sleep_ms, curl_ms);
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(sleep_ms), nullptr);
    }
    // Shutting down: whatever is left ends as cancelled.
    std::deque<Command> left;
    {
      std::lock_guard lock(mutex);
      left.swap(commands);
    }
    const HttpError gone{ErrorKind::cancelled, "The HTTP client is shutting down."};
    for (auto& command : left) {
      if (auto* add = std::get_if<Add>(&command)) post_result(*add->transfer, std::unexpected(gone));
    }
    while (!transfers.empty()) {
      auto t = transfers.begin()->second;
      deliver(t, std::unexpected(gone));
    }
  }
};

namespace {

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
    if (!t.interim) t.head_done = true;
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
  if (!t.request.on_chunk) {
    t.response.body.append(data, n);
    return n;
  }
  // One chunk at a time goes to the caller; libcurl keeps the next one while the transfer is paused.
  if (t.chunk_in_flight) return CURL_WRITEFUNC_PAUSE;
  t.chunk_in_flight = true;
  asio::post(t.executor, [self = t.shared_from_this(), chunk = std::string(data, n), status = t.response.status] {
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
    if (auto core = self->core.lock()) core->push(Client::Core::ChunkDone{self->id, more, failed});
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

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::connect:
      return "connect";
    case ErrorKind::timeout:
      return "timeout";
    case ErrorKind::tls:
      return "tls";
    case ErrorKind::refused:
      return "refused";
    case ErrorKind::cancelled:
      return "cancelled";
    case ErrorKind::other:
      return "other";
  }
  return "other";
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

std::expected<std::shared_ptr<Client>, HttpError> Client::create(Options options) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (options.connect_timeout.count() < 0) return std::unexpected(refused("The connect time-out cannot be negative."));
  try {
    auto client = std::make_shared<Client>(Private{}, options);
    if (!client->core_->multi)
      return std::unexpected(HttpError{ErrorKind::other, "The HTTP client could not be set up."});
    return client;
  } catch (const std::exception& e) {
    return std::unexpected(
        HttpError{ErrorKind::other, fmt::format("The HTTP client could not be set up: {}", e.what())});
  }
}

Client::Client(Private, Options options) : core_(std::make_shared<Core>(options)) {
  core_->multi = curl_multi_init();
  if (!core_->multi) return;
  core_->thread = std::thread([core = core_.get()] { core->run(); });
}

Client::~Client() {
  if (core_->multi) core_->stop();
}

asio::awaitable<Result> Client::send(Request request) {
  auto self = shared_from_this();  // the transfer thread must outlive this send
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  transfer->pool = core_->easy_pool;
  if (auto bad = prepare(*transfer, core_->options)) co_return std::unexpected(std::move(*bad));
  transfer->id = core_->next_id.fetch_add(1);
  transfer->core = core_;
  // Named, not a temporary: g++ 12 destroys some temporaries of a co_await expression twice.
  auto initiate = [core = core_.get(), transfer](auto handler) mutable {
    core->start(std::move(transfer), std::move(handler));
  };
  auto result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(initiate, asio::use_awaitable);
  co_return result;
}

}  // namespace quorvia::http
