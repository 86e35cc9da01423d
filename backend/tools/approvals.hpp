#pragma once
// Tool calls that wait for the person's decision, and the time-limited grants that let later calls of the
// same tool family from the same source run without asking again. One store per process, held by the
// shared state; nothing is persisted, so a restart forgets requests and grants.
//
// Every member may be called from any thread. Each map has its own mutex, held only for one map
// operation and never across a wait; the request hook is called on the asking task after its lock is
// released.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia::approvals {

// The person's answer. JSON texts "once", "for_a_while" and "deny".
enum class Decision { once, for_a_while, deny };

// The decision named exactly (case-sensitive) by `text`, or nothing.
[[nodiscard]] std::optional<Decision> decision_of(std::string_view text);

inline constexpr runtime::Clock::duration kWait = std::chrono::seconds(120);   // the runner's wait
inline constexpr runtime::Clock::duration kGrant = std::chrono::seconds(600);  // a for_a_while grant
inline constexpr std::size_t kPreviewLimit = 2000;                             // characters of "arguments"

// The arguments as the person sees them: indented JSON (two spaces), cut to 2000 characters followed by
// "…"; a sentence saying they cannot be shown when they cannot be printed.
[[nodiscard]] std::string preview(const Json& arguments);

// The refusal sentences of `ask`.
[[nodiscard]] std::string unanswered_text(std::string_view tool);
[[nodiscard]] std::string denied_text(std::string_view tool);

class Approvals {
 public:
  using Now = std::function<runtime::Clock::time_point()>;
  // `now` reads the monotonic clock that grants are measured on (the steady clock unless a test gives one).
  explicit Approvals(Now now = {});
  ~Approvals();
  Approvals(const Approvals&) = delete;
  Approvals& operator=(const Approvals&) = delete;

  // Nothing when the call may run; otherwise the refusal sentence for the model. A live grant for
  // (source, pack) allows at once. Otherwise it records a request {"id", "seq", "source", "pack", "tool",
  // "arguments"}, calls the request hook, and waits at most `wait` for the decision: `once` allows,
  // `for_a_while` allows and grants (source, pack) for 600 s, `deny` or a dropped request refuses with
  // `denied_text`, and the end of the wait refuses with `unanswered_text`. The request leaves the list
  // whenever the wait ends, also when the asking call is abandoned (its turn was stopped).
  asio::awaitable<std::optional<std::string>> ask(std::string source, std::string pack, std::string tool,
                                                  Json arguments, runtime::Clock::duration wait);

  // Copies of the waiting requests, ascending by "seq".
  [[nodiscard]] std::vector<Json> pending() const;

  // Removes the request and hands it the decision; true only when a call was still waiting for it.
  bool answer(std::string_view id, Decision decision);

  // Answers every waiting request `deny`, removes them, and drops every grant. The hook and the sequence
  // are kept.
  void clear();

  // Called once for every new request, with nothing about it; replaces an earlier hook.
  void set_request_hook(std::function<void()> hook);

 private:
  struct Slot;
  struct Waiting;

  Now now_;
  // Shared with every waiting call, whose frame may be destroyed after this store (at teardown) and still
  // takes its request off the list.
  std::shared_ptr<Waiting> waiting_;
  std::mutex grants_mutex_;
  std::map<std::pair<std::string, std::string>, runtime::Clock::time_point> grants_;
  std::shared_mutex hook_mutex_;
  std::shared_ptr<const std::function<void()>> hook_;
  std::atomic<std::uint64_t> seq_{0};
};

}  // namespace quorvia::approvals
