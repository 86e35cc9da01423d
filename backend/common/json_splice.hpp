#pragma once
// Writing JSON with parts that were written before: text that stays the same over many requests (a long
// system prompt, a tool list) is written once and spliced into each request's text.
#include <span>
#include <string>
#include <string_view>

#include "backend/common/json.hpp"

namespace quorvia::json {

// A value already written as JSON text, and where it goes: `path` names a member or element from the top,
// one "/"-separated step per level ("/system", "/messages/0/content").
struct Splice {
  std::string_view path;
  std::string_view text;
};

// `dump` of `value`, except that the value found at each splice's path is written as the splice's text
// (what `value` holds there is a placeholder). A path that `value` does not have is passed over.
[[nodiscard]] std::string dump_spliced(const Json& value, std::span<const Splice> splices);

}  // namespace quorvia::json
