#pragma once
// The test script written from a recording's steps.
#include "backend/json_fwd.hpp"

namespace quorvia::playwright_spec {

// Whether a recorded action becomes a step of the script: an object whose "op" is one of "navigate",
// "click", "type", "drag", "mouse", "scroll".
[[nodiscard]] bool is_step(const Json& step);

}  // namespace quorvia::playwright_spec
