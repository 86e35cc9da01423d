#include "backend/common/budget.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "backend/common/runtime.hpp"

namespace quorvia::budget {
namespace {

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Waiter {
  PartyRef party;
  std::string kind;
  std::uint64_t order = 0;
  std::shared_ptr<Wake> wake;
  bool granted = false;  // under the pool's lock
};

}  // namespace

class Pool {
 public:
  explicit Pool(std::size_t slots)
      : slots_(slots),
        per_party_(std::max<std::size_t>(1, slots * 3 / 4)),
        per_kind_(std::max<std::size_t>(1, slots - 1)) {}

  [[nodiscard]] std::size_t slots() const { return slots_; }
  [[nodiscard]] std::size_t per_party() const { return per_party_; }

  asio::awaitable<Grant> take(PartyRef party, std::string kind) {
    if (!party) party = budget::party("");
    auto waiter = std::make_shared<Waiter>();
    const auto executor = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(mutex_);
      // While a slot is free, every party in line is at its share (a freed slot goes to the line first), so
      // a party that fits may take it at once.
      if (fits(party.get(), kind)) {
        hold(party.get(), kind);
        co_return Grant(this, std::move(party), std::move(kind));
      }
      waiter->party = party;
      waiter->kind = kind;
      waiter->order = next_order_++;
      waiter->wake = std::make_shared<Wake>(executor, 1);
      line_.push_back(waiter);
    }
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);  // named: see the g++ 12 note in runtime.hpp
    co_await waiter->wake->async_receive(token);
    if (!ec) co_return Grant(this, std::move(party), std::move(kind));
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      granted = waiter->granted;
      if (!granted) line_.remove(waiter);
    }
    // Handed a slot in the moment the wait was stopped: it goes on to the next in line.
    if (granted) give_back(party.get(), kind);
    co_return Grant{};
  }

  Grant try_take(const PartyRef& party, std::string kind) {
    std::lock_guard lock(mutex_);
    if (!party || !fits(party.get(), kind)) return Grant{};
    hold(party.get(), kind);
    return Grant(this, party, std::move(kind));
  }

  void give_back(const Party* party, const std::string& kind) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      --in_use_;
      if (auto held = held_.find(party); held != held_.end() && --held->second == 0) held_.erase(held);
      if (auto held = by_kind_.find(kind); held != by_kind_.end() && --held->second == 0) by_kind_.erase(held);
      next = next_in_line();
      if (next) {
        next->granted = true;
        hold(next->party.get(), next->kind);
      }
    }
    if (next) (void)next->wake->try_send(boost::system::error_code{});
  }

  Use use() {
    std::lock_guard lock(mutex_);
    return Use{in_use_, line_.size()};
  }

 private:
  [[nodiscard]] std::size_t held_by(const Party* party) const {
    const auto found = held_.find(party);
    return found == held_.end() ? 0 : found->second;
  }
  [[nodiscard]] bool fits(const Party* party, const std::string& kind) const {
    if (in_use_ >= slots_ || held_by(party) >= per_party_) return false;
    if (kind.empty()) return true;
    const auto of_kind = by_kind_.find(kind);
    return of_kind == by_kind_.end() || of_kind->second < per_kind_;
  }
  void hold(const Party* party, const std::string& kind) {
    ++in_use_;
    ++held_[party];
    if (!kind.empty()) ++by_kind_[kind];
  }

  // The waiter that fits and whose party holds the fewest slots, the earliest among equals; taken out of line.
  std::shared_ptr<Waiter> next_in_line() {
    auto best = line_.end();
    std::size_t best_held = 0;
    for (auto it = line_.begin(); it != line_.end(); ++it) {
      const Party* party = (*it)->party.get();
      if (!fits(party, (*it)->kind)) continue;
      const std::size_t held = held_by(party);
      if (best == line_.end() || held < best_held) {
        best = it;
        best_held = held;
      }
    }
    if (best == line_.end()) return nullptr;
    auto next = std::move(*best);
    line_.erase(best);
    return next;
  }

  std::mutex mutex_;
  const std::size_t slots_;
  const std::size_t per_party_;
  const std::size_t per_kind_;
  std::size_t in_use_ = 0;
  std::map<const Party*, std::size_t> held_;                 // parties with slots; a grant keeps its party alive
  std::map<std::string, std::size_t, std::less<>> by_kind_;  // kinds with slots
  std::list<std::shared_ptr<Waiter>> line_;                  // in the order of arrival
  std::uint64_t next_order_ = 0;
};

namespace {

Pool& pool(Resource resource) {
  // Never destroyed: a grant may be given back on a pool thread while the program ends.
  static const std::array<Pool*, 4> kPools = {new Pool(kThreads), new Pool(kDocumentReaders), new Pool(kPrograms),
                                              new Pool(kRemoteTurns)};
  return *kPools.at(static_cast<std::size_t>(resource));
}

}  // namespace

std::size_t slots(Resource resource) { return pool(resource).slots(); }
std::size_t per_party(Resource resource) { return pool(resource).per_party(); }

PartyRef party(std::string label) { return std::make_shared<const Party>(Party{std::move(label)}); }

Grant::Grant(Grant&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), party_(std::move(other.party_)), kind_(std::move(other.kind_)) {}

Grant& Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::exchange(other.pool_, nullptr);
    party_ = std::move(other.party_);
    kind_ = std::move(other.kind_);
  }
  return *this;
}

Grant::~Grant() { release(); }

void Grant::release() {
  if (Pool* pool = std::exchange(pool_, nullptr)) pool->give_back(party_.get(), kind_);
  party_.reset();
  kind_.clear();
}

asio::awaitable<Grant> take(Resource resource, PartyRef party, std::string kind) {
  co_return co_await pool(resource).take(std::move(party), std::move(kind));
}

Grant try_take(Resource resource, const PartyRef& party, std::string kind) {
  return pool(resource).try_take(party, std::move(kind));
}

Use use(Resource resource) { return pool(resource).use(); }

}  // namespace quorvia::budget
