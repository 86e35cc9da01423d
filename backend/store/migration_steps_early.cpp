// Steps 1 to 5: the agent vocabulary and opaque ids, the removal of inbound access, the run trigger column
// and the folding of agent settings into tasks.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/store/migration_steps.hpp"
#include "backend/store/migrations.hpp"

namespace quorvia::migrations {
namespace {

// Rewrites tables, columns and JSON documents in place, so that data stored in the node vocabulary
// or for since retired settings fits versions 1 to 5. Within the first step the order counts:
// tables are renamed, then columns, then name-keyed tables get ids, and only then are stored
// documents and values rewritten, because each pass looks things up under the names the earlier
// ones set. Document passes skip NULL and content that is not an object, and write each changed
// document back by its row's key. Where a pass queries a table itself, it first checks that the
// table exists.
constexpr std::string_view kModule = "quorvia::migrations";

struct Rename {
  std::string_view from, to;
};

constexpr Rename kTableRenames[] = {
    {"user_data_NODE_TRACES", "user_data_AGENT_TRACES"}, {"user_data_NODE_SPANS", "user_data_AGENT_SPANS"},
    {"config_NODE_CONFIG", "config_AGENT_CONFIG"},       {"config_NODE_USERS", "config_AGENT_USERS"},
    {"config_NODE_CATEGORY", "config_AGENT_CATEGORY"},
};

struct ColumnRename {
  std::string_view table, from, to;
};

// Tables stand here under their new names because `to_1` renames tables first: config_NODE_CONFIG
// is already config_AGENT_CONFIG when its NODE_NAME column is looked for.
constexpr ColumnRename kColumnRenames[] = {
    {"config_AGENT_CONFIG", "NODE_NAME", "AGENT_NAME"},
    {"user_data_AGENT_TRACES", "NODE_NAME", "AGENT_NAME"},
    {"config_OAUTH_GRANTS", "NODE_NAME", "AGENT_NAME"},
};

struct NameKeyed {
  std::string_view table, name_column;
};

constexpr NameKeyed kNameKeyed[] = {
    {"config_AGENT_CONFIG", "AGENT_NAME"},      {"config_TOOL_CONFIG", "TOOL_NAME"},
    {"config_SKILL_CONFIG", "SKILL_NAME"},      {"config_WORKSPACE_CONFIG", "WORKSPACE_NAME"},
    {"config_REMOTE_MACHINES", "MACHINE_NAME"}, {"config_AGENT_USERS", "USERNAME"},
};

// Rebuilds a name-keyed table with an "ID" key in front: every row gets a random 32-digit id, the name
// column becomes NOT NULL UNIQUE, the other columns keep their type, NOT NULL and default. The table's own
// indexes are created again afterwards.
db::Result<void> add_id_key(db::Conn& conn, std::string_view table, std::string_view name_column) {
  // A table that already has "ID" is left alone, so a repeated call keeps the ids its rows were
  // given.
  if (!QV_TRY(table_exists(conn, table)) || QV_TRY(has_column(conn, table, "ID"))) return {};
  const auto cols = QV_TRY(columns(conn, table));
  // Without the name column there is nothing to make unique, so the table keeps its shape and the
  // step goes on with a warning instead of failing.
  if (std::ranges::none_of(cols, [&](const Column& c) { return text::iequals(c.name, name_column); })) {
    log::event(log::Level::warn, kModule, "db_migration_id_skipped", {{"table", table}, {"missing", name_column}});
    return {};
  }

  // Dropping the table below drops its indexes too, so their CREATE statements are saved first.
  // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE have NULL `sql` and are left out;
  // the new definition brings its own.
  std::vector<std::string> indexes;
  {
    auto stmt =
        QV_TRY(conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL"));
    stmt.bind(1, table);
    while (QV_TRY(stmt.step())) indexes.push_back(stmt.text_or_empty(0));
  }

  // `list` holds only the old columns, while `definitions` starts with "ID". The INSERT below uses
  // `list` both as target and as source, so every value lands in the column of the same name.
  std::string list;
  std::string definitions = "  \"ID\" TEXT NOT NULL PRIMARY KEY";
  for (const auto& c : cols) {
    if (!list.empty()) list += ", ";
    list += db::quote_ident(c.name);
    definitions += ",\n  " + column_ddl(c, name_column);
  }

  const std::string quoted = db::quote_ident(table);
  const std::string work = db::quote_ident(std::string(table) + "__migrating");
  // A work table left under this name would make the CREATE fail.
  QV_TRY_VOID(conn.exec("DROP TABLE IF EXISTS " + work));
  QV_TRY_VOID(conn.exec("CREATE TABLE " + work + " (\n" + definitions + "\n)"));
  // randomblob runs once per row, and its 16 bytes give 32 hex digits. A NULL or repeated name
  // violates the new NOT NULL UNIQUE column; the error then ends the step before the old table is
  // dropped.
  QV_TRY_VOID(conn.exec("INSERT INTO " + work + " (\"ID\", " + list + ") SELECT lower(hex(randomblob(16))), " + list +
                        " FROM " + quoted));
  // The old table goes only after the copy, which also frees its name for the rename. Foreign keys
  // are off during the steps, so the drop does not touch rows that refer to this table.
  QV_TRY_VOID(conn.exec("DROP TABLE " + quoted));
  QV_TRY_VOID(conn.exec("ALTER TABLE " + work + " RENAME TO " + quoted));
  // The saved statements name the table by its final name, so they can run only after the rename.
  for (const auto& sql : indexes) QV_TRY_VOID(conn.exec(sql));
  return {};
}

db::Result<void> rename_entry_points(db::Conn& conn) {
  constexpr std::string_view kTable = "config_AGENT_CONFIG";
  // The update below finds rows by ID, which is missing when `add_id_key` skipped the table.
  if (!QV_TRY(table_exists(conn, kTable)) || !QV_TRY(has_column(conn, kTable, "ID"))) return {};
  // LIKE only narrows the rows: the text may stand anywhere in the document, and "_" matches any
  // character. The parsed "entry_points" decide.
  const auto rows =
      QV_TRY(id_configs(conn, "SELECT \"ID\", CONFIG FROM config_AGENT_CONFIG WHERE CONFIG LIKE '%node_api%'"));
  for (const auto& row : rows) {
    if (!row.config) continue;
    auto doc = json::parse(*row.config, json::kStoredText);
    if (!doc || !doc->is_object()) continue;
    const Json* points = json::find(*doc, "entry_points");
    if (points == nullptr || !points->is_array()) continue;
    // `points` refers into `doc`, so the result is built apart and moved in after the loop. For
    // example, ["web", "node_api", {"type": "node_api"}] becomes ["web", "agent_api", {"type":
    // "agent_api"}].
    Json renamed = Json::array();
    bool changed = false;
    for (const auto& element : *points) {
      renamed.push_back(entry_point_renamed(element));
      changed = changed || renamed.back() != element;
    }
    if (!changed) continue;
    (*doc)["entry_points"] = std::move(renamed);
    QV_TRY_VOID(conn.run("UPDATE config_AGENT_CONFIG SET CONFIG = ? WHERE ID = ?", dumps(*doc), row.id));
  }
  return {};
}

db::Result<void> rename_port_setting(db::Conn& conn) {
  if (!QV_TRY(table_exists(conn, "config_SYSTEM_SETTINGS"))) return {};
  const auto rows = QV_TRY(
      id_configs(conn, "SELECT SETTINGS_ID, CONFIG FROM config_SYSTEM_SETTINGS WHERE CONFIG LIKE '%node_port%'"));
  for (const auto& row : rows) {
    if (!row.config) continue;
    auto doc = json::parse(*row.config, json::kStoredText);
    if (!doc || !doc->is_object()) continue;
    // The old key goes even when "agent_port" is already there, and the existing value then wins:
    // {"node_port": 1, "agent_port": 2} becomes {"agent_port": 2}.
    auto port = take(*doc, "node_port");
    if (!port) continue;
    if (!doc->contains("agent_port")) (*doc)["agent_port"] = std::move(*port);
    QV_TRY_VOID(conn.run("UPDATE config_SYSTEM_SETTINGS SET CONFIG = ? WHERE SETTINGS_ID = ?", dumps(*doc), row.id));
  }
  return {};
}

}  // namespace

Json entry_point_renamed(const Json& element) {
  if (element.is_string() && element.get_ref<const std::string&>() == "node_api") return "agent_api";
  if (element.is_object() && json::string_at(element, "type") == "node_api") {
    Json renamed = element;
    renamed["type"] = "agent_api";
    return renamed;
  }
  return element;
}

db::Result<void> rewrite_stored_values(db::Conn& conn) {
  if (QV_TRY(table_exists(conn, "user_data_AGENT_TRACES"))) {
    QV_TRY_VOID(
        conn.exec("UPDATE user_data_AGENT_TRACES SET ENTRY_POINT = 'agent_api' WHERE ENTRY_POINT = 'node_api'"));
  }
  if (QV_TRY(table_exists(conn, "config_USERS"))) {
    constexpr Rename kRoles[] = {
        {"NODE_ADMIN", "AGENT_ADMIN"}, {"NODE_EDITOR", "AGENT_EDITOR"}, {"NODE_READER", "AGENT_READER"}};
    // Only these exact role names change; any other role stays as stored.
    for (auto [from, to] : kRoles) {
      QV_TRY_VOID(conn.run("UPDATE config_USERS SET USER_ROLE = ? WHERE USER_ROLE = ?", to, from));
    }
  }
  if (QV_TRY(table_exists(conn, "config_NAV_ORDER"))) {
    // When both documents exist the newer one, "agents", wins.
    if (QV_TRY(conn.scalar_int("SELECT 1 FROM config_NAV_ORDER WHERE SCOPE = 'agents'"))) {
      QV_TRY_VOID(conn.exec("DELETE FROM config_NAV_ORDER WHERE SCOPE = 'nodes'"));
    } else {
      QV_TRY_VOID(conn.exec("UPDATE config_NAV_ORDER SET SCOPE = 'agents' WHERE SCOPE = 'nodes'"));
    }
  }
  return {};
}

db::Result<void> to_1(db::Conn& conn) {
  for (auto [from, to] : kTableRenames) {
    // A rename onto an existing table would fail, so when both names exist both tables stay as
    // they are.
    if (QV_TRY(table_exists(conn, from)) && !QV_TRY(table_exists(conn, to))) {
      QV_TRY_VOID(conn.exec("ALTER TABLE " + db::quote_ident(from) + " RENAME TO " + db::quote_ident(to)));
    }
  }
  for (auto [table, from, to] : kColumnRenames) {
    if (QV_TRY(table_exists(conn, table)) && QV_TRY(has_column(conn, table, from)) &&
        !QV_TRY(has_column(conn, table, to))) {
      QV_TRY_VOID(conn.exec("ALTER TABLE " + db::quote_ident(table) + " RENAME COLUMN " + db::quote_ident(from) +
                            " TO " + db::quote_ident(to)));
    }
  }
  for (auto [table, name_column] : kNameKeyed) QV_TRY_VOID(add_id_key(conn, table, name_column));
  QV_TRY_VOID(rename_entry_points(conn));
  QV_TRY_VOID(rename_port_setting(conn));
  return rewrite_stored_values(conn);
}

db::Result<void> to_2(db::Conn& conn) {
  // The last argument is text that a row must contain to be looked at; "authorization" is also
  // part of "authorization_tool", so it finds rows with either key.
  return strip_json_keys(conn, "config_AGENT_CONFIG", "ID", {"authorization", "authorization_tool"}, "authorization");
}

db::Result<void> to_3(db::Conn& conn) {
  // config_AGENT_USERS may be the table that step 1 renamed from config_NODE_USERS.
  for (auto table : {"config_AGENT_USERS", "config_OAUTH_CLIENTS", "config_OAUTH_GRANTS"}) {
    QV_TRY_VOID(drop_table(conn, table));
  }
  QV_TRY_VOID(strip_json_keys(conn, "config_AGENT_CONFIG", "ID", {"entry_points"}, "entry_points"));
  // This also takes out the "agent_port" that step 1 may have made from "node_port".
  return strip_json_keys(conn, "config_SYSTEM_SETTINGS", "SETTINGS_ID",
                         {"ngrok_path", "ngrok_enabled", "ngrok_domain", "proxy_enabled", "proxy_domain",
                          "public_default", "agent_port", "sign_in_required"},
                         "");
}

db::Result<void> to_4(db::Conn& conn) { return add_task_runs_column(conn, "TRIGGER"); }

db::Result<void> to_5(db::Conn& conn) {
  if (!QV_TRY(table_exists(conn, "config_TASK_CONFIG"))) return {};
  std::map<std::string, Json> agents;
  if (QV_TRY(table_exists(conn, "config_AGENT_CONFIG"))) {
    const auto rows = QV_TRY(id_configs(conn, "SELECT AGENT_NAME, CONFIG FROM config_AGENT_CONFIG"));
    // `row.id` is the query's first column, here AGENT_NAME, because tasks refer to agents by
    // name.
    for (const auto& row : rows) agents[row.id] = json_dict(row.config);  // a later row replaces an earlier one
  }
  constexpr std::string_view kBorrowed[] = {"label",   "tools",    "skills",         "workspace",
                                            "browser", "database", "database_write", "chat_model"};
  const auto tasks = QV_TRY(id_configs(conn, "SELECT ID, CONFIG FROM config_TASK_CONFIG"));
  for (const auto& row : tasks) {
    if (!row.config) continue;  // NULL reads as an empty object, which names no agent
    auto task = json::parse(*row.config, json::kStoredText);
    if (!task || !task->is_object()) continue;
    // "agent" is removed even when it is not text or names no known agent; the task is then saved
    // without it and borrows nothing. A task without the key is not written at all.
    const auto agent = take(*task, "agent");
    if (!agent) continue;
    const Json* source = nullptr;
    if (agent->is_string()) {
      if (auto found = agents.find(agent->get<std::string>()); found != agents.end()) source = &found->second;
    }
    if (source != nullptr) {
      for (auto key : kBorrowed) {
        const Json* value = json::find(*source, key);
        // Presence alone decides, so the task's own value wins even when it is null or empty. With
        // the agent {"label": "A", "tools": ["x"]}, the task {"agent": "a", "tools": []} ends with
        // "tools" [] and "label" "A".
        if (value != nullptr && !task->contains(key)) (*task)[std::string(key)] = *value;
      }
    }
    QV_TRY_VOID(conn.run("UPDATE config_TASK_CONFIG SET CONFIG = ? WHERE ID = ?", dumps(*task), row.id));
  }
  return {};
}

}  // namespace quorvia::migrations
