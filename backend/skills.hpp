#pragma once
// The person's skills library and the skills an agent has attached.
#include <string>
#include <vector>

#include "backend/json_fwd.hpp"

namespace quorvia::skills {

// The skill names attached to an agent: the strings of its configuration's "skills" array that are valid
// skill names (a lowercase ASCII letter, then up to 39 lowercase letters, digits, "-" or "_"), in array
// order. Other elements, and a missing or non-array member, give nothing.
[[nodiscard]] std::vector<std::string> attached(const Json& config);

}  // namespace quorvia::skills
