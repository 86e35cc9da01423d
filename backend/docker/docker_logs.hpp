#pragma once
// Live container-log follows behind the desktop's log windows. A follow keeps reading one container's log
// from the Engine into a bounded buffer of numbered lines, which the window's page polls; the registry
// `Follows` holds them by id, at most 10 at a time. A follow ends once: its log ended, someone stopped it,
// nobody read it for the idle limit, or the log broke off. An ended follow stays readable while its window
// keeps reading it, and leaves the registry one idle limit after the last read.
//
// Every member is safe to call from any thread. The registry lock and a follow's locks are never held
// together, and no lock is held across a wait.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/docker/docker.hpp"

namespace quorvia::docker_logs {

inline constexpr std::size_t kMaxLines = 5000;
inline constexpr std::size_t kMaxFollows = 10;
inline constexpr std::chrono::seconds kIdleLimit{60};
inline constexpr std::string_view kWindowPrefix = "docker-logs-";

enum class FollowState { following, ended, stopped, failed };
[[nodiscard]] std::string_view state_text(FollowState state);

// Opens the log window of a follow: (follow id, window title) -> whether a window is on its way. Called
// from a runtime thread.
using Opener = std::function<bool(std::string id, std::string title)>;

class Follow {
 public:
  Follow(std::string container, std::string name);

  const std::string container;  // the full id
  const std::string name;

  // Appends a line numbered one after the newest; the oldest go once more than 5000 are held.
  void push(docker::Stream stream, std::string text);
  // Sets the end state (and the error, for "failed") unless the follow has ended already.
  void end(FollowState state, std::optional<std::string> error = std::nullopt);
  [[nodiscard]] FollowState state() const;
  [[nodiscard]] runtime::Clock::duration idle_for() const;
  // {container, name, lines newer than `after`, next, state, error}; marks the follow as read now.
  [[nodiscard]] Json read(std::uint64_t after);

  // The stop signal to the follow's task: kept until the task looks, and waking it when it waits.
  void signal_stop();
  [[nodiscard]] bool stop_signalled() const;
  // Woken by the stop signal and by `touch`; see `run`.
  runtime::Notify& wake() { return wake_; }

 private:
  mutable std::mutex buffer_mutex_;
  std::deque<Json> lines_;
  std::uint64_t next_ = 0;
  FollowState state_ = FollowState::following;
  std::optional<std::string> error_;

  mutable std::mutex read_mutex_;
  runtime::Clock::time_point last_read_;

  std::atomic<bool> stop_{false};
  runtime::Notify wake_;
};

class Follows : public std::enable_shared_from_this<Follows> {
 public:
  explicit Follows(runtime::Clock::duration idle = kIdleLimit) : idle_(idle) {}

  // Replaces the window opener; the desktop shell sets it once at start-up.
  void set_opener(Opener opener);

  // Starts following `container` (a checked reference) and asks the opener for its window. The answer is
  // the container's name, or the error to show: no opener, 10 follows registered, the Engine's error, or
  // "The log window could not be opened." (the follow is closed again then).
  [[nodiscard]] asio::awaitable<docker::Result<std::string>> start(docker::Engine engine, std::string container);

  [[nodiscard]] std::shared_ptr<Follow> get(std::string_view id) const;
  // The follow's answer (see `Follow::read`), or nothing for an unknown id.
  [[nodiscard]] std::optional<Json> read(std::string_view id, std::uint64_t after) const;
  // Ends the follow as "stopped" (when it still follows) and signals its task; false for an unknown id.
  bool stop(std::string_view id) const;
  // Stops the follow and removes it; nothing happens for an unknown id.
  void close(std::string_view id);
  // Closes every registered follow: at shutdown and when local state is wiped.
  void close_all();
  // Registered follows, ended ones still lingering included.
  [[nodiscard]] std::size_t count() const;
  [[nodiscard]] runtime::Clock::duration idle() const { return idle_; }

  // Registers `follow` under `id`, replacing any entry of that id.
  void add(std::string id, std::shared_ptr<Follow> follow);
  // Removes the entry of `id` only when it is `follow` itself.
  void remove_if_same(std::string_view id, const Follow* follow);

 private:
  runtime::Clock::duration idle_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Follow>, std::less<>> follows_;
  mutable std::shared_mutex opener_mutex_;
  std::optional<Opener> opener_;
};

// The task of one follow: reads `body` into the follow's lines until the log ends or breaks, the follow is
// stopped, or nobody read it for `idle` while the log was quiet; then lingers, readable, until nobody has
// read it for `idle`, and takes it out of the registry (when both still exist). `terminal`: the log is raw
// text on standard output, else Docker's framed stream.
asio::awaitable<void> run(std::weak_ptr<Follows> registry, std::string id, std::shared_ptr<Follow> follow,
                          docker::Body body, runtime::Clock::duration idle, bool terminal);

// The follow id of a log window's label: the text after "docker-logs-", when there is some.
[[nodiscard]] std::optional<std::string> follow_of_window(std::string_view label);

}  // namespace quorvia::docker_logs
