#pragma once
// The twenty numbered migration steps and the helpers they share. Only the migrations module and its tests
// include this header; everything else goes through `migrations::migrate`.
//
// Each step runs inside the transaction that `migrate_with` opened, with foreign keys off and before the
// schema literal, so it must tolerate any table being absent and must not commit by itself. A step
// returns the first SQLite error; documents it cannot read are skipped, never an error.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json_fwd.hpp"
#include "backend/store/db.hpp"

namespace quorvia::migrations {

// The tables whose rows carry agent settings, in the order the steps visit them.
inline constexpr std::string_view kSettingsTables[] = {"config_AGENT_CONFIG", "config_TASK_CONFIG"};

// Step n carries a database from version n-1 to n.
[[nodiscard]] db::Result<void> to_1(db::Conn& conn);   // "node" becomes "agent"; name-keyed tables get an ID
[[nodiscard]] db::Result<void> to_2(db::Conn& conn);   // agents' authorization settings
[[nodiscard]] db::Result<void> to_3(db::Conn& conn);   // inbound access: its tables and settings
[[nodiscard]] db::Result<void> to_4(db::Conn& conn);   // task runs get TRIGGER
[[nodiscard]] db::Result<void> to_5(db::Conn& conn);   // agent settings folded into the tasks naming them
[[nodiscard]] db::Result<void> to_6(db::Conn& conn);   // workspaces become "Workspace Shell" tools
[[nodiscard]] db::Result<void> to_7(db::Conn& conn);   // browser settings become "Browser" tools
[[nodiscard]] db::Result<void> to_8(db::Conn& conn);   // workspace tools run in containers; non-local machines go
[[nodiscard]] db::Result<void> to_9(db::Conn& conn);   // MCP clients, connections, settings and key
[[nodiscard]] db::Result<void> to_10(db::Conn& conn);  // "Browser" tools back into browser settings
[[nodiscard]] db::Result<void> to_11(db::Conn& conn);  // authored tools, database connections, query tasks
[[nodiscard]] db::Result<void> to_12(db::Conn& conn);  // assistant settings
[[nodiscard]] db::Result<void> to_13(db::Conn& conn);  // every agent but the built-in one
[[nodiscard]] db::Result<void> to_14(db::Conn& conn);  // onboarding marked completed
[[nodiscard]] db::Result<void> to_15(db::Conn& conn);  // the built-in agent gets the dev tools setting
[[nodiscard]] db::Result<void> to_16(db::Conn& conn);  // task runs get RECORDING
[[nodiscard]] db::Result<void> to_17(db::Conn& conn);  // the local MCP server's access key
[[nodiscard]] db::Result<void> to_18(db::Conn& conn);  // skills tables and settings
[[nodiscard]] db::Result<void> to_19(db::Conn& conn);  // the agent tables; the built-in agent's settings move
[[nodiscard]] db::Result<void> to_20(db::Conn& conn);  // the menu items table

// ---- Shared by the steps

// "DROP TABLE IF EXISTS" with the name quoted.
[[nodiscard]] db::Result<void> drop_table(db::Conn& conn, std::string_view table);
// Removes `key` from `object` (the last member moves into its place) and returns its value; nothing
// when the key is absent or `object` is not an object.
[[nodiscard]] std::optional<Json> take(Json& object, std::string_view key);
// `value` when it is an object, else an empty object.
[[nodiscard]] Json as_dict(const Json& value);

// Step 1: an element of an agent's "entry_points" with node_api renamed to agent_api (the string, or an
// object's "type"); every other element comes back unchanged. Nested arrays are not entered.
[[nodiscard]] Json entry_point_renamed(const Json& element);
// Step 1: the node_api entry point of traces, the NODE_* user roles and the "nodes" sidebar order.
[[nodiscard]] db::Result<void> rewrite_stored_values(db::Conn& conn);

// Steps 6 and 7: the text elements of `config`'s "tools" array, in order; empty when it is not an array.
[[nodiscard]] std::vector<std::string> tool_names(const Json& config);
// A tool name made from `label` that `taken` does not hold: the label with every run of characters other
// than ASCII letters, digits and "_" turned into one "_", trimmed of "_", prefixed with `fallback` when it
// is empty or does not start with a letter, then "_{suffix}", then "_2", "_3" ... until it is free.
[[nodiscard]] std::string tool_name(std::string_view label, std::string_view suffix, std::string_view fallback,
                                    const std::set<std::string>& taken);
// Adds a config_TOOL_CONFIG row with a fresh id and both times set to now.
[[nodiscard]] db::Result<void> insert_tool(db::Conn& conn, std::string_view name, std::string_view type,
                                           const Json& config, std::string_view description);

// Step 8: the container of the workspace that `value` names, by workspace name as stored ("" when the
// value names no known workspace or the workspace ran on another machine).
[[nodiscard]] std::string workspace_container(const std::map<std::string, Json>& workspaces, const Json& value);
// The MD5 digest of `text` as 32 lowercase hexadecimal digits.
[[nodiscard]] std::string md5_hex(std::string_view text);
// True when `host` names this computer: localhost in any case, 127.x.x.x or ::1 (blanks and brackets
// around it ignored).
[[nodiscard]] bool loopback(std::string_view host);
// Step 8: the container working folder for an old command's "working_dir": resolved under /workspace,
// and /workspace itself when it would lead outside.
[[nodiscard]] std::string docker_working_dir(const Json& working_dir);

}  // namespace quorvia::migrations
