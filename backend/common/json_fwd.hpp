#pragma once
// The project's JSON value, declared without the full library header. Objects keep their members in
// insertion order; integers and floats stay apart. Headers that only pass values around include this;
// .cpp files that build or read values include "backend/common/json.hpp".
#include <nlohmann/json_fwd.hpp>

namespace quorvia {
using Json = nlohmann::ordered_json;
}  // namespace quorvia
