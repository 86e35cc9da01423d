#pragma once
// A double of the Quorvia cloud service on a loopback port, speaking its JSON API and its event stream,
// with the person's state in memory. It runs on a thread of its own, so a test may block on a client
// while the cloud answers.
//
// Every request but the metadata one must carry "Authorization: Bearer <token()>" (else 401). Writes of
// items keep integer revisions: a write with "If-Match" on another revision, or on an item that is gone,
// answers 409 {"detail": {"code": "stale", ...}}; every item change is told to the open event streams as
// a "changes" event whose items carry "changed_by" = "person/" + the writer's "X-Quorvia-Client".
// Pictures and skill files are named by the SHA-256 of their bytes.
//
//   testing::FakeCloud cloud;                                         // accepts the token cloud.token()
//   cloud.fail({.path_prefix = "/api/v1/configs", .status = 503});    // the next matching request
//   cloud.fail({.delay = 2s});                                        // a slow answer
//   cloud.put_item_as("other-desktop", item);                         // a change made elsewhere
//   cloud.wait_for_streams(1, 5s); cloud.drop_streams();              // cut the event stream
//   EXPECT_EQ(cloud.requests().back().target, "/api/v1/configs");
//
// Areas: each part of the API lives in a file of its own (fake_cloud_<area>.cpp) that registers its routes
// with `route` from a `fake_cloud::install_<area>` function; a new area adds that file and its installer
// to the list in fake_cloud.cpp. Areas keep their state in `CloudData` (further areas in
// `CloudData::areas`).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/net/http.hpp"

namespace quorvia::testing {

// Lower-case hexadecimal SHA-256 of `bytes`: the id the cloud gives pictures and skill files.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

struct CloudRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query, still percent-encoded
  http::Headers headers;
  std::string body;
  std::map<std::string, std::string> params;               // the route's {name} segments, percent-decoded
  std::vector<std::pair<std::string, std::string>> query;  // the query's pairs, form-decoded, in order

  [[nodiscard]] std::optional<std::string> query_param(std::string_view name) const;
  [[nodiscard]] std::optional<Json> json() const;  // the body, when it is JSON
  [[nodiscard]] std::string client_id() const;     // X-Quorvia-Client, or ""
};

// The body of a streamed answer (server-sent events), written to the connection as it is fed. Every
// member may be called from any thread.
class EventStream {
 public:
  struct Impl;
  explicit EventStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  void send(std::string_view event, const Json& data);  // "event: <event>\ndata: <json>\n\n"
  void send_raw(std::string text);                      // as is, one HTTP chunk
  void end();                                           // ends the body normally
  void drop();                                          // cuts the connection mid-body
  [[nodiscard]] bool closed() const;                    // ended, dropped, or the client went away

  [[nodiscard]] const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

struct CloudAnswer {
  std::uint16_t status = 200;
  http::Headers headers;
  std::string body;
  std::shared_ptr<EventStream> stream;  // when set, the body is streamed from it (chunked)
  // When set, the body is `body` repeated up to this many bytes, made piece by piece as the connection
  // takes it, so that a huge answer costs the peer no memory.
  std::uint64_t repeated_to = 0;
  // With `repeated_to`: written before and after the repeated bytes, within those `repeated_to` bytes, so
  // that a huge answer can be a JSON document.
  std::string lead;
  std::string tail;

  [[nodiscard]] static CloudAnswer json(std::uint16_t status, const Json& body);
  [[nodiscard]] static CloudAnswer detail(std::uint16_t status, std::string_view message);  // {"detail": ...}
  [[nodiscard]] static CloudAnswer stale();                                                 // 409 with the "stale" code
  [[nodiscard]] static CloudAnswer bytes(std::string data, std::string content_type);
  [[nodiscard]] static CloudAnswer empty(std::uint16_t status = 204);
  // No answer at all: the connection is closed once the handler has done its work.
  [[nodiscard]] static CloudAnswer none();
};

// An injected failure for the next matching request(s). With a status it answers that (and `body`); with
// `drop` it closes the connection without a word; with `cut` it sends the head of a normal answer and half
// of its body, then closes; with none of these it only delays the normal answer.
struct CloudFault {
  std::string method;       // "" matches every method
  std::string path_prefix;  // "" matches every path; compared with the encoded path
  std::uint16_t status = 0;
  std::string body;
  http::Headers headers;
  std::chrono::milliseconds delay{0};  // before anything happens
  bool drop = false;
  bool cut = false;
  int times = 1;  // matching requests it applies to; negative for every one
};
// libcurl sends a request once more when a reused connection closes without an answer, so a drop meant to
// reach the caller needs `times` of 2 or more (or negative, then `clear_faults`).

struct Blob {
  std::string data;
  std::string content_type;
  std::uint64_t repeated_to = 0;  // when set, served as `data` repeated up to this many bytes
};

// The person's state. Reach it through `FakeCloud::with`.
struct CloudData {
  std::vector<Json> items;        // {"kind","item_id","name","data","revision"}, in creation order
  std::int64_t revision = 0;      // the service's revision: that of the latest change
  std::int64_t history_from = 0;  // a "since" older than this cannot be replayed (answered with "reset")
  std::vector<Json> history;      // the "changes" events after history_from, oldest first
  std::map<std::string, Blob> assets;
  std::map<std::string, Blob> files;
  std::map<std::string, Json> tables;  // table -> object of rows by key, in insertion order
  std::set<std::string> delivered;     // reminder ids whose delivery was recorded
  Json metadata;
  std::map<std::string, Json> areas;  // documents of further areas, by area name
  std::vector<std::weak_ptr<EventStream>> streams;

  // What an area keeps that is not JSON (held polls, private keys), one `T` per area: made on first use,
  // reached under the cloud's lock as the rest is, and gone with the cloud.
  template <typename T>
  T& kept(std::string_view area) {
    std::shared_ptr<void>& slot = kept_[std::string(area)];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

  [[nodiscard]] Json* find_item(std::string_view kind, std::string_view item_id);
  // Records the change made at `at` (a revision just taken with `++revision`) and tells the open streams
  // as a "changes" event. Each element of `changes` (an array) is given "changed_by".
  void publish(std::int64_t at, Json changes, std::string_view changed_by);
  // Sends one event to every open stream.
  void broadcast(std::string_view event, const Json& data);

 private:
  std::map<std::string, std::shared_ptr<void>> kept_;
};

class FakeCloud {
 public:
  using Handler = std::function<CloudAnswer(const CloudRequest&)>;

  FakeCloud();  // 127.0.0.1, any free port; every area installed
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  [[nodiscard]] std::string url() const;  // "http://127.0.0.1:<port>"

  // The one access token accepted ("token-1" at first).
  void set_token(std::string token);
  [[nodiscard]] std::string token() const;

  // Adds a route. `pattern` is a path whose segments are literals or {name}; the route with the most
  // literal segments wins. Without `signed_in`, the route needs no token.
  void route(std::string method, std::string pattern, Handler handler, bool signed_in = true);

  void fail(CloudFault fault);
  void clear_faults();

  [[nodiscard]] std::vector<CloudRequest> requests() const;
  // Bytes of repeated bodies (`CloudAnswer::repeated_to`) that the connections took so far.
  [[nodiscard]] std::uint64_t repeated_bytes_sent() const;
  [[nodiscard]] std::size_t request_count() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
  // Blocks until `pred` holds, checking it again after every request that arrives and every `with`, or
  // until `limit` passes; answers `pred` at the end. `pred` may call any member.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) const;

  // Runs `f` on the state under the cloud's lock and answers its result.
  template <typename F>
  auto with(F&& f) -> decltype(f(std::declval<CloudData&>())) {
    struct Wake {
      const FakeCloud& cloud;
      ~Wake() {
        cloud.data_changed_.notify_all();
        cloud.changed();
      }
    } wake{*this};
    std::lock_guard lock(data_mutex_);
    return f(data_);
  }
  // Blocks until `pred(state)` holds, checking after every `with`, or until `limit` passes.
  template <typename P>
  bool wait_until(P&& pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(data_mutex_);
    return data_changed_.wait_for(lock, limit, [&] { return pred(data_); });
  }

  // A stream bound to this cloud's connection machinery, for handlers that answer with one.
  [[nodiscard]] std::shared_ptr<EventStream> open_stream();
  // Runs `f` on the cloud's own thread once `delay` has passed (never after the cloud is gone): how a held
  // poll answers when its wait runs out.
  void after(std::chrono::milliseconds delay, std::function<void()> f);

  // Configs (fake_cloud_configs.cpp): an item as stored, and a write made by another device.
  [[nodiscard]] std::optional<Json> item(std::string_view kind, std::string_view item_id);
  Json put_item_as(std::string_view client_id, Json item);  // {"kind","item_id","name","data"}: stored item
  void delete_item_as(std::string_view client_id, std::string_view kind, std::string_view item_id);

  // Pictures and skill files (fake_cloud_assets.cpp), set directly under any id.
  [[nodiscard]] std::optional<Blob> asset(std::string_view id);
  void set_asset(std::string id, Blob blob);
  [[nodiscard]] std::optional<Blob> file(std::string_view id);
  void set_file(std::string id, Blob blob);

  // Data tables (fake_cloud_data.cpp).
  [[nodiscard]] std::optional<Json> row(std::string_view table, std::string_view key);
  void set_row(std::string_view table, std::string_view key, Json row);
  void remove_row(std::string_view table, std::string_view key);  // as another desktop would
  // The next `times` row writes (PUT or DELETE under /api/v1/data) take effect, but their connection is
  // cut before the answer: the change reached the cloud and the writer never learns it.
  void lose_data_answers(int times);

  // Event streams (fake_cloud_events.cpp).
  [[nodiscard]] std::size_t open_streams();
  bool wait_for_streams(std::size_t n, std::chrono::milliseconds limit);
  void emit_reset();      // "reset" with the current revision, to every open stream
  void end_streams();     // ends every open stream normally
  void drop_streams();    // cuts every open stream
  void forget_history();  // every "since" before now is answered with "reset"

  // Remote turns (fake_cloud_turns.cpp): the queued jobs {"id", "agent", "home", "kind", "request", "from",
  // "status", ...} in queueing order, and a job's end as a serving desktop would post it (`fields` such
  // as "status", "result", "error", "error_status", "error_code" are set on the job; held polls answer).
  // A job's status goes "queued" -> "running" (handed to its home's work poll) -> "done", "failed" or
  // "cancelled".
  // A disconnected desktop is handed no new jobs; `tell_work` answers its held work poll at once.
  [[nodiscard]] std::vector<Json> turn_jobs();
  void settle_turn(std::string_view id, const Json& fields);
  void tell_work(std::string_view install_id);

  // The profile (fake_cloud_profile.cpp) as the cloud keeps it, and one put in its place (keys the service
  // adds, or members of other types, as a test needs them).
  [[nodiscard]] Json profile();
  void set_profile(Json profile);

  // The sign-in service (fake_cloud_auth.cpp) at `issuer()`, the metadata's "auth" issuer: its discovery
  // document and key set. `sign_token` signs RS256 with the key of that id ("k1" is always there; an id
  // never added signs with a key the key set does not hold).
  [[nodiscard]] std::string issuer() const;  // url() + "/oidc"
  void add_signing_key(std::string kid);
  [[nodiscard]] std::string sign_token(const Json& claims, std::string_view kid = "k1");

  // The MCP relay (fake_cloud_relay.cpp). A poll takes the next scripted answer, or, with none scripted,
  // is held open until one is scripted. Results and leaves are kept as posted (their bodies, in order);
  // other statuses come from `fail`.
  void script_relay_poll(Json answer);              // {"calls", "cancelled"}
  [[nodiscard]] std::vector<Json> relay_results();  // {"id", "body"}
  [[nodiscard]] std::size_t relay_leaves();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  void changed() const;  // wakes `wait_for`
  std::mutex data_mutex_;
  mutable std::condition_variable data_changed_;
  CloudData data_;
};

}  // namespace quorvia::testing
