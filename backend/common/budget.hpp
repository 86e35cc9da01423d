#pragma once
// The budget of the work that the model's calls start, shared by every turn: the tools' pool threads, the
// document reader processes, the programs the tools run and the turns other desktops hand to this one. Each
// is a resource of a fixed number of slots; work takes a slot before it starts and gives it back when it
// ends, so that however many turns run, what they spend together stays within the budget.
//
// What waits, and in which order: work that finds its resource full waits in line. The lines are per party
// (one turn, one task run, one remote turn), and a freed slot goes to the waiting party that holds the
// fewest slots of that resource, the one that waited longest among equals. So a turn's one quick call goes
// ahead of the many calls of a turn that is already running some, and no party ever holds more than
// `per_party(resource)` slots of a resource at once, so that some are left for the others. Work may also
// name its kind (a tool family): no kind holds more than all but one of the slots, so that however many
// long calls of one kind run, work of another kind always finds a slot.
//
// What Stop does to waiting work: cancelling the coroutine that waits in `take` takes it out of the line at
// once (it answers an empty grant and never starts); a slot handed to it in the same moment goes on to the
// next in line. A grant gives its slot back when it is destroyed, from any thread.
//
// Thread-safe. The resources live as long as the process.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "backend/common/async.hpp"

namespace quorvia::budget {

enum class Resource : std::uint8_t {
  thread,           // a thread of the tools' pool (runtime::tool_pool)
  document_reader,  // a document reader process (each bounded by its own address space)
  program,          // a program a tool runs here (local programs, skill scripts)
  remote_turn,      // a turn another desktop handed to this one
};

inline constexpr std::size_t kThreads = 8;
inline constexpr std::size_t kDocumentReaders = 3;
inline constexpr std::size_t kPrograms = 6;
inline constexpr std::size_t kRemoteTurns = 4;

// The slots of a resource, and how many of them one party may hold at once (three quarters, at least one);
// one kind may hold all but one.
[[nodiscard]] std::size_t slots(Resource resource);
[[nodiscard]] std::size_t per_party(Resource resource);

// Whom work is for. Known by identity: two parties are the same only when they are the same object,
// whatever their labels; the label only names it in logs.
struct Party {
  std::string label;
};
using PartyRef = std::shared_ptr<const Party>;
[[nodiscard]] PartyRef party(std::string label);

class Pool;

// A slot held; given back when the grant is destroyed or `release`d. Empty when the wait was stopped.
class Grant {
 public:
  Grant() = default;
  Grant(Grant&& other) noexcept;
  Grant& operator=(Grant&& other) noexcept;
  Grant(const Grant&) = delete;
  Grant& operator=(const Grant&) = delete;
  ~Grant();

  [[nodiscard]] explicit operator bool() const { return pool_ != nullptr; }
  void release();

 private:
  friend class Pool;
  Grant(Pool* pool, PartyRef party, std::string kind) : pool_(pool), party_(std::move(party)), kind_(std::move(kind)) {}
  Pool* pool_ = nullptr;
  PartyRef party_;
  std::string kind_;
};

// Waits for a slot of `resource` for `party` (a party of its own when null) and of `kind` (none when
// empty), in the order above. Answers an empty grant when the waiting coroutine was cancelled; the caller
// then checks its cancellation state and stops.
asio::awaitable<Grant> take(Resource resource, PartyRef party, std::string kind = {});

// A slot now, or an empty grant when none is free for `party` and `kind`.
[[nodiscard]] Grant try_take(Resource resource, const PartyRef& party, std::string kind = {});

// How many slots are held and how many waiters are in line (for tests and the log).
struct Use {
  std::size_t held = 0;
  std::size_t waiting = 0;
};
[[nodiscard]] Use use(Resource resource);

}  // namespace quorvia::budget
