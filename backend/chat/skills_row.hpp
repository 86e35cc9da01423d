#pragma once
// The skill tools as a row of the tool runner's dispatch table.
#include "backend/chat/tool_runner.hpp"

namespace quorvia::chat {

// Claims load_skill, skill_read_file and skill_run_script under the pack "skill" and runs them against
// the turn's skills folder, scripts allowed (the runner serves this desktop's own turns).
[[nodiscard]] Family skills_family();

}  // namespace quorvia::chat
