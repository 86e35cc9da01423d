#pragma once
// What a turn offers its model before the first round: the tools' specs under their provider-safe names,
// written once in the provider's dialect with the system text (the request's fixed parts), and the token
// budget the conversation gets beside them. Turns of the same agent offer the same, so the last few
// distinct offers are kept and a turn whose inputs equal one of them takes it as it is. Any thread may call.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/chat/turn_tools.hpp"
#include "backend/providers/request_text.hpp"
#include "backend/tools/tools.hpp"

namespace quorvia::chat {

// How many distinct offers are kept; the one used longest ago goes first.
inline constexpr std::size_t kKeptOffers = 16;

struct TurnOffer {
  std::shared_ptr<const providers::FixedParts> parts;  // the system text and the tools, written for `provider`
  std::uint64_t budget = 0;                            // `context::budget_in` of the window, system and tools
};

// The offer of `tools` (each under its alias in `aliases`, else its name made provider-safe) with `system`
// to a model of `provider` whose context window is `window`, leaving `reply_allowance` for the answer.
// Equal inputs give the same offer, made once while it is kept.
[[nodiscard]] TurnOffer offer_for(std::string_view provider, std::uint64_t window, const std::string& system,
                                  std::span<const tools::ToolDef* const> tools, const std::vector<ToolAlias>& aliases,
                                  std::uint64_t reply_allowance);

}  // namespace quorvia::chat
