/*
 * Offers the skill tools as one family: a name the skills module knows is claimed, and its run
 * hands copies of the call's data to that module. Only running a script has to wait for a slot
 * first.
 */
#include "backend/chat/skills_row.hpp"

#include <utility>

#include "backend/common/json.hpp"
#include "backend/skills/skills.hpp"

namespace quorvia::chat {

Family skills_family() {
  return Family{
      "skills",
      [](const Json&, std::string_view name) -> std::optional<std::string> {
        if (!skills::find(name)) return std::nullopt;
        return std::string(skills::kPack);
      },
      [](FamilyCall call) -> asio::awaitable<FamilyOutcome> {
        std::optional<std::filesystem::path> root;
        // An empty skills_dir is passed on as no root at all rather than as an empty path.
        if (!call.deps.skills_dir.empty()) root = call.deps.skills_dir;
        std::string name = call.name;
        Json arguments = call.arguments;
        Json agent = call.agent;
        // A script is a program the computer runs: it takes one of the programs' slots first.
        std::optional<budget::Grant> slot;
        if (name == skills::kRunScriptTool) {
          // The grant is stored outside this block so that it is still held while the script runs
          // below. Getting none within kScriptLimit ends the call with the busy text.
          slot = co_await slot_within(budget::Resource::program, call.deps.party, skills::kScriptLimit);
          if (!slot) co_return FamilyOutcome{tool_failed(kBusyText), std::nullopt};
        }
        tools::ToolOutput output = co_await skills::call_with(std::move(root), std::move(name), std::move(arguments),
                                                              std::move(agent), /*scripts_here=*/true);
        co_return FamilyOutcome{std::move(output), std::nullopt};
      },
  };
}

}  // namespace quorvia::chat
