#pragma once
// What the agent read from, found in or wrote to the person's local folders stays on this computer: before
// a saved conversation leaves it, the folder contents in it are replaced by one fixed sentence.
#include <string_view>

#include "backend/json_fwd.hpp"

namespace quorvia::folders {

inline constexpr std::string_view kKeptLocalText = "[Read from a local folder: kept on this computer only.]";

// The conversation document with the content of every "folder_read", "folder_find" and "folder_list" tool
// message, and the "content" argument of every "folder_write" call (when its arguments are an object),
// set to `kKeptLocalText`. A document without a "messages" array comes back unchanged. Never fails;
// applying it twice gives what applying it once gives.
[[nodiscard]] Json kept_local(Json document);

// True for a tool message whose content `kept_local` replaces.
[[nodiscard]] bool is_folder_result(const Json& message);
// True for a tool call whose "content" argument `kept_local` replaces.
[[nodiscard]] bool is_folder_write(const Json& call);

}  // namespace quorvia::folders
