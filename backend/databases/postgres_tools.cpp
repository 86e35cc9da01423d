/*
 * Turns an agent's stored settings into usable PostgreSQL connections and runs the two tools on
 * them. Reading goes through `parse_one`: `connections_of` skips the elements it refuses, while
 * `check` reports the refusal, so a save is strict and a later read is lenient. When settings are
 * saved, `keep_owned_password_ids` has to run before `store_passwords`, since an id created by the
 * latter is unknown to the previous settings and would be stripped. A tool call goes through
 * `call_with`, which picks the connection by name, fetches its password, and connects and runs one
 * statement under a total time limit. Nothing is kept between calls: each one parses the settings
 * again.
 */
#include "backend/databases/postgres_tools.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/core/credentials.hpp"
#include "backend/databases/postgres.hpp"

namespace quorvia::postgres_tools {
namespace {

constexpr std::string_view kModule = "quorvia::postgres_tools";
// `connections_of` spells this key out as a literal, so a new key has to be changed there too.
constexpr std::string_view kSetting = "postgres_databases";
// The message in `parse_one` says 30 in words of its own; keep the two equal.
constexpr std::size_t kNameMax = 30;
constexpr std::size_t kDescriptionMax = 1000;

// The trimmed text under `key`; empty when it is missing or not text.
std::string trimmed_at(const Json& entry, std::string_view key) {
  // A value of the wrong type reads the same as a missing one, so callers see one "empty" case and
  // decide themselves whether that is an error or a default.
  const Json* value = json::find(entry, key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(text::trim(value->get_ref<const std::string&>()));
}

// A required one-word text: not empty, at most `max` characters, no white space at all.
std::expected<std::string, std::string> word(const Json& entry, std::string_view key, std::string_view label,
                                             std::uint64_t number, std::size_t max) {
  // The outer white space is already gone here, so the last test finds white space inside the
  // word: " db1 " passes as "db1", "db 1" is refused. The length is counted in characters, not
  // bytes.
  std::string value = trimmed_at(entry, key);
  if (value.empty() || text::char_count(value) > max || text::has_white_space(value)) {
    return std::unexpected(
        fmt::format("Connection {}: give its {} (no spaces, at most {} characters).", number, label, max));
  }
  return value;
}

// Gives a pointer into `config` itself, so that callers can edit the connections in place; null
// when there is no list to edit. The `contains` test comes first because the non-const operator[]
// would otherwise add a null member to the settings.
Json* connection_list(Json& config) {
  if (!config.is_object() || !config.contains(kSetting)) return nullptr;
  Json& list = config[std::string(kSetting)];
  return list.is_array() ? &list : nullptr;
}

// Every non-empty "password_id" of a configuration's connection objects, each once, in order.
std::vector<std::string> ids_of(const Json* config) {
  // Works on the raw elements instead of `connections_of`, so an id in an element that `parse_one`
  // refuses still counts as held. Otherwise `dropped_passwords` would report a password as dropped
  // while the new settings still name it.
  std::vector<std::string> ids;
  if (config == nullptr) return ids;
  const Json* list = json::find(*config, kSetting);
  if (list == nullptr || !list->is_array()) return ids;
  for (const auto& entry : *list) {
    std::string id = trimmed_at(entry, "password_id");
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

std::string joined_names(const std::vector<Connection>& connections) {
  std::string out;
  for (const auto& c : connections) out += (out.empty() ? "" : ", ") + c.name;
  return out;
}

// One line for each connection, for the tool descriptions: name "sales" without changes, database
// "shop" on host "db1" and description "Orders" give "- sales (read only): database shop on db1 —
// Orders". It tells the model which connections accept writes before it tries one.
std::string section(const std::vector<Connection>& connections) {
  std::string lines;
  for (const auto& c : connections) {
    if (!lines.empty()) lines += "\n";
    lines += fmt::format("- {} ({}): database {} on {}", c.name, c.changes ? "read and write" : "read only", c.database,
                         c.host);
    if (!c.description.empty()) lines += " \u2014 " + c.description;
  }
  return "The person's PostgreSQL databases:\n" + lines;
}

// The last member marks the output as an error; the successful answer at the end of `call_with`
// passes false there.
tools::ToolOutput refusal(std::string text) { return tools::ToolOutput{std::move(text), {}, true}; }

}  // namespace

// Counting bytes is enough for the length, because a name with any byte outside ASCII fails the
// character tests anyway. The empty test must stay ahead of `front()`, which is undefined on an
// empty view.
bool valid_name(std::string_view name) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (name.empty() || name.size() > kNameMax || !lower(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return lower(c) || (c >= '0' && c <= '9') || c == '_'; });
}

// The order of the steps decides which message the person sees when several fields are wrong:
// name, description, port, TLS, changes, then host, database and user. Optional fields that are
// absent or null keep the defaults of `Connection`: port 5432, `verify`, no changes.
std::expected<Connection, std::string> parse_one(const Json& entry, std::uint64_t number) {
  if (!entry.is_object()) return std::unexpected(fmt::format("Connection {} could not be read.", number));
  Connection c;

  c.name = trimmed_at(entry, "name");
  if (!valid_name(c.name)) {
    return std::unexpected(fmt::format(
        "Connection {}: its name is a lowercase letter, then lowercase letters, digits or _, at most 30.", number));
  }

  c.description = trimmed_at(entry, "description");
  if (text::char_count(c.description) > kDescriptionMax) {
    return std::unexpected(
        fmt::format("Connection {}: say what it holds in at most {} characters.", number, kDescriptionMax));
  }

  // A port sent as text ("5432") or as a fraction (5432.0) is refused, since neither is an integer
  // in JSON. The range is tested on the wide value, before the cast to 16 bits: 65536 would
  // otherwise wrap to 0.
  if (const Json* port = json::find(entry, "port"); port != nullptr && !port->is_null()) {
    const bool in_range =
        (port->is_number_unsigned() && port->get<std::uint64_t>() >= 1 && port->get<std::uint64_t>() <= 65535) ||
        (port->is_number_integer() && port->get<std::int64_t>() >= 1 && port->get<std::int64_t>() <= 65535);
    if (!in_range) return std::unexpected(fmt::format("Connection {}: its port is a number from 1 to 65535.", number));
    c.port = static_cast<std::uint16_t>(port->get<std::int64_t>());
  }

  // An absent value, and also one that is not text, ends up as `verify`, the strictest mode. An
  // unknown word is refused instead of falling back, so a misspelt "disabel" does not silently
  // choose a mode.
  const std::string ssl = trimmed_at(entry, "ssl");
  if (ssl.empty() || ssl == "verify")
    c.ssl = Ssl::verify;
  else if (ssl == "require")
    c.ssl = Ssl::require;
  else if (ssl == "disable")
    c.ssl = Ssl::disable;
  else
    return std::unexpected(fmt::format("Connection {}: its TLS is verify, require or disable.", number));

  // Without this member the connection stays read only; writing takes an explicit true. Text such
  // as "true" is refused, not converted.
  if (const Json* changes = json::find(entry, "changes"); changes != nullptr && !changes->is_null()) {
    if (!changes->is_boolean())
      return std::unexpected(fmt::format("Connection {}: 'changes' is true or false.", number));
    c.changes = changes->get<bool>();
  }

  c.host = QV_TRY(word(entry, "host", "server's host", number, 255));
  c.database = QV_TRY(word(entry, "database", "database's name", number, 63));
  c.user = QV_TRY(word(entry, "user", "user name", number, 63));

  c.password_id = trimmed_at(entry, "password_id");
  return c;
}

std::vector<Connection> connections_of(const Json& config) {
  std::vector<Connection> out;
  const Json* list = json::find(config, "postgres_databases");
  if (list == nullptr || !list->is_array()) return out;
  std::uint64_t number = 0;
  for (const Json& entry : *list) {
    // The number advances for refused elements too, though the message it would appear in is
    // discarded here.
    if (auto connection = parse_one(entry, ++number)) out.push_back(std::move(*connection));
  }
  return out;
}

std::vector<usage::ToolKey> usage_grants(const Json& config) {
  std::vector<usage::ToolKey> out;
  for (const auto& connection : connections_of(config)) {
    out.push_back({"postgres:" + connection.name, usage::pack_label("postgres")});
  }
  return out;
}

std::vector<std::string> password_ids(const std::vector<Connection>& connections) {
  std::vector<std::string> out;
  for (const auto& c : connections) {
    if (!c.password_id.empty()) out.push_back(c.password_id);
  }
  return out;
}

// Stops at the first broken rule. Absent or null settings pass, as there is nothing to check;
// `current` serves only to tell which password ids the agent already has.
std::expected<void, std::string> check(const Json* value, const Json& current) {
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_array() || value->size() > kMaxConnections) {
    return std::unexpected(fmt::format("'{}' is a list of at most {} connections.", kSetting, kMaxConnections));
  }
  // Ids come from the stored settings, not from the value being saved, so a request cannot vouch
  // for an id of its own.
  const auto allowed = password_ids(connections_of(current));
  std::vector<std::string> names;
  std::uint64_t number = 0;
  for (const Json& entry : *value) {
    ++number;
    Connection c = QV_TRY(parse_one(entry, number));
    if (std::find(names.begin(), names.end(), c.name) != names.end()) {
      return std::unexpected(fmt::format("Connection {}: the name '{}' is there twice.", number, c.name));
    }
    names.push_back(c.name);
    // The typed password is not part of `Connection`, so `parse_one` does not look at it and its
    // type is tested here. Null counts as no password typed.
    if (const Json* password = json::find(entry, "password");
        password != nullptr && !password->is_string() && !password->is_null()) {
      return std::unexpected(fmt::format("Connection {}: its password is text.", number));
    }
    // This asks only whether the agent already holds the id. Whether it goes with the same host,
    // port, database and user is decided by `keep_owned_password_ids`.
    if (!c.password_id.empty() && std::find(allowed.begin(), allowed.end(), c.password_id) == allowed.end()) {
      return std::unexpected(fmt::format("Connection {}: that saved password is not this connection's.", number));
    }
  }
  return {};
}

// Edits `config` in place, one connection after another. After an error it may already carry ids
// of credentials that were deleted again, so that copy of the settings must not be saved.
db::Result<std::vector<std::string>> store_passwords(credentials::Store& store, Json& config) {
  std::vector<std::string> stored;
  Json* list = connection_list(config);
  if (list == nullptr) return stored;
  for (auto& entry : *list) {
    if (!entry.is_object() || !entry.contains("password")) continue;
    // A copy, because the next line removes the member and a reference into `entry` would dangle.
    // `secret` below refers to this copy.
    const Json password = entry["password"];
    json::remove(entry, "password");
    if (!password.is_string()) continue;
    const auto& secret = password.get_ref<const std::string&>();
    // Empty text is how the person clears a saved password, whereas null or a missing member
    // leaves the existing id alone.
    if (secret.empty()) {
      json::remove(entry, "password_id");
      continue;
    }
    const Json* name = json::find(entry, "name");
    const std::string shown = name != nullptr && name->is_string() ? name->get<std::string>() : std::string();
    auto created =
        store.create(fmt::format("PostgreSQL: {}", shown), "postgres", secret, "A PostgreSQL connection's password.");
    if (!created) {
      // Nothing will reference the passwords stored so far.
      delete_passwords(store, stored);
      return std::unexpected(std::move(created).error());
    }
    entry["password_id"] = created->id;
    stored.push_back(created->id);
  }
  return stored;
}

// Compares each connection with the parsed previous ones by id and target; the name is not
// compared, so renaming a connection keeps its password, while changing port 5432 to 5433 loses
// it. With `previous` null nothing matches, and ids sent without a typed password are removed.
void keep_owned_password_ids(Json& config, const Json* previous) {
  Json* list = connection_list(config);
  if (list == nullptr) return;
  std::vector<Connection> before;
  if (previous != nullptr) before = connections_of(*previous);
  for (std::size_t i = 0; i < list->size(); ++i) {
    Json& entry = (*list)[i];
    // Typed text includes the empty text: the entry is left as it is, and `store_passwords` then
    // either replaces the id or removes it.
    if (!entry.is_object()) continue;
    // A typed password replaces whatever id the connection had.
    if (const Json* typed = json::find(entry, "password"); typed != nullptr && typed->is_string()) continue;
    const std::string id = trimmed_at(entry, "password_id");
    if (id.empty()) continue;
    // An element that cannot be parsed has no known target to compare, so it counts as not owned
    // and loses its id.
    auto now = parse_one(entry, i + 1);
    const bool owned = now && std::any_of(before.begin(), before.end(), [&](const Connection& c) {
                         return c.password_id == id && c.host == now->host && c.port == now->port &&
                                c.database == now->database && c.user == now->user;
                       });
    if (!owned) json::remove(entry, "password_id");
  }
}

std::vector<std::string> dropped_passwords(const Json* before, const Json* after) {
  const auto kept = ids_of(after);
  std::vector<std::string> dropped;
  for (auto& id : ids_of(before)) {
    if (std::find(kept.begin(), kept.end(), id) == kept.end()) dropped.push_back(std::move(id));
  }
  return dropped;
}

void delete_passwords(credentials::Store& store, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (auto removed = store.remove(id); !removed) {
      log::event(log::Level::warn, kModule, "postgres_password_delete_failed",
                 {{"id", id}, {"error", removed.error().text()}});
    }
  }
}

// The result has two layers: an error is a sentence for the person, and a success holding nothing
// means the connection has no password, so the connect goes ahead without one.
std::expected<std::optional<std::string>, std::string> password_of(credentials::Store* store,
                                                                   const Connection& connection) {
  if (connection.password_id.empty()) return std::optional<std::string>();
  if (store == nullptr) return std::unexpected("Its password can only be read in Quorvia Desktop.");
  auto secret = store->secret(connection.password_id);
  if (!secret) {
    return std::unexpected(
        fmt::format("The password for '{}' could not be read: {}", connection.name, secret.error().detail));
  }
  // The store answered but has no such credential. The settings travel between computers while the
  // secret does not, so the remedy is to type it again.
  if (!*secret) {
    return std::unexpected(
        fmt::format("The password for '{}' is not on this computer: enter it again in the agent's settings, on Tools.",
                    connection.name));
  }
  return std::optional<std::string>(std::move((*secret)->value));
}

std::vector<tools::ToolDef> tools_for(const Json& config) {
  const auto connections = connections_of(config);
  if (connections.empty()) return {};
  const std::string listed = section(connections);

  // The names become the allowed values of "database" in both schemas, and `call_with` looks a
  // connection up by the same names.
  std::vector<std::string> names;
  for (const auto& c : connections) names.push_back(c.name);
  const Json database = tools::enum_property(names, "Which connection, by its name.");
  Json sql = Json::object();
  sql["type"] = "string";
  sql["description"] = "One SQL statement, values written in it (no $1 parameters).";

  Json schema_input = Json::object();
  schema_input["type"] = "object";
  schema_input["properties"] = Json::object();
  schema_input["properties"]["database"] = database;
  schema_input["required"] = Json::array({"database"});

  Json query_input = Json::object();
  query_input["type"] = "object";
  query_input["properties"] = Json::object();
  query_input["properties"]["database"] = database;
  query_input["properties"]["sql"] = sql;
  query_input["required"] = Json::array({"database", "sql"});

  std::vector<tools::ToolDef> out;
  out.push_back({"postgres_schema", "postgres",
                 "List the tables of one of the person's PostgreSQL databases, with each table's columns and "
                 "types. Start here before writing a query.\n\n" +
                     listed,
                 std::move(schema_input)});
  // The limits are filled in from the constants: 200 rows, and 30,000 ms / 1000 = 30 seconds. The
  // time is the default of `CallLimits`, not the limits a particular call may be given.
  out.push_back({"postgres_query", "postgres",
                 fmt::format("Run one SQL statement on one of the person's PostgreSQL databases and get its rows "
                             "(at most {}, every value as text) or how many rows it changed. A read-only connection "
                             "runs it in a read-only transaction, so only reads work there; change data only where "
                             "the person allows changes and asked for it. One statement per call, at most {} "
                             "seconds.\n\n{}",
                             kMaxRows, CallLimits{}.statement.count() / 1000, listed),
                 std::move(query_input)});
  return out;
}

// Holds under the same condition on which `tools_for` offers the tools: at least one connection
// that can be read.
bool find(const Json& config, std::string_view name) {
  return (name == "postgres_query" || name == "postgres_schema") && !connections_of(config).empty();
}

// Folds the flat rows, one per column, into one object per table. A row is read by position, in
// the order `kSchemaQuery` selects: schema, table, column, type, nullable. Changing that SELECT
// list means changing the indexes here.
Json tables_of(const Json& result) {
  Json tables = Json::array();
  bool full = false;
  const auto text_of = [](const Json& row, std::size_t i) -> std::string {
    return row.is_array() && i < row.size() && row[i].is_string() ? row[i].get<std::string>() : std::string();
  };
  if (const Json* rows = json::find(result, "rows"); rows != nullptr && rows->is_array()) {
    for (const Json& row : *rows) {
      const std::string key = fmt::format("{}.{}", text_of(row, 0), text_of(row, 1));
      Json column = Json::object();
      column["name"] = text_of(row, 2);
      column["type"] = text_of(row, 3);
      column["nullable"] = text_of(row, 4) == "YES";
      // Only the last table is compared, which works because the query orders by schema and table.
      // Rows for a.id, a.name and b.id give table a with two columns and then b with one; unsorted
      // rows would list a table twice.
      if (!tables.empty() && tables.back()["table"] == key) {
        tables.back()["columns"].push_back(std::move(column));
        continue;
      }
      // Tested only when a new table begins, so the last table admitted still receives its
      // remaining columns.
      if (tables.size() >= kMaxTables) {
        full = true;
        break;
      }
      Json table = Json::object();
      table["table"] = key;
      table["columns"] = Json::array({std::move(column)});
      tables.push_back(std::move(table));
    }
  }
  const Json* truncated = json::find(result, "truncated");
  Json out = Json::object();
  out["tables"] = std::move(tables);
  // Read from `out`, since `tables` has been moved from. `truncated` matters because `run_sql`
  // limits rows, and a row is a column here: 20 tables of 10 columns already fill 200 rows, and
  // the last table listed may then lack some of its columns.
  out["more"] = full || out["tables"].size() >= kMaxTables || (truncated != nullptr && *truncated == true);
  return out;
}

namespace {

// The parameters are taken by value because an awaitable starts only when it is awaited, and
// references could be dead by then. The `Client` lives in this coroutine, so the connection closes
// when it ends, also when the time limit stops it.
asio::awaitable<std::expected<Json, std::string>> connect_and_run(Connection connection,
                                                                  std::optional<std::string> password,
                                                                  CallLimits limits, std::string sql, bool read_only) {
  auto client = co_await postgres::connect(std::move(connection), std::move(password), limits);
  if (!client) co_return std::unexpected(std::move(client).error());
  co_return co_await postgres::run_sql(*client, std::move(sql), read_only);
}

}  // namespace

asio::awaitable<tools::ToolOutput> call_with(credentials::Store* store, Json config, std::string name, Json arguments,
                                             CallLimits limits) {
  const auto connections = connections_of(config);
  const std::string wanted = json::string_at(arguments, "database").value_or("");
  // An absent "database" becomes empty text, which no valid name equals, so it ends in the same
  // refusal as an unknown name. `chosen` points into `connections`, which must therefore outlive
  // it.
  const auto chosen =
      std::find_if(connections.begin(), connections.end(), [&](const Connection& c) { return c.name == wanted; });
  if (chosen == connections.end()) {
    co_return refusal(fmt::format("Say which database: one of {}.", joined_names(connections)));
  }

  const bool schema = name == "postgres_schema";
  std::string sql;
  if (schema) {
    sql = kSchemaQuery;
  } else {
    sql = std::string(text::trim(json::string_at(arguments, "sql").value_or("")));
    if (sql.empty()) co_return refusal("Give the SQL statement to run.");
  }
  if (text::char_count(sql) > kMaxStatementChars) {
    co_return refusal(fmt::format("The statement is longer than {} characters.", kMaxStatementChars));
  }

  auto password = password_of(store, *chosen);
  if (!password) co_return refusal(std::move(password).error());

  // The schema listing runs read only even on a connection that allows changes; for a query the
  // connection's own setting decides, never the arguments of the call.
  const bool read_only = schema || !chosen->changes;
  auto run = connect_and_run(*chosen, std::move(*password), limits, std::move(sql), read_only);
  // Covers connecting and running together; by default 45,000 ms, the sum of the connect limit
  // (10,000) and the answer limit (35,000). The result is nested: `done` is empty when time ran
  // out, `*done` holds an error sentence when the connect or the statement failed, and `**done` is
  // the JSON answer.
  auto done = co_await runtime::with_timeout(std::move(run), limits.total);
  if (!done) {
    co_return refusal(fmt::format("PostgreSQL: the call took longer than {} seconds and was stopped.",
                                  std::chrono::duration_cast<std::chrono::seconds>(limits.total).count()));
  }
  if (!*done) co_return refusal(std::move(*done).error());
  const Json answer = schema ? tables_of(**done) : std::move(**done);
  co_return tools::ToolOutput{tools::truncate(json::dump(answer)), {}, false};
}

}  // namespace quorvia::postgres_tools
