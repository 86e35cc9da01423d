#pragma once
// The tool runner: one tool call of the model in, one tool result message out. It finds the family that
// owns the tool (its pack), asks the person first when the call comes from the browser extension's side
// panel, runs the family with its time limit, reports "Tool Called", and shapes the result. It never fails
// as a whole: refusals, family errors and time-outs all become the text the model reads.
//
// Also here: the families the runner dispatches to.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/chat/turn.hpp"
#include "backend/common/async.hpp"
#include "backend/common/budget.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/recordings/browser_recording.hpp"
#include "backend/tasks/tasks.hpp"
#include "backend/tools/tools.hpp"

namespace quorvia::process {
class Stop;
}

namespace quorvia::chat {

// The turn's task store handles, borrowed from the state that outlives the turn; nothing without a
// database or a cloud store.
[[nodiscard]] std::optional<tasks::Deps> task_store(const TurnDeps& deps);

// One call as a family sees it, borrowed from the runner for the length of the family's run.
struct FamilyCall {
  const TurnDeps& deps;
  const Json& agent;
  const std::string& name;
  const Json& arguments;  // the call's arguments as the model wrote them ({} when it gave none)
  const std::string& surface;
  const std::shared_ptr<recording::Recording>& recording;
};

struct FamilyOutcome {
  tools::ToolOutput output;
  std::optional<Json> shown;  // a picture shown only to the person (folders only)
};

// A tool family: whether it owns a tool for an agent (and under which pack label), and how one call of it
// runs, with its own time limit. A family never fails as a whole: its errors are outputs.
struct Family {
  std::string_view name;
  std::function<std::optional<std::string>(const Json& agent, std::string_view tool)> claims;
  std::function<asio::awaitable<FamilyOutcome>(FamilyCall call)> run;
};

// The dispatch table, first claim wins. Its last row, the browser tools, claims every name, under ""
// when the browser catalog does not know it (the browser call then answers that no such tool exists).
[[nodiscard]] const std::vector<Family>& families();

// The assistant's tools as a dispatch row: `family` behind the surface checks. No assistant tool runs in a
// task run ("'{}' is not a tool of a task."), and "react_to_message" and "ask_in_thread" run only on the
// surfaces whose conversations show reactions and threads; each refusal is a `tool_failed` result.
[[nodiscard]] Family assistant_row(Family family);

// Blocking work of one call, given the stop that the call's caller requests when it gives up.
using ToolJob = std::function<FamilyOutcome(const process::Stop& stop)>;

// Runs `job` on the tools' pool (never the blocking pool, which the database work needs) once the budget
// grants `party` a thread of `family`'s (`budget::Resource::thread`: the turns' calls take the pool's
// threads in fair order, and one family never takes the last one); a job that throws gives `tool_failed` of its report.
// A caller cancelled while it waits leaves the line and never starts; one cancelled while its job runs requests the
// job's stop and resumes at once with `tool_failed`: the job, which owns what it uses, ends by itself and then gives
// its thread back.
asio::awaitable<FamilyOutcome> on_tool_pool(ToolJob job, budget::PartyRef party, std::string family = "other");

// The reason of a call whose time passed while it waited for its share of the computer.
inline constexpr std::string_view kBusyText =
    "the computer was busy with other calls for the whole of this call's time; try again in a moment";

// Waits for a slot of `resource` for `party` within `limit`, the time the call has left. Nothing when the
// limit passed first (the call was then taken out of the line); a stop of the caller throws it, as any wait.
asio::awaitable<std::optional<budget::Grant>> slot_within(budget::Resource resource, budget::PartyRef party,
                                                          runtime::Clock::duration limit);

// Runs one tool call (an element of an assistant message's "tool_calls": "id", "name", "arguments") for
// an agent with the settings `agent`, from `surface`, feeding the turn's recording when there is one.
// Answers the tool result message {"role": "tool", "tool_call_id", "name", "content", "is_error"} followed
// by "images" and "shown_images" when there are any. Sends "Tool Called" once. When the caller abandons
// the call, nothing is sent and a waiting approval request is withdrawn.
asio::awaitable<Json> run_tool(TurnDeps deps, Json agent, Json call, std::string surface,
                               std::shared_ptr<recording::Recording> recording);

// `run_tool` over another dispatch table; a name that no row claims is answered "Unknown tool '{}'.".
asio::awaitable<Json> run_tool_in(const std::vector<Family>& table, TurnDeps deps, Json agent, Json call,
                                  std::string surface, std::shared_ptr<recording::Recording> recording);

// The pack (tool family) that owns `name` for this agent; "" when no family claims it.
[[nodiscard]] std::string pack_of(const Json& agent, std::string_view name);

// An error result "The tool failed: {error}".
[[nodiscard]] tools::ToolOutput tool_failed(std::string_view error);

}  // namespace quorvia::chat
