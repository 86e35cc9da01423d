// Steps 9 to 20: the stored data of retired features goes (MCP tables, authored tools, database
// connections, query tasks, skills, every agent but the built-in one, the menu), the browser tools fold
// back into browser settings, and the built-in agent's settings move into the system settings.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/store/migration_steps.hpp"
#include "backend/store/migrations.hpp"

namespace quorvia::migrations {
namespace {

// Every object text with at least one key holds a double quote, so this needle selects them all.
constexpr std::string_view kAnyKey = "\"";

// Runs `sql` when `table` exists.
db::Result<void> exec_if_table(db::Conn& conn, std::string_view table, std::string_view sql) {
  // A missing table counts as success, so a step can name tables that this database does not have.
  if (!QV_TRY(table_exists(conn, table))) return {};
  return conn.exec(sql);
}

}  // namespace

db::Result<void> to_9(db::Conn& conn) {
  QV_TRY_VOID(drop_table(conn, "config_MCP_CLIENTS"));
  QV_TRY_VOID(drop_table(conn, "config_MCP_CONNECTIONS"));
  // All five keys start with "mcp_", so that one needle reaches every row holding any of them.
  QV_TRY_VOID(strip_json_keys(conn, "config_SYSTEM_SETTINGS", "SETTINGS_ID",
                              {"mcp_port", "mcp_agents", "mcp_public_url", "mcp_ngrok_autostart", "mcp_ngrok_url"},
                              "mcp_"));
  return exec_if_table(conn, "config_CREDENTIALS", "DELETE FROM config_CREDENTIALS WHERE VENDOR = 'mcp_server_key'");
}

db::Result<void> to_10(db::Conn& conn) {
  // The tools are collected first, then the settings that list them are rewritten, and the tool
  // rows are deleted last because they are the only source of the machine names.
  if (!QV_TRY(table_exists(conn, "config_TOOL_CONFIG"))) return {};
  struct Browser {
    std::string machine;
    bool devtools = false;
  };
  std::map<std::string, Browser> browsers;  // by tool name
  {
    auto stmt = QV_TRY(conn.prepare("SELECT TOOL_NAME, CONFIG FROM config_TOOL_CONFIG WHERE TYPE = ?"));
    stmt.bind(1, "Browser");
    while (QV_TRY(stmt.step())) {
      const Json config = json_dict(stmt.text(1));
      const Json* found = json::find(config, "browser");
      const Json browser = found ? as_dict(*found) : Json::object();
      const Json* machine = json::find(browser, "machine");
      // A machine that is missing, not text or blank is kept as "". The tool still gets an entry,
      // so its name is taken out of the tool lists, but it cannot become a candidate below.
      browsers[stmt.text_or_empty(0)] = Browser{
          machine && machine->is_string() ? std::string(text::trim(machine->get_ref<const std::string&>())) : "",
          json::is_true(browser, "devtools")};
    }
  }
  // Each "Browser" row adds an entry, so an empty map also means that the final DELETE would find
  // nothing.
  if (browsers.empty()) return {};

  for (auto table : kSettingsTables) {
    if (!QV_TRY(table_exists(conn, table))) continue;
    const auto rows = QV_TRY(id_configs(conn, "SELECT ID, CONFIG FROM " + db::quote_ident(table)));
    for (const auto& row : rows) {
      Json config = json_dict(row.config);
      const Json* tools = json::find(config, "tools");
      if (tools == nullptr || !tools->is_array()) continue;
      const auto names = tool_names(config);
      // Documents that list no browser tool are not written back, which also keeps any elements of
      // their array that are not text.
      if (std::ranges::none_of(names, [&](const std::string& n) { return browsers.contains(n); })) continue;

      std::vector<std::string> candidates, remaining;
      for (const auto& name : names) {
        auto found = browsers.find(name);
        if (found == browsers.end())
          remaining.push_back(name);
        else if (!found->second.machine.empty())
          candidates.push_back(name);
      }
      // Sorting makes the choice independent of the array's order. With ["Web_B", "calc", "Web_A"]
      // and a machine for both web tools, "tools" becomes ["calc"] and the machine of "Web_A" is
      // used.
      std::ranges::sort(candidates);
      // `remaining` comes from `tool_names`, so elements that are not text leave the array here as
      // well.
      config["tools"] = remaining;

      const auto kind = json::string_at(config, "kind");
      const Json* browser = json::find(config, "browser");
      // A browser setting that is already filled wins. Query and decision tasks lose the tool
      // names but get no browser; step 11 deletes those tasks.
      if (!candidates.empty() && kind != "query" && kind != "decision" &&
          (browser == nullptr || json::is_empty(*browser))) {
        const Browser& chosen = browsers.at(candidates.front());
        config["browser"] = chosen.machine;
        if (chosen.devtools) config["browser_devtools"] = true;
      }
      QV_TRY_VOID(conn.run("UPDATE " + db::quote_ident(table) + " SET CONFIG = ? WHERE ID = ?", dumps(config), row.id));
    }
  }
  return conn.run("DELETE FROM config_TOOL_CONFIG WHERE TYPE = ?", "Browser");
}

db::Result<void> to_11(db::Conn& conn) {
  // config_TOOL_CONFIG can go only now: step 10 reads the "Browser" tools from it.
  for (auto table : {"config_TOOL_CONFIG", "config_TOOL_CATEGORY", "config_DATABASE_CONNECTIONS"}) {
    QV_TRY_VOID(drop_table(conn, table));
  }
  QV_TRY_VOID(exec_if_table(conn, "config_NAV_ORDER", "DELETE FROM config_NAV_ORDER WHERE SCOPE = 'tools'"));

  if (QV_TRY(table_exists(conn, "config_TASK_CONFIG"))) {
    const bool runs = QV_TRY(table_exists(conn, "config_TASK_RUNS"));
    // Query and decision tasks must be deleted before the keys are stripped below, because "kind"
    // is among those keys and nothing else here tells such tasks apart.
    const auto rows = QV_TRY(id_configs(conn, "SELECT ID, CONFIG FROM config_TASK_CONFIG"));
    for (const auto& row : rows) {
      const auto kind = json::string_at(json_dict(row.config), "kind");
      if (kind != "query" && kind != "decision") continue;
      // Foreign keys are off during the steps, so no cascade would remove the runs of a deleted
      // task.
      if (runs) QV_TRY_VOID(conn.run("DELETE FROM config_TASK_RUNS WHERE TASK_ID = ?", row.id));
      QV_TRY_VOID(conn.run("DELETE FROM config_TASK_CONFIG WHERE ID = ?", row.id));
    }
    // These keys have no text in common to search for, hence the needle that matches any non-empty
    // object.
    QV_TRY_VOID(strip_json_keys(
        conn, "config_TASK_CONFIG", "ID",
        {"kind", "questions", "state_text", "inputs", "branches", "sql_source", "sql", "sql_tool", "output_format"},
        kAnyKey));
  }
  for (auto table : kSettingsTables) {
    QV_TRY_VOID(strip_json_keys(conn, table, "ID", {"tools", "database", "database_write"}, kAnyKey));
  }
  return exec_if_table(conn, "config_CREDENTIALS",
                       "DELETE FROM config_CREDENTIALS WHERE VENDOR = 'toolset' OR NAME = 'AI provider: Zuv API key'");
}

db::Result<void> to_12(db::Conn& conn) {
  return strip_json_keys(conn, "config_SYSTEM_SETTINGS", "SETTINGS_ID",
                         {"assistant_enabled", "assistant_model", "assistant_prompted"}, "assistant_");
}

db::Result<void> to_13(db::Conn& conn) {
  // The 'quorvia' row has to survive: step 15 changes its settings and step 19 moves them.
  QV_TRY_VOID(
      exec_if_table(conn, "config_AGENT_CONFIG", "DELETE FROM config_AGENT_CONFIG WHERE AGENT_NAME != 'quorvia'"));
  QV_TRY_VOID(exec_if_table(conn, "config_NAV_ORDER", "DELETE FROM config_NAV_ORDER WHERE SCOPE = 'agents'"));
  return exec_if_table(conn, "config_AGENT_CATEGORY", "DELETE FROM config_AGENT_CATEGORY");
}

db::Result<void> to_14(db::Conn& conn) {
  if (!QV_TRY(table_exists(conn, "config_SYSTEM_SETTINGS"))) return {};
  // json_type raises an error on malformed text, which the json_valid test is there to keep out.
  // json('true') stores a JSON boolean, where a plain 'true' would be stored as a string.
  QV_TRY_VOID(
      conn.exec("UPDATE config_SYSTEM_SETTINGS SET CONFIG = json_set(CONFIG, '$.onboarding_completed', json('true')) "
                "WHERE SETTINGS_ID = 'default' AND json_valid(CONFIG) AND json_type(CONFIG) = 'object'"));
  // SQLite counts a matched row even when its value stays the same, so a flag that was already set
  // ends here too. Zero means that the 'default' row is absent or holds no object.
  if (conn.changes() > 0) return {};
  // A 'default' row that is not an object stays as it is: the insert is ignored for it.
  return conn.exec(
      "INSERT OR IGNORE INTO config_SYSTEM_SETTINGS (SETTINGS_ID, CONFIG) "
      "VALUES ('default', '{\"onboarding_completed\": true}')");
}

db::Result<void> to_15(db::Conn& conn) {
  // json_set adds the key or replaces it, so a stored false becomes true as well. Without a
  // 'quorvia' row nothing changes.
  return exec_if_table(conn, "config_AGENT_CONFIG",
                       "UPDATE config_AGENT_CONFIG SET CONFIG = json_set(CONFIG, '$.browser_devtools', json('true')) "
                       "WHERE AGENT_NAME = 'quorvia' AND json_valid(CONFIG) AND json_type(CONFIG) = 'object'");
}

db::Result<void> to_16(db::Conn& conn) { return add_task_runs_column(conn, "RECORDING"); }

db::Result<void> to_17(db::Conn& conn) {
  return exec_if_table(
      conn, "config_CREDENTIALS",
      "DELETE FROM config_CREDENTIALS WHERE NAME = 'Local MCP server access key' AND VENDOR = 'mcp_local_key'");
}

db::Result<void> to_18(db::Conn& conn) {
  QV_TRY_VOID(drop_table(conn, "config_SKILL_CONFIG"));
  QV_TRY_VOID(drop_table(conn, "config_SKILL_CATEGORY"));
  QV_TRY_VOID(exec_if_table(conn, "config_NAV_ORDER", "DELETE FROM config_NAV_ORDER WHERE SCOPE = 'skills'"));
  QV_TRY_VOID(exec_if_table(conn, "config_MENU_ITEMS", "DELETE FROM config_MENU_ITEMS WHERE MENU_KEY = 'skills'"));
  // With its quotes the needle matches "skills" as a whole JSON string, so a document that only
  // has a key such as "skills_path" is not selected.
  for (auto table : kSettingsTables) QV_TRY_VOID(strip_json_keys(conn, table, "ID", {"skills"}, "\"skills\""));
  return {};
}

// Moves the built-in agent's settings into the 'default' settings document as "agent_upload", then
// drops the agent tables.
db::Result<void> to_19(db::Conn& conn) {
  if (QV_TRY(table_exists(conn, "config_AGENT_CONFIG"))) {
    // A table without DESCRIPTION gets NULL in its place, so the result has two columns either way
    // and the reads below need no second case.
    const bool described = QV_TRY(has_column(conn, "config_AGENT_CONFIG", "DESCRIPTION"));
    // Stays empty when there is no 'quorvia' row, and nothing is then stored. An agent with an
    // empty document and no description still gives {"config": {}, "description": null}.
    std::optional<Json> upload;
    {
      // The SELECT is stepped only once and may still be open, and SQLite refuses to drop a table
      // while a read is running on the connection. The enclosing block ends the statement before
      // the drops below.
      auto stmt = QV_TRY(conn.prepare(std::string("SELECT CONFIG, ") + (described ? "DESCRIPTION" : "NULL") +
                                      " FROM config_AGENT_CONFIG WHERE AGENT_NAME = 'quorvia'"));
      if (QV_TRY(stmt.step())) {
        upload = Json::object();
        (*upload)["config"] = json_dict(stmt.text(0));
        const auto description = stmt.text(1);
        (*upload)["description"] = description ? Json(*description) : Json();
      }
    }
    if (upload) {
      // Bound as text and parsed by json(?) in each statement, so the upload is nested as an
      // object and not as a quoted string.
      const std::string text = dumps(*upload);
      // Steps run before the schema literal, so the settings table may not exist yet.
      QV_TRY_VOID(
          conn.exec("CREATE TABLE IF NOT EXISTS config_SYSTEM_SETTINGS (SETTINGS_ID TEXT NOT NULL PRIMARY KEY, "
                    "CONFIG TEXT NOT NULL, UPDATED_AT TEXT, UPDATED_BY TEXT)"));
      // First of three attempts, for a 'default' row that holds an object: {"a": 1} becomes {"a":
      // 1, "agent_upload": {...}}, with the other settings kept.
      QV_TRY_VOID(
          conn.run("UPDATE config_SYSTEM_SETTINGS SET CONFIG = json_set(CONFIG, '$.agent_upload', json(?)) "
                   "WHERE SETTINGS_ID = 'default' AND json_valid(CONFIG) AND json_type(CONFIG) = 'object'",
                   text));
      // Has to be read before the next statement, which replaces the count.
      bool stored = conn.changes() > 0;
      if (!stored) {
        // Takes the case of no 'default' row. If there is one, OR IGNORE skips the insert without
        // an error and the count is 0, which leads to the last attempt.
        QV_TRY_VOID(
            conn.run("INSERT OR IGNORE INTO config_SYSTEM_SETTINGS (SETTINGS_ID, CONFIG) "
                     "VALUES ('default', json_object('agent_upload', json(?)))",
                     text));
        stored = conn.changes() > 0;
      }
      // Neither took it: the 'default' row holds something that is not an object. The agent table goes
      // next, so rather than lose the agent's settings the row becomes an object holding the upload, as
      // settings writes treat content that is not an object.
      if (!stored) {
        QV_TRY_VOID(
            conn.run("UPDATE config_SYSTEM_SETTINGS SET CONFIG = json_object('agent_upload', json(?)) "
                     "WHERE SETTINGS_ID = 'default'",
                     text));
      }
    }
  }
  // The drops come after the upload is stored, since any error above returns first and leaves the
  // agent table in place. They stand outside the check because dropping an absent table does
  // nothing.
  QV_TRY_VOID(drop_table(conn, "config_AGENT_CONFIG"));
  QV_TRY_VOID(drop_table(conn, "config_AGENT_CATEGORY"));
  return exec_if_table(conn, "config_NAV_ORDER", "DELETE FROM config_NAV_ORDER WHERE SCOPE = 'agents'");
}

db::Result<void> to_20(db::Conn& conn) { return drop_table(conn, "config_MENU_ITEMS"); }

}  // namespace quorvia::migrations
