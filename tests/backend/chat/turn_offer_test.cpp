/*
 * Checks that offer_for hands back the same parts for equal inputs and different parts once an
 * input changes, while the written text and budget stay what a fresh computation gives. Inputs
 * holds one full set of arguments, and made() computes the expected offer from it without going
 * through offer_for. Sharing is seen by comparing the parts pointers, correctness by comparing the
 * texts behind them.
 */
#include "backend/chat/turn_offer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/chat/context.hpp"
#include "backend/common/json.hpp"

namespace quorvia::chat {
namespace {

// The defaults form a complete set of arguments, so a test changes just the field it is about.
struct Inputs {
  std::string provider = "anthropic";
  std::uint64_t window = 200000;
  std::string system = "You are Quorvia.";
  std::vector<tools::ToolDef> tools = {
      {"browser_tabs", "browser", "Lists the tabs.", *json::parse(R"({"type":"object","properties":{}})")},
      {"read.page", "browser", "Reads a page.", *json::parse(R"({"type":"object","maxItems":1})")},
  };
  std::vector<ToolAlias> aliases = {{"browser_tabs", "browser_tabs"}};  // "read.page" falls back to "read_page"
  std::uint64_t allowance = 16000;

  [[nodiscard]] TurnOffer offer() const {
    // These pointers lead into this object's own tools. Two equal Inputs therefore pass different
    // addresses, and can share an offer only if the tools are compared by content. The list itself
    // is gone when the call returns.
    std::vector<const tools::ToolDef*> held;
    for (const auto& tool : tools) held.push_back(&tool);
    return offer_for(provider, window, system, held, aliases, allowance);
  }
};

// The offer made from scratch, as each turn made it before offers were kept.
TurnOffer made(const Inputs& in) {
  std::vector<anthropic::ToolSpec> specs;
  Json forms = Json::array();
  for (const auto& tool : in.tools) {
    // An explicit alias wins over the sanitized name, and the last matching pair wins over earlier
    // ones. With the defaults, "read.page" has no pair and becomes "read_page".
    std::string alias = sanitize(tool.name);
    for (const auto& pair : in.aliases) {
      if (pair.name == tool.name) alias = pair.alias;
    }
    specs.push_back({alias, tool.description, tool.input_schema});
    forms.push_back(anthropic::tool_form(specs.back()));
  }
  // Measured over the tool forms, which already carry the aliases, so a longer alias or
  // description counts towards the budget.
  const auto budget = context::budget_in(in.window, in.system, forms, in.allowance);
  return TurnOffer{providers::fixed_parts(in.provider, in.system, std::move(specs)), budget};
}

// Compares the written texts and not the parts pointers, because made() builds parts of its own.
void expect_written_as_made(const Inputs& in, const TurnOffer& offer) {
  const TurnOffer want = made(in);
  EXPECT_EQ(offer.budget, want.budget);
  EXPECT_EQ(offer.parts->system_text, want.parts->system_text);
  EXPECT_EQ(offer.parts->tools_text, want.parts->tools_text);
}

TEST(TurnOffer, EqualInputsShareOneOfferWrittenAsEachTurnWouldWriteIt) {
  const Inputs in;
  const TurnOffer first = in.offer();
  expect_written_as_made(in, first);
  // Pointer equality: the second call must return the kept parts, not an equal copy.
  EXPECT_EQ(in.offer().parts, first.parts);
  EXPECT_EQ(Inputs{}.offer().parts, first.parts);  // equal, not the same objects
}

TEST(TurnOffer, AnyChangedInputGivesItsOwnOffer) {
  struct Case {
    const char* name;
    std::function<void(Inputs&)> change;
  };
  // Each case changes one input and leaves the rest at their defaults, so a case that still shares
  // its parts names the input that was overlooked.
  const Case kCases[] = {
      {"provider", [](Inputs& in) { in.provider = "openai"; }},
      {"window", [](Inputs& in) { in.window = 8192; }},
      {"system", [](Inputs& in) { in.system += " Be brief."; }},
      {"allowance", [](Inputs& in) { in.allowance = 4000; }},
      {"description", [](Inputs& in) { in.tools[1].description = "Reads the page."; }},
      {"alias",
       [](Inputs& in) {
         // Without this pair the tool would be called "read_page", so only the alias differs.
         in.aliases.push_back({"read.page", "read_page_2"});
       }},
      {"one tool fewer", [](Inputs& in) { in.tools.pop_back(); }},
      {"schema member", [](Inputs& in) { in.tools[0].input_schema["required"] = Json::array(); }},
      // Equal as JSON values, but written "1.0".
      {"schema number kind", [](Inputs& in) { in.tools[1].input_schema["maxItems"] = 1.0; }},
  };
  const TurnOffer before = Inputs{}.offer();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    c.change(in);
    // Different parts alone would not prove enough; the check below also makes sure that the new
    // offer was written from the changed input.
    const TurnOffer offer = in.offer();
    EXPECT_NE(offer.parts, before.parts);
    expect_written_as_made(in, offer);
  }
}

TEST(TurnOffer, KeepsOnlyTheLatestOffers) {
  Inputs first;
  first.system = "The first of many.";
  const auto kept = first.offer().parts;
  // The number in the system text makes each of these offers distinct. After kKeptOffers of them
  // the first one has been pushed out, so asking for it again builds new parts.
  for (std::size_t i = 0; i < kKeptOffers; ++i) {
    Inputs other;
    other.system = "Another " + std::to_string(i);
    (void)other.offer();
  }
  EXPECT_NE(first.offer().parts, kept);
}

}  // namespace
}  // namespace quorvia::chat
