/*
 * Keeps one server-sent event connection to the cloud open and turns what it brings into cursor
 * moves and `apply_remote` calls on the item store. `run` gets a token, `stream_once` opens the
 * connection, its chunks go through `Parser::feed` and `line`, and each finished event ends in
 * `handle_at`. The outcome then decides whether the loop reconnects at once or waits first.
 * Cursor, epoch and account generation share one mutex. The epoch ties every cursor write to the
 * connection it came from, so it must be read after `note_account` and before the request is sent.
 */
#include "backend/cloud/cloud_events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <random>

#include "backend/cloud/cloud_store.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/net/http.hpp"

namespace quorvia::cloud_events {
namespace {

constexpr std::string_view kModule = "quorvia::cloud_events";
constexpr std::string_view kPath = "/api/v1/configs/events";

// A change made by this process: "changed_by" ends with "/" and this process's client id.
bool made_here(const Json& change) {
  // A change without a readable origin counts as made elsewhere, so at worst the store is told
  // once too often.
  const Json* by = json::find(change, "changed_by");
  if (by == nullptr || !by->is_string()) return false;
  const std::string suffix = "/" + cloud_configs::instance_id();
  return by->get_ref<const std::string&>().ends_with(suffix);
}

// The shift keeps 53 of the 64 random bits, as many as a double holds exactly, so the result
// reaches at most 1 - 2^-53 and never 1. The engine is shared because a copied function would
// otherwise repeat the same sequence.
std::function<double()> random_fraction() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return static_cast<double>((*engine)() >> 11) * 0x1.0p-53; };
}

}  // namespace

// With a back-off of 8 s, r = 0 waits 4 s, r = 0.5 waits 6 s and r = 1 waits 8 s; values outside
// that range are clamped.
Duration backoff_wait(Duration backoff, double r) {
  const double factor = 0.5 + 0.5 * std::clamp(r, 0.0, 1.0);
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, Duration::period>(static_cast<double>(backoff.count()) * factor));
}

// From 1 s with a maximum of 60 s this gives 2, 4, 8, 16, 32, then 60 instead of 64.
Duration next_backoff(Duration backoff, Duration max) { return std::min(backoff * 2, max); }

// ---- parsing

bool Parser::feed(std::string_view piece, const OnEvent& on_event) {
  while (!piece.empty()) {
    const auto end = piece.find('\n');
    const std::string_view part = piece.substr(0, end);
    // `pending_` never grows past `max_line_`, so the subtraction cannot wrap. With a limit of 10
    // and 7 bytes pending, a part of 3 still fits and one of 4 drops the line.
    if (!skipping_ && part.size() > max_line_ - pending_.size()) {
      // Swapping with an empty string gives the memory back, which `clear` need not do.
      std::string().swap(pending_);
      skipping_ = true;
      spoiled_ = true;
      ++dropped_;
    }
    if (!skipping_) pending_.append(part);
    if (end == std::string_view::npos) break;
    piece.remove_prefix(end + 1);
    // The line feed of the overlong line is reached: reading resumes, while `spoiled_` stays set
    // until the empty line that ends the event.
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    const std::string whole = std::move(pending_);
    pending_.clear();
    if (!line(whole, on_event)) return false;
  }
  return true;
}

bool Parser::line(std::string_view raw, const OnEvent& on_event) {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  // A line feed never occurs inside a multi-byte character, so each whole line decodes on its own.
  const std::string text = text::to_valid_utf8(std::string(raw));
  if (text.empty()) {
    // Name and data may come from lines before or after the dropped one, so both go and nothing is
    // handed on.
    if (spoiled_) {
      spoiled_ = false;
      name_.reset();
      data_.reset();
      return true;
    }
    if (!name_) return true;
    std::optional<Json> parsed = data_ ? json::parse(*data_) : std::nullopt;
    const Json data = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
    // The state is emptied before the callback runs, so the parser is ready for the next event
    // whatever the callback answers.
    const std::string name = std::move(*name_);
    name_.reset();
    data_.reset();
    return on_event(name, data);
  }
  if (text.starts_with("event:")) {
    name_ = std::string(text::trim(std::string_view(text).substr(6)));
  } else if (text.starts_with("data:")) {
    data_ = std::string(text::trim(std::string_view(text).substr(5)));
  }
  return true;
}

// ---- state

void CloudEvents::kick(bool reset) {
  // Cursor and epoch change under one lock, so a late `set_cursor_at` from the old connection
  // finds a different epoch and cannot bring the old cursor back.
  if (reset) {
    {
      std::lock_guard lock(mutex_);
      cursor_.reset();
      ++epoch_;
    }
    reset_.notify();
  }
  kick_.notify();
}

std::optional<std::int64_t> CloudEvents::cursor() const {
  std::lock_guard lock(mutex_);
  return cursor_;
}

std::uint64_t CloudEvents::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

void CloudEvents::note_account(std::uint64_t generation) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    // The first call has nothing to compare with and only records the generation. Later, going
    // from 3 to 4 counts as a reset, and 4 again does nothing.
    if (account_generation_ && *account_generation_ != generation) {
      cursor_.reset();
      ++epoch_;
      changed = true;
    }
    account_generation_ = generation;
  }
  if (changed) reset_.notify();
}

void CloudEvents::set_cursor_at(std::uint64_t epoch, std::optional<std::int64_t> revision, bool only_if_missing) {
  if (!revision) return;
  std::lock_guard lock(mutex_);
  // Checked under the same lock as the write; a check made before locking could let a reset slip
  // in between.
  if (epoch_ != epoch) return;
  if (only_if_missing && cursor_) return;
  // Stored without comparing, so a revision lower than the current cursor is taken too.
  cursor_ = revision;
}

asio::awaitable<void> CloudEvents::wait(Duration delay) { (void)co_await kick_.wait_for(delay); }

asio::awaitable<void> CloudEvents::until_reset(std::uint64_t epoch, std::function<bool()> stopped) {
  while (this->epoch() == epoch && !(stopped && stopped())) (void)co_await reset_.wait_for(std::chrono::hours(24));
}

void CloudEvents::wake() {
  reset_.notify();
  kick_.notify();
}

// ---- events

void CloudEvents::handle(cloud_store::CloudStore& store, std::string_view name, const Json& data) {
  handle_at(epoch(), store, name, data);
}

void CloudEvents::handle_at(std::uint64_t at, cloud_store::CloudStore& store, std::string_view name, const Json& data) {
  const auto revision = cloud_configs::revision_of(json::find(data, "revision"));
  if (name == "hello") {
    // A cursor already held stays: jumping to the greeting's revision would skip changes not yet
    // delivered if the connection broke now.
    set_cursor_at(at, revision, true);
    if (!store.last_error() || epoch() != at) return;
    log::event(log::Level::info, kModule, "cloud_reachable_again");
    store.apply_remote({});
  } else if (name == "reset") {
    set_cursor_at(at, revision, false);
    if (epoch() != at) return;
    store.apply_remote({});
  } else if (name == "changes") {
    // The cursor moves even when all changes were made here, so a reconnect does not ask for them
    // again.
    set_cursor_at(at, revision, false);
    std::vector<Json> elsewhere;
    if (const Json* changes = json::find(data, "changes"); changes != nullptr && changes->is_array()) {
      for (const auto& change : *changes) {
        if (change.is_object() && !made_here(change)) elsewhere.push_back(change);
      }
    }
    // An empty list must not reach `apply_remote`, where the other branches use it to say that
    // anything may have changed.
    if (elsewhere.empty() || epoch() != at) return;
    log::event(log::Level::info, kModule, "cloud_items_changed_elsewhere", {{"changes", elsewhere.size()}});
    store.apply_remote(elsewhere);
  }
}

// ---- connections

asio::awaitable<Outcome> CloudEvents::stream_once(const Deps& deps, std::string token) {
  const std::uint64_t generation = deps.account_generation ? deps.account_generation() : 0;
  note_account(generation);
  const std::uint64_t at = epoch();
  if (!deps.client || deps.store == nullptr) co_return Outcome::failed;

  http::Request request;
  request.method = "GET";
  request.url = deps.base + std::string(kPath);
  if (auto since = cursor()) request.url += "?since=" + std::to_string(*since);
  cloud_configs::sign(request, token);
  request.headers.add("Accept", "text/event-stream");
  request.head_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deps.limits.head_limit);
  request.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deps.limits.idle_limit);
  // A healthy stream brings events for as long as it is open: the bound holds for each line of an event
  // (the parser's), not for the connection's life.
  request.max_body = std::numeric_limits<std::size_t>::max();

  // The account changed since this connection opened: what it still brings belongs to the old one.
  auto stale = [&] { return epoch() != at || (deps.account_generation && deps.account_generation() != generation); };
  // One parser per connection, so half a line left by a broken connection never joins the next
  // one's first bytes.
  Parser parser(deps.limits.max_line);
  bool stopped = false;
  request.on_chunk = [&](std::uint16_t status, std::string_view piece) -> bool {
    if (status != 200) return false;
    if (stale()) {
      stopped = true;
      return false;
    }
    // Checked again for each event, since one piece can hold several and the account may change
    // between them.
    const bool more = parser.feed(piece, [&](std::string_view name, const Json& data) {
      if (stale()) {
        stopped = true;
        return false;
      }
      handle_at(at, *deps.store, name, data);
      return true;
    });
    return more && parser.dropped() == 0;
  };

  using namespace asio::experimental::awaitable_operators;
  auto sending = deps.client->send(std::move(request));
  auto watching = until_reset(at, deps.stopped);
  // Whichever finishes first cancels the other; index 1 means the watcher saw a reset or the
  // request to stop.
  auto won = co_await runtime::on_strand(std::move(sending) || std::move(watching));
  // Tested before the result, because a chunk refused for a stale account would otherwise be
  // judged as a failed or ended connection and cost a back-off.
  if (won.index() == 1 || stopped) co_return Outcome::reset;
  auto& result = std::get<0>(won);
  if (!result) co_return Outcome::failed;
  if (parser.dropped() > 0) {
    log::event(log::Level::warn, kModule, "cloud_event_too_long",
               {{"error", fmt::format("An event from the cloud has a line longer than {} bytes; the connection "
                                      "was ended and will be opened again.",
                                      deps.limits.max_line)}});
    co_return Outcome::failed;
  }
  if (result->status == 401) co_return Outcome::signed_out;
  if (result->status != 200) {
    log::event(log::Level::info, kModule, "cloud_events_refused", {{"status", result->status}});
    co_return Outcome::failed;
  }
  co_return Outcome::ended;
}

asio::awaitable<void> CloudEvents::run(Deps deps) {
  const Limits limits = deps.limits;
  auto random = deps.random ? deps.random : random_fraction();
  Duration backoff = limits.first_backoff;
  auto stopped = [&] { return deps.stopped && deps.stopped(); };
  for (;;) {
    if (stopped()) co_return;
    if (deps.account_generation) note_account(deps.account_generation());
    auto token = co_await deps.token();
    // Getting the token can take a while, so the stop request is checked again before a connection
    // is opened.
    if (stopped()) co_return;
    if (!token) {
      co_await wait(limits.signed_out_wait);
      continue;
    }
    const auto started = runtime::Clock::now();
    const Outcome outcome = co_await stream_once(deps, std::move(*token));
    // Reconnects without waiting and leaves the back-off as it is; after a stop request, the check
    // at the top ends the loop.
    if (outcome == Outcome::reset) continue;
    if (outcome == Outcome::signed_out) {
      co_await wait(limits.signed_out_wait);
      continue;
    }
    // Only an orderly end after `healthy_after` resets the back-off. A quicker end is treated like
    // a failure, so a server that closes at once is not called in a tight loop.
    if (outcome == Outcome::ended && runtime::Clock::now() - started >= limits.healthy_after) {
      backoff = limits.first_backoff;
      continue;
    }
    co_await wait(backoff_wait(backoff, random()));
    backoff = next_backoff(backoff, limits.max_backoff);
  }
}

runtime::AbortHandle start(std::shared_ptr<CloudEvents> events, Deps deps) {
  return runtime::spawn("cloud_events",
                        [events = std::move(events), deps = std::move(deps)]() mutable -> asio::awaitable<void> {
                          // `deps` is moved out of the closure, so it can serve a single start.
                          co_await events->run(std::move(deps));
                        });
}

}  // namespace quorvia::cloud_events
