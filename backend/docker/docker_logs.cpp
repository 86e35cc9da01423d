/*
 * Keeps live container logs available for polling. Follows::start looks the container up, opens
 * its log stream, registers a Follow, spawns run as its task and last asks the opener for a
 * window. In run, read_log fills the follow with lines while watch waits for a stop signal or an
 * unread follow; the two meet in the follow's wake notification and end state. Readers reach the
 * same Follow through the registry, handing back the number of the last line they got.
 */
#include "backend/docker/docker_logs.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/store/db.hpp"

namespace quorvia::docker_logs {
namespace {

constexpr std::string_view kModule = "quorvia::docker_logs";
constexpr std::size_t kIdChars = 16;

// A quarter of the idle limit, so 60 s is checked every 15 s. The floor of 10 ms keeps a tiny or
// zero limit from turning the loops that wait this long into busy ones: 20 ms gives 10 ms, not 5.
runtime::Clock::duration check_interval(runtime::Clock::duration idle) {
  const auto quarter = idle / 4;
  return quarter > std::chrono::milliseconds(10) ? quarter : runtime::Clock::duration(std::chrono::milliseconds(10));
}

// Reads the log into the follow until it ends or breaks, waking the watcher at every piece.
asio::awaitable<void> read_log(std::shared_ptr<Follow> follow, docker::Body body, bool terminal) {
  docker::LogLines splitter(terminal);
  for (;;) {
    auto chunk = co_await body.next_chunk();
    if (!chunk) {
      follow->end(FollowState::failed, chunk.error().text());
      co_return;
    }
    // A result without a chunk is the clean end of the log, unlike the error above. Only here is
    // the splitter's remainder pushed; after an error it is dropped with the splitter.
    if (!*chunk) {
      for (auto& [stream, text] : splitter.finish()) follow->push(stream, std::move(text));
      follow->end(FollowState::ended);
      co_return;
    }
    for (auto& [stream, text] : splitter.push(**chunk)) follow->push(stream, std::move(text));
    follow->wake().notify();
  }
}

// Returns once the follow is stopped, or once a whole check interval without log output finds it unread
// for longer than `idle` (it is then ended as "stopped").
asio::awaitable<void> watch(std::shared_ptr<Follow> follow, runtime::Clock::duration idle) {
  const auto interval = check_interval(idle);
  for (;;) {
    const bool woken = co_await follow->wake().wait_for(interval);
    if (follow->stop_signalled()) co_return;
    // A wake-up without a stop signal means a chunk arrived, so idleness is not looked at and a
    // busy log goes on unread. With a 60 s limit, a quiet 15 s wait that finds the last read 62 s
    // ago ends the follow.
    if (!woken && follow->idle_for() > idle) {
      follow->end(FollowState::stopped);
      co_return;
    }
  }
}

}  // namespace

std::string_view state_text(FollowState state) {
  switch (state) {
    case FollowState::following:
      return "following";
    case FollowState::ended:
      return "ended";
    case FollowState::stopped:
      return "stopped";
    case FollowState::failed:
      break;
  }
  return "failed";
}

// --- Follow ---

Follow::Follow(std::string container_id, std::string container_name)
    : container(std::move(container_id)), name(std::move(container_name)), last_read_(runtime::Clock::now()) {}

void Follow::push(docker::Stream stream, std::string text) {
  std::lock_guard lock(buffer_mutex_);
  // Counted up before use, so the first line is 1 and reading after 0 asks for every line still
  // held.
  ++next_;
  Json line = Json::object();
  line["seq"] = next_;
  line["stream"] = stream == docker::Stream::err ? "stderr" : "stdout";
  line["text"] = std::move(text);
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

void Follow::end(FollowState state, std::optional<std::string> error) {
  std::lock_guard lock(buffer_mutex_);
  // The first end wins: once stop has marked the follow stopped, a reader that then fails or
  // finishes cannot change the state or add an error.
  if (state_ != FollowState::following) return;
  state_ = state;
  if (state == FollowState::failed) error_ = std::move(error);
}

FollowState Follow::state() const {
  std::lock_guard lock(buffer_mutex_);
  return state_;
}

runtime::Clock::duration Follow::idle_for() const {
  std::lock_guard lock(read_mutex_);
  return runtime::Clock::now() - last_read_;
}

Json Follow::read(std::uint64_t after) {
  {
    std::lock_guard lock(read_mutex_);
    last_read_ = runtime::Clock::now();
  }
  Json out = Json::object();
  out["container"] = container;
  out["name"] = name;
  std::lock_guard lock(buffer_mutex_);
  Json lines = Json::array();
  // Lines are numbered consecutively, so the first newer one sits at a known distance from the end.
  const std::uint64_t newer = after >= next_ ? 0 : std::min<std::uint64_t>(next_ - after, lines_.size());
  for (auto it = lines_.end() - static_cast<std::ptrdiff_t>(newer); it != lines_.end(); ++it) lines.push_back(*it);
  out["lines"] = std::move(lines);
  out["next"] = next_;
  out["state"] = state_text(state_);
  out["error"] = error_ ? Json(*error_) : Json(nullptr);
  return out;
}

void Follow::signal_stop() {
  stop_ = true;
  wake_.notify();
}

bool Follow::stop_signalled() const { return stop_; }

// --- Follows ---

void Follows::set_opener(Opener opener) {
  std::unique_lock lock(opener_mutex_);
  opener_ = std::move(opener);
}

asio::awaitable<docker::Result<std::string>> Follows::start(docker::Engine engine, std::string container) {
  std::optional<Opener> opener;
  {
    // The opener is copied out because no lock may be held across the waits below.
    std::shared_lock lock(opener_mutex_);
    opener = opener_;
  }
  if (!opener) {
    co_return std::unexpected(
        docker::DockerError::other("The live log window opens only in the Quorvia Desktop app's own window."));
  }
  if (count() >= kMaxFollows) {
    co_return std::unexpected(
        docker::DockerError::other(fmt::format("{} log windows are open already. Close one first.", kMaxFollows)));
  }
  auto inspect = co_await engine.json("GET", fmt::format("/containers/{}/json", container));
  if (!inspect) co_return std::unexpected(std::move(inspect).error());
  docker::ContainerFacts facts = docker::container_facts(*inspect);
  // Docker's id goes into a request path: only a checked one is used.
  const auto id_text = docker::valid_container(facts.id);
  if (!id_text) {
    co_return std::unexpected(docker::DockerError::other("Docker's answer could not be read: the container has no id"));
  }
  const std::string full_id(*id_text);
  const std::string q = docker::query({{"follow", "1"}, {"stdout", "1"}, {"stderr", "1"}, {"tail", "200"}});
  auto response =
      co_await engine.send("GET", fmt::format("/containers/{}/logs?{}", full_id, q), std::nullopt, "", engine.timeout);
  if (!response) co_return std::unexpected(std::move(response).error());

  const std::string id = db::new_id().substr(0, kIdChars);
  auto follow = std::make_shared<Follow>(full_id, facts.name);
  add(id, follow);
  // The task holds the registry weakly, so it does not keep it alive, and the follow strongly, so
  // it can finish after close has removed the entry. The registry must be owned by a shared_ptr,
  // or weak_from_this is empty and the task cannot take its entry out.
  runtime::spawn("docker_log_follow", [registry = weak_from_this(), id, follow, body = std::move(response->body),
                                       idle = idle_, terminal = facts.terminal]() mutable {
    return run(std::move(registry), std::move(id), std::move(follow), std::move(body), idle, terminal);
  });
  log::event(log::Level::info, kModule, "docker_follow_started", {{"follow_id", id}});

  if (!(*opener)(id, fmt::format("Logs — {}", facts.name))) {
    close(id);
    co_return std::unexpected(docker::DockerError::other("The log window could not be opened."));
  }
  co_return facts.name;
}

std::shared_ptr<Follow> Follows::get(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = follows_.find(id);
  return it == follows_.end() ? nullptr : it->second;
}

std::optional<Json> Follows::read(std::string_view id, std::uint64_t after) const {
  auto follow = get(id);
  if (!follow) return std::nullopt;
  return follow->read(after);
}

bool Follows::stop(std::string_view id) const {
  auto follow = get(id);
  if (!follow) return false;
  // The state goes first: the watcher returns on the signal without setting one, and run then logs
  // the state it finds.
  follow->end(FollowState::stopped);
  follow->signal_stop();
  return true;
}

void Follows::close(std::string_view id) {
  // Called before locking, since stop takes mutex_ through get and one thread cannot lock a
  // std::mutex twice. The entry is looked up again below because it may have gone in between.
  stop(id);
  std::lock_guard lock(mutex_);
  if (auto it = follows_.find(id); it != follows_.end()) follows_.erase(it);
}

void Follows::close_all() {
  // The ids are copied first because close locks mutex_ and erases from the map being looped over.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, follow] : follows_) ids.push_back(id);
  }
  for (const auto& id : ids) close(id);
}

std::size_t Follows::count() const {
  std::lock_guard lock(mutex_);
  return follows_.size();
}

void Follows::add(std::string id, std::shared_ptr<Follow> follow) {
  std::lock_guard lock(mutex_);
  follows_[std::move(id)] = std::move(follow);
}

void Follows::remove_if_same(std::string_view id, const Follow* follow) {
  std::lock_guard lock(mutex_);
  // Comparing the pointer keeps a lingering task from removing another follow registered meanwhile
  // under its id.
  if (auto it = follows_.find(id); it != follows_.end() && it->second.get() == follow) follows_.erase(it);
}

// --- The follow task ---

asio::awaitable<void> run(std::weak_ptr<Follows> registry, std::string id, std::shared_ptr<Follow> follow,
                          docker::Body body, runtime::Clock::duration idle, bool terminal) {
  using namespace asio::experimental::awaitable_operators;
  const auto interval = check_interval(idle);
  // The log is read by one reader for the whole follow, so that no read is ever abandoned half-way; the
  // watcher restarts its interval at every piece of log, and whichever ends first ends the other.
  // Leaving the race drops the reader with the body, which closes the connection to Docker.
  co_await runtime::on_strand(read_log(follow, std::move(body), terminal) || watch(follow, idle));
  log::event(log::Level::info, kModule, "docker_follow_ended",
             {{"follow_id", id}, {"state", std::string(state_text(follow->state()))}});
  while (follow->idle_for() <= idle) co_await runtime::sleep_for(interval);
  // The wait above goes in steps of interval, so with a 60 s limit an ended follow leaves some 60
  // to 75 s after its last read; one ended for being unread usually leaves at once.
  if (auto owner = registry.lock()) owner->remove_if_same(id, follow.get());
}

std::optional<std::string> follow_of_window(std::string_view label) {
  if (!label.starts_with(kWindowPrefix) || label.size() == kWindowPrefix.size()) return std::nullopt;
  return std::string(label.substr(kWindowPrefix.size()));
}

}  // namespace quorvia::docker_logs
