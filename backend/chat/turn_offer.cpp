/*
 * Reuses a turn's offer when an equal one was made before. `offer_for` searches a process-wide
 * list under its mutex and, on a hit, moves the entry to the front and returns it. On a miss it
 * releases the lock, builds the specs, the budget and the fixed parts, then locks again to insert
 * the result. A kept entry holds no alias list: aliases are matched through the spec names its
 * parts carry.
 */
#include "backend/chat/turn_offer.hpp"

#include <algorithm>
#include <list>
#include <mutex>

#include "backend/chat/context.hpp"

namespace quorvia::chat {
namespace {

struct Kept {
  std::string provider;
  std::uint64_t window = 0;
  std::uint64_t reply_allowance = 0;
  TurnOffer offer;
};

// Most recently used first.
struct Offers {
  std::mutex mutex;
  std::list<Kept> kept;
};

Offers& offers() {
  static Offers* all = new Offers();  // never destroyed: turns may still run while statics go
  return *all;
}

// Returns a reference either into `aliases` or to `made`, which the caller owns, so a listed alias
// is not copied. The next call with the same `made` may overwrite an earlier result.
const std::string& alias_of(const std::vector<ToolAlias>& aliases, const std::string& name, std::string& made) {
  for (const auto& pair : aliases) {
    if (pair.name == name) return pair.alias;
  }
  made = sanitize(name);
  return made;
}

// Equal and of the same kinds throughout, so that both write the same text (1 and 1.0 compare equal as
// JSON values, but are written differently).
bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Steps through both in iteration order; the equal sizes checked above keep `ib` in range.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_json(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

bool same_tools(const std::vector<anthropic::ToolSpec>& specs, std::span<const tools::ToolDef* const> tools,
                const std::vector<ToolAlias>& aliases) {
  // Position counts: the same tools in another order make a different offer.
  if (specs.size() != tools.size()) return false;
  std::string made;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& spec = specs[i];
    const auto& tool = *tools[i];
    if (spec.name != alias_of(aliases, tool.name, made) || spec.description != tool.description ||
        !same_json(spec.input_schema, tool.input_schema)) {
      return false;
    }
  }
  return true;
}

TurnOffer made_offer(std::string_view provider, std::uint64_t window, const std::string& system,
                     std::span<const tools::ToolDef* const> tools, const std::vector<ToolAlias>& aliases,
                     std::uint64_t reply_allowance) {
  std::vector<anthropic::ToolSpec> specs;
  specs.reserve(tools.size());
  Json forms = Json::array();
  std::string made;
  for (const tools::ToolDef* tool : tools) {
    specs.push_back({alias_of(aliases, tool->name, made), tool->description, tool->input_schema});
    forms.push_back(anthropic::tool_form(specs.back()));
  }
  const auto budget = context::budget_in(window, system, forms, reply_allowance);
  return TurnOffer{providers::fixed_parts(provider, system, std::move(specs)), budget};
}

}  // namespace

TurnOffer offer_for(std::string_view provider, std::uint64_t window, const std::string& system,
                    std::span<const tools::ToolDef* const> tools, const std::vector<ToolAlias>& aliases,
                    std::uint64_t reply_allowance) {
  auto& all = offers();
  {
    std::lock_guard lock(all.mutex);
    // The short fields are compared first, so schemas are walked only when provider, window,
    // allowance and system text already match.
    const auto found = std::find_if(all.kept.begin(), all.kept.end(), [&](const Kept& kept) {
      return kept.provider == provider && kept.window == window && kept.reply_allowance == reply_allowance &&
             kept.offer.parts->system == system && same_tools(kept.offer.parts->tools, tools, aliases);
    });
    if (found != all.kept.end()) {
      // Splicing relinks the node without copying it, so `found` stays valid for the return.
      all.kept.splice(all.kept.begin(), all.kept, found);
      return found->offer;
    }
  }
  // Made outside the lock: two turns that miss together make the same offer, and both are right.
  TurnOffer offer = made_offer(provider, window, system, tools, aliases, reply_allowance);
  std::lock_guard lock(all.mutex);
  all.kept.push_front(Kept{std::string(provider), window, reply_allowance, offer});
  // Each insertion adds one entry under the lock, so one removal is enough: 16 kept become 17, and
  // the last goes.
  if (all.kept.size() > kKeptOffers) all.kept.pop_back();
  return offer;
}

}  // namespace quorvia::chat
