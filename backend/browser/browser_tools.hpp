#pragma once
// One call of a browser catalog tool on behalf of a model: the arguments are checked against the tool's
// schema, sent as one request over the probe link of the agent's browser, and the answer is shaped into a
// text and at most one image. The running turn's recording is fed with the frames and steps that come back.
// Never fails as such: every outcome, each error included, is a ToolOutput.
#include <memory>
#include <string>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/tools/tools.hpp"

namespace quorvia::probe {
class Probes;
}
namespace quorvia::recording {
struct Recording;
}

namespace quorvia::tools {

inline constexpr runtime::Clock::duration kBrowserTimeout = std::chrono::seconds(90);

// The marker that stands for an image in a result text.
inline constexpr std::string_view kImageAttached = "[image attached]";

// Runs `name` with `args` in the browser of machine name `browser` (empty: the agent has none). `probes`
// outlives the call. `timeout` is the wait for the browser's answer.
asio::awaitable<ToolOutput> call(const probe::Probes& probes, std::string browser, std::string name, Json args,
                                 std::shared_ptr<recording::Recording> recording,
                                 runtime::Clock::duration timeout = kBrowserTimeout);

}  // namespace quorvia::tools
