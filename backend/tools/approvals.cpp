#include "backend/tools/approvals.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "backend/common/json.hpp"
#include "backend/common/text.hpp"
#include "backend/store/db.hpp"

namespace quorvia::approvals {

// The one-shot channel between `answer`/`clear` and the waiting call. A decision is taken only while the
// waiting call still listens, so `answer` can tell whether it arrived.
struct Approvals::Slot {
  std::mutex mutex;
  std::optional<Decision> decision;
  bool closed = false;  // the waiting call stopped listening
  runtime::Notify wake;

  // False when nobody listens any more.
  bool send(Decision d) {
    {
      std::lock_guard lock(mutex);
      if (closed || decision) return false;
      decision = d;
    }
    wake.notify();
    return true;
  }
  // Stops listening; gives what was sent before.
  std::optional<Decision> close() {
    std::lock_guard lock(mutex);
    closed = true;
    return decision;
  }
};

// The waiting requests by id, each with the slot its call listens on.
struct Approvals::Waiting {
  struct Entry {
    Json record;
    std::shared_ptr<Slot> slot;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry> by_id;

  void withdraw(const std::string& id) {
    std::lock_guard lock(mutex);
    by_id.erase(id);
  }
};

std::optional<Decision> decision_of(std::string_view text) {
  if (text == "once") return Decision::once;
  if (text == "for_a_while") return Decision::for_a_while;
  if (text == "deny") return Decision::deny;
  return std::nullopt;
}

std::string preview(const Json& arguments) {
  std::string printed;
  try {
    printed = arguments.dump(2);
  } catch (const Json::exception&) {
    // The person must see what would run; an empty preview would ask for consent on nothing.
    return "The arguments cannot be shown: they are not valid text.";
  }
  if (text::char_count(printed) <= kPreviewLimit) return printed;
  std::string cut(text::first_chars(printed, kPreviewLimit));
  cut += "…";
  return cut;
}

std::string unanswered_text(std::string_view tool) {
  return fmt::format(
      "Nobody answered in Quorvia Desktop whether '{}' may run from the browser extension, so it did not run.", tool);
}

std::string denied_text(std::string_view tool) {
  return fmt::format(
      "The person did not allow '{}' to run from the browser extension. Do not try it again unless they ask.", tool);
}

Approvals::Approvals(Now now)
    : now_(now ? std::move(now) : Now([] { return runtime::Clock::now(); })), waiting_(std::make_shared<Waiting>()) {}

Approvals::~Approvals() = default;

asio::awaitable<std::optional<std::string>> Approvals::ask(std::string source, std::string pack, std::string tool,
                                                           Json arguments, runtime::Clock::duration wait) {
  {
    std::lock_guard lock(grants_mutex_);
    const auto grant = grants_.find({source, pack});
    if (grant != grants_.end() && now_() < grant->second) co_return std::nullopt;
  }

  const std::string id = db::new_id();
  Json record = Json::object();
  record["id"] = id;
  record["seq"] = seq_.fetch_add(1, std::memory_order_relaxed);
  record["source"] = source;
  record["pack"] = pack;
  record["tool"] = tool;
  record["arguments"] = preview(arguments);

  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(waiting_->mutex);
    waiting_->by_id.emplace(id, Waiting::Entry{std::move(record), slot});
  }

  // Whatever ends the wait, the abandoned call of a stopped turn included, the request leaves the list. The
  // guard co-owns the list: a frame destroyed at teardown may outlive the store itself.
  struct Withdraw {
    std::shared_ptr<Waiting> waiting;
    const std::string& id;
    Slot& slot;
    ~Withdraw() {
      slot.close();
      waiting->withdraw(id);
    }
  } withdraw{waiting_, id, *slot};

  std::shared_ptr<const std::function<void()>> hook;
  {
    std::shared_lock lock(hook_mutex_);
    hook = hook_;
  }
  if (hook) (*hook)();

  co_await slot->wake.wait_for(wait);
  // A decision that was accepted counts even when the time-out fired meanwhile: its sender was told so.
  const std::optional<Decision> decision = slot->close();
  if (!decision) co_return unanswered_text(tool);
  switch (*decision) {
    case Decision::once:
      co_return std::nullopt;
    case Decision::for_a_while: {
      std::lock_guard lock(grants_mutex_);
      grants_[{source, pack}] = now_() + kGrant;
      co_return std::nullopt;
    }
    case Decision::deny:
      break;
  }
  co_return denied_text(tool);
}

std::vector<Json> Approvals::pending() const {
  std::vector<Json> records;
  {
    std::lock_guard lock(waiting_->mutex);
    records.reserve(waiting_->by_id.size());
    for (const auto& [id, entry] : waiting_->by_id) records.push_back(entry.record);
  }
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    return a["seq"].get<std::uint64_t>() < b["seq"].get<std::uint64_t>();
  });
  return records;
}

bool Approvals::answer(std::string_view id, Decision decision) {
  std::lock_guard lock(waiting_->mutex);
  const auto entry = waiting_->by_id.find(std::string(id));
  if (entry == waiting_->by_id.end()) return false;
  const std::shared_ptr<Slot> slot = std::move(entry->second.slot);
  waiting_->by_id.erase(entry);
  return slot->send(decision);
}

void Approvals::clear() {
  {
    std::lock_guard lock(waiting_->mutex);
    for (auto& [id, entry] : waiting_->by_id) entry.slot->send(Decision::deny);
    waiting_->by_id.clear();
  }
  std::lock_guard lock(grants_mutex_);
  grants_.clear();
}

void Approvals::set_request_hook(std::function<void()> hook) {
  auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::unique_lock lock(hook_mutex_);
  hook_ = std::move(shared);
}

}  // namespace quorvia::approvals
