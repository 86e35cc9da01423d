#pragma once
// What the page's file and system commands decide before they touch the desktop: save names, free paths,
// the save answer, strict base64, the navigation filter, and which addresses the system may open. Only
// `open_external` and `reveal_path` reach the system (GIO and D-Bus); nothing here needs a display.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::shell {

// The scheme under which the shell serves the page, and the page's address.
inline constexpr std::string_view kPageScheme = "quorvia";
inline constexpr std::string_view kPageUrl = "quorvia://app/index.html";

// A bare file name from a name the page suggests: the text after the last "/" or "\", trimmed of Unicode
// white space; "download" when that leaves "", "." or "..".
[[nodiscard]] std::string safe_name(std::string_view suggested);

// The first path in `folder` for `name` at which nothing exists: `name` itself, else "stem (n).ext" for
// n = 2, 3 ... (the extension starts at the last "." unless that is the first character).
[[nodiscard]] std::filesystem::path free_path(const std::filesystem::path& folder, std::string_view name);

// {"saved":true,"path":...} for a written file, {"saved":false,"path":""} for none; compact.
[[nodiscard]] std::string save_answer(const std::optional<std::filesystem::path>& path);

// Standard base64 (RFC 4648 alphabet with "+" and "/") with exact "=" padding and no stray trailing bits.
// The error says what is wrong and where.
[[nodiscard]] std::expected<std::string, std::string> decode_base64(std::string_view text);

enum class Navigation { allow, external, block };
// The page window's filter: data, blob, about and the page scheme stay; http and https go to the system
// browser (the page is never served over http); every other scheme, or none, is blocked.
[[nodiscard]] Navigation navigation(std::string_view address);

// The normalised form of an http or https address with a host (scheme and host lower-case, an empty path
// written "/"); nothing for any other text. The only addresses `open_external` hands to the system.
[[nodiscard]] std::optional<std::string> external_address(std::string_view address);

// Asks the system's default opener (GIO) to open `address` when `external_address` accepts it. False for
// refused addresses (without a log event) and when the opener fails ("open_external_failed").
bool open_external(std::string_view address);

// Shows `path` selected in the file manager (org.freedesktop.FileManager1.ShowItems), else opens its
// folder. False for an empty or missing path (without a log event) and when neither works
// ("reveal_path_failed").
bool reveal_path(std::string_view path);

}  // namespace quorvia::shell
