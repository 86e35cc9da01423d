#pragma once
// The desktop's side of the cloud's event stream ("/api/v1/configs/events", server-sent events): one
// background loop keeps a connection open, remembers the revision it has heard up to (the cursor, in
// memory only), and on news from elsewhere makes the cloud item store drop its cached list and tell its
// change listener. Between connections it waits with a growing, randomised back-off; a kick ends the wait.
//
// A kick with reset (the stored account changed: sign-out, or another person signed in) clears the cursor
// and ends the open connection at once: nothing that connection still delivers moves the cursor or reaches
// the listener. A change of the account's generation that comes without a kick has the same effect at
// the connection's next piece of data.
//
// One `CloudEvents` per backend, beside the cloud item store it tells. `kick` and `cursor` may be called
// from any thread; `run`, `stream_once` and `handle` run on the loop's own task.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cloud/cloud_configs.hpp"
#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia {
namespace http {
class Client;
}
namespace cloud_store {
class CloudStore;
}
}  // namespace quorvia

namespace quorvia::cloud_events {

using Duration = runtime::Clock::duration;

// The loop's waits and limits; tests shorten them.
struct Limits {
  Duration first_backoff = std::chrono::seconds(1);
  Duration max_backoff = std::chrono::seconds(60);
  Duration signed_out_wait = std::chrono::seconds(60);  // without a token, and after an answer 401
  Duration head_limit = std::chrono::seconds(10);       // until the answer's status and headers
  Duration idle_limit = std::chrono::seconds(60);       // between two pieces of the body
  Duration healthy_after = std::chrono::seconds(1);     // a connection ending sooner counts as failed
  // The longest line of an event; a longer one ends the connection. A connection may bring any number of
  // events in its life.
  std::size_t max_line = std::size_t{16} << 20;
};

// The wait after a failed attempt: between half the back-off and the whole back-off, for r in [0, 1).
[[nodiscard]] Duration backoff_wait(Duration backoff, double r);
// The back-off after a failed attempt: doubled, at most `max`.
[[nodiscard]] Duration next_backoff(Duration backoff, Duration max);

// Splits a streamed body into events. Lines end with a line feed (carriage returns before it are
// dropped); bytes are gathered until a line is whole, so a character split between two pieces arrives
// whole, and invalid UTF-8 is replaced by U+FFFD. "event:" names the event, "data:" gives its data (the
// last one wins; anything but a JSON object gives {}), an empty line ends an event that has a name.
//
// A line longer than `max_line` bytes (carriage returns counted, the line feed not) is dropped as soon as
// it is known to be too long, together with the event it belongs to; reading goes on after its line feed.
// Each byte is looked at once, however a line is split into pieces.
class Parser {
 public:
  explicit Parser(std::size_t max_line = Limits{}.max_line) : max_line_(max_line) {}

  // Called for each ended event, in order; answering false drops the rest of the piece.
  using OnEvent = std::function<bool(std::string_view name, const Json& data)>;
  // Feeds one piece of the body; false when `on_event` asked to stop.
  bool feed(std::string_view piece, const OnEvent& on_event);

  // The lines dropped for their length so far.
  [[nodiscard]] std::size_t dropped() const { return dropped_; }

 private:
  // Handles one whole line (without its line feed); false when `on_event` asked to stop.
  bool line(std::string_view raw, const OnEvent& on_event);

  std::size_t max_line_;
  std::string pending_;    // bytes of a line not yet ended
  bool skipping_ = false;  // the line being read is too long: its bytes are dropped until it ends
  bool spoiled_ = false;   // the event being read lost a line: it ends without being handed on
  std::size_t dropped_ = 0;
  std::optional<std::string> name_;  // the name of the event being read
  std::optional<std::string> data_;  // the text of its last "data:" line
};

// How one connection ended.
enum class Outcome {
  signed_out,  // the cloud answered 401
  ended,       // the cloud ended the body
  failed,      // no answer, another status, a broken or silent connection
  reset,       // ended here because the account changed
};

// What the loop works with. `store` must outlive the loop (the owner of the `CloudEvents` owns both).
struct Deps {
  std::shared_ptr<http::Client> client;
  std::string base;  // the cloud base address, without trailing "/"
  cloud_store::CloudStore* store = nullptr;
  cloud_configs::TokenFn token;
  // The account's sign-in generation (bumped when the signed-in person changes); may be empty.
  std::function<std::uint64_t()> account_generation;
  // Uniform in [0, 1); empty for a random one.
  std::function<double()> random;
  // True once the loop is to end; it is checked after every wait (wake the loop with `wake`).
  std::function<bool()> stopped;
  Limits limits;
};

class CloudEvents {
 public:
  CloudEvents() = default;
  CloudEvents(const CloudEvents&) = delete;
  CloudEvents& operator=(const CloudEvents&) = delete;

  // With `reset`, clears the cursor and ends the open connection; then wakes the loop's wait (a kick while
  // nothing waits ends the next wait at once).
  void kick(bool reset);
  [[nodiscard]] std::optional<std::int64_t> cursor() const;

  // Ends every wait and the open connection without touching the cursor, so that a loop told to stop
  // notices it.
  void wake();

  // Ends when kicked or after `delay`.
  asio::awaitable<void> wait(Duration delay);

  // Applies one event: "hello" sets a missing cursor (and, after a failed item fetch, tells the store that
  // anything may have changed), "reset" and "changes" move the cursor; "reset" and changes made elsewhere
  // reach the store's listener. Other names do nothing.
  void handle(cloud_store::CloudStore& store, std::string_view name, const Json& data);

  // One connection with this token.
  asio::awaitable<Outcome> stream_once(const Deps& deps, std::string token);

  // The loop; runs until its task is aborted.
  asio::awaitable<void> run(Deps deps);

 private:
  // `handle`, unless a reset came after the connection of `epoch` was opened.
  void handle_at(std::uint64_t epoch, cloud_store::CloudStore& store, std::string_view name, const Json& data);
  void set_cursor_at(std::uint64_t epoch, std::optional<std::int64_t> revision, bool only_if_missing);
  [[nodiscard]] std::uint64_t epoch() const;
  // Clears the cursor when the account's generation is not the one it was heard under.
  void note_account(std::uint64_t generation);
  // Ends when a reset came after `epoch`.
  asio::awaitable<void> until_reset(std::uint64_t epoch, std::function<bool()> stopped);

  mutable std::mutex mutex_;
  std::optional<std::int64_t> cursor_;
  std::uint64_t epoch_ = 0;  // bumped by every reset
  std::optional<std::uint64_t> account_generation_;
  runtime::Notify kick_;
  runtime::Notify reset_;
};

// Starts `events->run(deps)` as the task "cloud_events"; the task holds `events` (and so its owner) until
// the loop ends. To end it, make `deps.stopped` true and call `events->wake()`: it ends at once from a
// wait or an open connection, else once the step in progress (asking for a token) is done. Nobody needs
// to cancel it from outside, so no step is cut short.
[[nodiscard]] runtime::AbortHandle start(std::shared_ptr<CloudEvents> events, Deps deps);

}  // namespace quorvia::cloud_events
