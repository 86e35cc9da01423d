// Steps 6 to 8: agents' and tasks' workspace and browser settings become authored tools, workspace tools
// then run in containers, and paired machines of other computers are removed.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "backend/common/json.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/store/migration_steps.hpp"
#include "backend/store/migrations.hpp"

namespace quorvia::migrations {
namespace {

// `value` trimmed of white space when it is a text, else "".
std::string trimmed_text(const Json* value) {
  // A missing key and a value of another type both give "", so callers need one emptiness test for
  // absent, wrong and blank settings.
  if (value == nullptr || !value->is_string()) return {};
  return std::string(text::trim(value->get_ref<const std::string&>()));
}

// Lists `name` in the object's "tools" unless it is there; the list keeps only its text elements.
void add_tool_name(Json& config, const std::string& name) {
  // The names are copied out and the whole array is put back, so "tools" is created when it was
  // absent. Existing names keep their order and a new one goes last.
  auto names = tool_names(config);
  if (std::ranges::find(names, name) == names.end()) names.push_back(name);
  config["tools"] = std::move(names);
}

// The table name is quoted into the SQL because a statement parameter can't stand for an
// identifier; the document and the ID are bound.
db::Result<void> write_config(db::Conn& conn, std::string_view table, const std::string& id, const Json& config) {
  return conn.run("UPDATE " + db::quote_ident(table) + " SET CONFIG = ? WHERE ID = ?", dumps(config), id);
}

// A tool row held in memory during step 6. It has to be kept in step with the table, because later
// agents and tasks are decided from this copy and not from a new query.
struct Tool {
  std::optional<std::string> type;
  Json config;
};

}  // namespace

// Gives the text elements of "tools" in their order, duplicates included. A missing "tools" or one
// that isn't an array counts as an empty list.
std::vector<std::string> tool_names(const Json& config) {
  std::vector<std::string> names;
  const Json* tools = json::find(config, "tools");
  if (tools == nullptr || !tools->is_array()) return names;
  for (const auto& element : *tools) {
    if (element.is_string()) names.push_back(element.get<std::string>());
  }
  return names;
}

// Builds an identifier-like tool name that isn't in `taken`. With the suffix "shell", "My
// Project!" becomes "My_Project_" and, once trimmed, "My_Project_shell"; if that is taken,
// "My_Project_shell_2" is tried next. The caller must add the result to its own set of names
// before asking again.
std::string tool_name(std::string_view label, std::string_view suffix, std::string_view fallback,
                      const std::set<std::string>& taken) {
  // Every byte of a non-ASCII character is replaced, and a run of replaced bytes gives one "_", so the
  // result is the same as replacing whole characters.
  std::string slug;
  bool replaced = false;
  for (char c : label) {
    const bool keep = text::is_ascii_alnum(c) || c == '_';
    if (keep)
      slug += c;
    else if (!replaced)
      slug += '_';
    // An underscore from the label itself is kept and ends the run, so "a _b" gives "a__b": one
    // for the space and one of its own.
    replaced = !keep;
  }
  const auto first = slug.find_first_not_of('_');
  // A label of nothing but replaced characters and underscores ends up empty here and takes the
  // fallback below.
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('_') - first + 1);
  // `fallback` must not be empty, since the next line reads the first character of the slug.
  if (slug.empty()) slug = fallback;
  // After the trimming a slug can still start with a digit: "3d" with the fallback "workspace"
  // becomes "workspace_3d", and then "workspace_3d_shell".
  if (!text::is_ascii_alpha(slug.front())) {
    slug = fmt::format("{}_{}", fallback, slug);
  }
  std::string candidate = fmt::format("{}_{}", slug, suffix);
  // Numbering starts at 2 because the name without a number counts as the first.
  for (int n = 2; taken.contains(candidate); ++n) candidate = fmt::format("{}_{}_{}", slug, suffix, n);
  return candidate;
}

db::Result<void> insert_tool(db::Conn& conn, std::string_view name, std::string_view type, const Json& config,
                             std::string_view description) {
  return conn.run(
      "INSERT INTO config_TOOL_CONFIG (ID, TOOL_NAME, TYPE, CONFIG, DESCRIPTION, CREATED_AT, UPDATED_AT) "
      "VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
      db::new_id(), name, type, dumps(config), description);
}

// Turns each "workspace" setting into a listed "Workspace Shell" tool, one tool per workspace
// however many agents and tasks use it. An error at any point returns at once, and migrate_with
// then rolls back all that the step wrote. Without the tool table the settings stay as they are.
db::Result<void> to_6(db::Conn& conn) {
  if (!QV_TRY(table_exists(conn, "config_TOOL_CONFIG"))) return {};
  std::map<std::string, Tool> tools;  // by name, in byte order
  {
    auto stmt = QV_TRY(conn.prepare("SELECT TOOL_NAME, TYPE, CONFIG FROM config_TOOL_CONFIG"));
    while (QV_TRY(stmt.step())) tools[stmt.text_or_empty(0)] = Tool{stmt.text(1), json_dict(stmt.text(2))};
  }
  std::map<std::string, std::string> shells;  // trimmed workspace -> its "Workspace Shell" tool
  // The map runs in name order and try_emplace keeps the first entry, so when several tools serve
  // one workspace the lowest name is the one reused.
  for (const auto& [name, tool] : tools) {
    if (tool.type != "Workspace Shell") continue;
    const Json* shell = json::find(tool.config, "workspace_shell");
    const std::string workspace = shell ? trimmed_text(json::find(*shell, "workspace")) : std::string();
    if (!workspace.empty()) shells.try_emplace(workspace, name);
  }

  for (auto table : kSettingsTables) {
    if (!QV_TRY(table_exists(conn, table))) continue;
    // All rows are read before the first one is rewritten, so no query is open on the table while
    // it is updated.
    const auto rows = QV_TRY(id_configs(conn, "SELECT ID, CONFIG FROM " + db::quote_ident(table)));
    for (const auto& row : rows) {
      Json config = json_dict(row.config);
      const auto removed = take(config, "workspace");
      // Rows without the key are left unwritten. A row whose value is blank or not a text gets no
      // tool, but is still written back at the end of the loop.
      if (!removed) continue;
      if (const std::string workspace = trimmed_text(&*removed); !workspace.empty()) {
        // Lend the workspace to the listed command tools that have none yet.
        for (const auto& name : tool_names(config)) {
          // `tool` points into the map, so the change below also reaches the in-memory copy. A
          // listed name without a tool row is passed over.
          auto tool = tools.find(name);
          if (tool == tools.end() || tool->second.type != "Bash Command") continue;
          auto bash = tool->second.config.find("bash_command");
          if (bash == tool->second.config.end() || !bash->is_object()) continue;
          // The first lender wins: if two agents with workspaces A and B list the same command
          // tool, it gets A, and the second agent finds it filled and leaves it.
          if (!trimmed_text(json::find(*bash, "workspace")).empty()) continue;
          (*bash)["workspace"] = workspace;
          QV_TRY_VOID(conn.run("UPDATE config_TOOL_CONFIG SET CONFIG = ? WHERE TOOL_NAME = ?",
                               dumps(tool->second.config), name));
        }
        auto shell = shells.find(workspace);
        if (shell == shells.end()) {
          // Collected anew for each new shell, so it includes the names of tools that earlier rows
          // made in this step.
          std::set<std::string> taken;
          for (const auto& [name, _] : tools) taken.insert(name);
          const std::string name = tool_name(workspace, "shell", "workspace", taken);
          Json tool_config = Json::object();
          tool_config["input_schema"] = Json::object();
          tool_config["label"] = workspace + " shell";
          tool_config["workspace_shell"] = Json{{"workspace", workspace}};
          QV_TRY_VOID(insert_tool(conn, name, "Workspace Shell", tool_config,
                                  fmt::format("A shell and files in the workspace '{}'.", workspace)));
          // Both maps must learn of the new tool: `tools` so that its name counts as taken,
          // `shells` so that the next row with this workspace reuses it. The config is moved only
          // after insert_tool has written it out.
          tools[name] = Tool{"Workspace Shell", std::move(tool_config)};
          shell = shells.emplace(workspace, name).first;
        }
        add_tool_name(config, shell->second);
      }
      QV_TRY_VOID(write_config(conn, table, row.id, config));
    }
  }
  return {};
}

// Does for "browser" and "browser_devtools" what step 6 does for workspaces: each pair of machine
// and dev tools flag gets one "Browser" tool, an existing one if there is a match, and the
// settings row lists it.
db::Result<void> to_7(db::Conn& conn) {
  if (!QV_TRY(table_exists(conn, "config_TOOL_CONFIG"))) return {};
  std::set<std::string> taken;
  {
    auto stmt = QV_TRY(conn.prepare("SELECT TOOL_NAME FROM config_TOOL_CONFIG"));
    while (QV_TRY(stmt.step())) taken.insert(stmt.text_or_empty(0));
  }
  // The flag is part of the key, so one machine can have two tools, with and without the dev
  // tools.
  std::map<std::pair<std::string, bool>, std::string> browsers;  // (machine, dev tools) -> its "Browser" tool
  {
    // The order matters: try_emplace below keeps the first tool of each pair, so the lowest name
    // is chosen.
    auto stmt =
        QV_TRY(conn.prepare("SELECT TOOL_NAME, CONFIG FROM config_TOOL_CONFIG WHERE TYPE = ? ORDER BY TOOL_NAME"));
    // Parameters count from 1, while the result columns read below count from 0.
    stmt.bind(1, "Browser");
    while (QV_TRY(stmt.step())) {
      const Json config = json_dict(stmt.text(1));
      const Json* found = json::find(config, "browser");
      const Json browser = found ? as_dict(*found) : Json::object();
      const std::string machine = trimmed_text(json::find(browser, "machine"));
      if (machine.empty()) continue;
      browsers.try_emplace({machine, json::is_true(json::find(browser, "devtools"))}, stmt.text_or_empty(0));
    }
  }

  for (auto table : kSettingsTables) {
    if (!QV_TRY(table_exists(conn, table))) continue;
    const auto rows = QV_TRY(id_configs(conn, "SELECT ID, CONFIG FROM " + db::quote_ident(table)));
    for (const auto& row : rows) {
      Json config = json_dict(row.config);
      if (!config.contains("browser") && !config.contains("browser_devtools")) continue;
      const auto browser = take(config, "browser");
      const std::string machine = browser ? trimmed_text(&*browser) : std::string();
      // Taken before the machine is checked, so a dev tools flag without a machine goes away too
      // and leaves no tool behind.
      const auto devtools_value = take(config, "browser_devtools");
      const bool devtools = devtools_value && json::is_true(&*devtools_value);
      if (!machine.empty()) {
        auto tool = browsers.find({machine, devtools});
        if (tool == browsers.end()) {
          // For the machine "Office PC" this gives "Office_PC_browser", or
          // "Office_PC_browser_devtools" with the dev tools.
          const std::string name = tool_name(machine, devtools ? "browser_devtools" : "browser", "browser", taken);
          Json tool_config = Json::object();
          tool_config["input_schema"] = Json::object();
          tool_config["label"] = fmt::format("{} browser{}", machine, devtools ? " + dev tools" : "");
          tool_config["browser"] = Json{{"machine", machine}, {"devtools", devtools}};
          QV_TRY_VOID(insert_tool(
              conn, name, "Browser", as_dict(tool_config),
              fmt::format("The browser '{}'{}", machine, devtools ? ", with the web development tools." : ".")));
          // Unlike step 6, `taken` lives through the whole step, so each new name has to be added
          // by hand.
          taken.insert(name);
          tool = browsers.emplace(std::pair{machine, devtools}, name).first;
        }
        add_tool_name(config, tool->second);
      }
      QV_TRY_VOID(write_config(conn, table, row.id, config));
    }
  }
  return {};
}

// ---- Step 8

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // An MD5 digest has 16 bytes, so the result is 32 hex digits, or "" when the digest can't be
  // computed. It only serves to tell names apart.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Derives the container name from a workspace name, or gives "" when the name is blank, has no
// stored workspace, or belongs to a workspace with a remote machine. "My Project (v2)" becomes
// "my_project_v2_", is trimmed, and ends as "quorvia_workspace_my_project_v2".
std::string workspace_container(const std::map<std::string, Json>& workspaces, const Json& value) {
  const std::string workspace = trimmed_text(&value);
  if (workspace.empty()) return {};
  const auto found = workspaces.find(workspace);
  if (found == workspaces.end()) return {};
  if (const Json* remote = json::find(found->second, "remote_machine"); remote && json::truthy(*remote)) return {};

  // Lower-case, keep [0-9a-z._-] and replace every other character, a run of them by one "_". Only two
  // non-ASCII characters lower-case into ASCII letters: KELVIN SIGN (to k) and I WITH DOT ABOVE (to i and
  // a combining dot, which is then replaced). Every byte of any other non-ASCII character is replaced.
  std::string part;
  bool replaced = false;
  const auto keep = [&](char c) {
    part += c;
    replaced = false;
  };
  const auto replace = [&] {
    if (!replaced) part += '_';
    replaced = true;
  };
  // Each branch advances `i` itself, by the number of bytes it consumed.
  for (std::size_t i = 0; i < workspace.size();) {
    const auto byte = static_cast<unsigned char>(workspace[i]);
    if (byte < 0x80) {
      const char c = text::ascii_lower(static_cast<char>(byte));
      if (text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_')
        keep(c);
      else
        replace();
      ++i;
    } else if (workspace.compare(i, 3, "\xE2\x84\xAA") == 0) {
      keep('k');
      i += 3;
    } else if (workspace.compare(i, 2, "\xC4\xB0") == 0) {
      keep('i');
      // Stands for the combining dot, so this letter followed by "x" gives "i_x".
      replace();
      i += 2;
    } else {
      replace();
      ++i;
    }
  }
  std::string collapsed;
  // A second pass is needed because a kept underscore can stand beside a replaced character: "a
  // _b" is "a__b" so far and becomes "a_b" here.
  for (char c : part) {
    if (!(c == '_' && !collapsed.empty() && collapsed.back() == '_')) collapsed += c;
  }
  constexpr std::string_view kEdge = "-._";
  // When only edge characters are left, the search gives npos, and npos + 1 wraps to 0, so the
  // whole string is erased.
  const auto trim_end = [&](std::string& s) { s.erase(s.find_last_not_of(kEdge) + 1); };
  collapsed.erase(0, std::min(collapsed.find_first_not_of(kEdge), collapsed.size()));
  trim_end(collapsed);
  if (collapsed.size() > 48) collapsed.resize(48);
  // The cut can leave a separator at the end, so it is trimmed again: 47 letters, "_" and more
  // text are cut to 48 characters and end as 47.
  trim_end(collapsed);
  // Names such as "###" leave nothing to build on. The hash of the trimmed name keeps two such
  // workspaces from sharing one container name.
  if (collapsed.empty()) collapsed = "agent_" + md5_hex(workspace).substr(0, 8);
  return "quorvia_workspace_" + collapsed;
}

// Tells whether a host means this computer, going by its text alone: no name is looked up, so a
// host name other than "localhost" gives false. Brackets are taken off first, so "[::1]" is read
// as "::1".
bool loopback(std::string_view host) {
  std::string_view h = text::trim(host);
  const auto bracket = [](char c) { return c == '[' || c == ']'; };
  while (!h.empty() && bracket(h.front())) h.remove_prefix(1);
  while (!h.empty() && bracket(h.back())) h.remove_suffix(1);
  if (text::ascii_lower(h) == "localhost") return true;
  if (h.find('\0') != std::string_view::npos) return false;
  const std::string address(h);
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Resolves the directory by its text and keeps it inside /workspace. "src/app" gives
// "/workspace/src/app"; "../etc" resolves to "/etc", which is outside, and so gives "/workspace",
// as a blank value does.
std::string docker_working_dir(const Json& working_dir) {
  const std::string given = trimmed_text(&working_dir);
  const std::string path = given.starts_with('/') ? given : "/workspace/" + given;
  // These are views into `path`, which must stay unchanged until they are joined.
  std::vector<std::string_view> parts;
  for (std::size_t begin = 0; begin <= path.size();) {
    const std::size_t end = std::min(path.find('/', begin), path.size());
    const std::string_view part = std::string_view(path).substr(begin, end - begin);
    if (part == "..") {
      // At the root there is nothing to go up from, so a further ".." has no effect.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    begin = end + 1;
  }
  std::string resolved;
  for (auto part : parts) resolved += "/" + std::string(part);
  if (resolved.empty()) resolved = "/";
  // The slash in the prefix keeps a sibling such as "/workspace2" from counting as inside.
  if (resolved == "/workspace" || resolved.starts_with("/workspace/")) return resolved;
  return "/workspace";
}

// The order matters: the workspaces are read first, the tools are converted with them, and only
// then is the workspace table dropped, since a container name depends on the workspace's stored
// config.
db::Result<void> to_8(db::Conn& conn) {
  std::map<std::string, Json> workspaces;  // by name exactly as stored
  if (QV_TRY(table_exists(conn, "config_WORKSPACE_CONFIG"))) {
    const auto rows = QV_TRY(id_configs(conn, "SELECT WORKSPACE_NAME, CONFIG FROM config_WORKSPACE_CONFIG"));
    for (const auto& row : rows) workspaces[row.id] = json_dict(row.config);
  }

  if (QV_TRY(table_exists(conn, "config_TOOL_CONFIG"))) {
    struct Row {
      std::string id, type;
      std::optional<std::string> config;
    };
    // Gathered before any update, because the updates change TYPE, the very column this query
    // filters on.
    std::vector<Row> rows;
    {
      auto stmt = QV_TRY(conn.prepare("SELECT ID, TYPE, CONFIG FROM config_TOOL_CONFIG WHERE TYPE IN (?, ?)"));
      stmt.bind_all("Workspace Shell", "Bash Command");
      while (QV_TRY(stmt.step())) rows.push_back(Row{stmt.text_or_empty(0), stmt.text_or_empty(1), stmt.text(2)});
    }
    for (const auto& row : rows) {
      Json config = json_dict(row.config);
      std::string_view type;
      if (row.type == "Workspace Shell") {
        const Json shell = take(config, "workspace_shell").value_or(Json());
        const Json* workspace = json::find(shell, "workspace");
        Json docker = Json::object();
        docker["container"] = workspace_container(workspaces, workspace ? *workspace : Json());
        docker["working_dir"] = "/workspace";
        config["docker_shell"] = std::move(docker);
        type = "Docker Shell";
      } else {
        const Json bash = as_dict(take(config, "bash_command").value_or(Json()));
        Json docker = Json::object();
        // Only these two members carry over unchanged; the workspace and working directory are
        // translated below, and other members are left behind.
        for (const auto& [key, value] : bash.items()) {
          if (key == "command" || key == "timeout") docker[key] = value;
        }
        const Json* workspace = json::find(bash, "workspace");
        const Json* working_dir = json::find(bash, "working_dir");
        docker["container"] = workspace_container(workspaces, workspace ? *workspace : Json());
        docker["working_dir"] = docker_working_dir(working_dir ? *working_dir : Json());
        config["docker_command"] = std::move(docker);
        type = "Docker Command";
      }
      // The tool's name isn't touched, so the "tools" lists of agents and tasks go on finding it.
      // Type and config change in one statement because the config's key must match the type.
      QV_TRY_VOID(
          conn.run("UPDATE config_TOOL_CONFIG SET TYPE = ?, CONFIG = ? WHERE ID = ?", type, dumps(config), row.id));
    }
  }

  QV_TRY_VOID(drop_table(conn, "config_WORKSPACE_CONFIG"));
  if (QV_TRY(table_exists(conn, "config_NAV_ORDER"))) {
    QV_TRY_VOID(conn.exec("DELETE FROM config_NAV_ORDER WHERE SCOPE = 'workspaces'"));
  }

  if (QV_TRY(table_exists(conn, "config_REMOTE_MACHINES"))) {
    struct Machine {
      std::string name, host;
      std::optional<std::string> credential;
    };
    std::vector<Machine> machines;
    {
      auto stmt = QV_TRY(conn.prepare("SELECT MACHINE_NAME, HOST, CREDENTIAL_ID FROM config_REMOTE_MACHINES"));
      while (QV_TRY(stmt.step()))
        machines.push_back(Machine{stmt.text_or_empty(0), stmt.text_or_empty(1), stmt.text(2)});
    }
    const bool credentials = QV_TRY(table_exists(conn, "config_CREDENTIALS"));
    for (const auto& machine : machines) {
      // Machines on a loopback address stay, together with their credentials.
      if (loopback(machine.host)) continue;
      QV_TRY_VOID(conn.run("DELETE FROM config_REMOTE_MACHINES WHERE MACHINE_NAME = ?", machine.name));
      if (credentials) {
        QV_TRY_VOID(conn.run("DELETE FROM config_CREDENTIALS WHERE CREDENTIAL_ID = ?", machine.credential));
      }
    }
  }
  return {};
}

}  // namespace quorvia::migrations
