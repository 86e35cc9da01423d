#pragma once
// The person's own PostgreSQL databases that an agent may use: the connections of an agent's setting
// "postgres_databases", their saved passwords, and the two tools "postgres_schema" and "postgres_query".
//
// A typed password never stays in the setting (which goes to the cloud): it is moved into the encrypted
// credential store and the connection keeps the credential's id as "password_id".
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/core/usage.hpp"
#include "backend/databases/postgres.hpp"
#include "backend/store/db.hpp"
#include "backend/tools/tools.hpp"

namespace quorvia::credentials {
class Store;
}

namespace quorvia::postgres_tools {

using postgres::CallLimits;
using postgres::Connection;
using postgres::Ssl;

inline constexpr std::size_t kMaxConnections = 10;
inline constexpr std::size_t kMaxRows = 200;
inline constexpr std::size_t kMaxRowBytes = 48'000;
inline constexpr std::size_t kMaxValueChars = 2000;
inline constexpr std::size_t kMaxStatementChars = 100'000;
inline constexpr std::size_t kMaxTables = 200;

// The statement of "postgres_schema": every column of the user schemas, a table's rows together.
inline constexpr std::string_view kSchemaQuery =
    "SELECT c.table_schema, c.table_name, c.column_name, c.data_type, c.is_nullable FROM "
    "information_schema.columns c WHERE c.table_schema NOT IN ('pg_catalog', 'information_schema') AND "
    "c.table_schema NOT LIKE 'pg_toast%' ORDER BY c.table_schema, c.table_name, c.ordinal_position";

// A connection name: 1 to 30 characters, a lowercase ASCII letter first, then lowercase ASCII letters,
// ASCII digits or "_".
[[nodiscard]] bool valid_name(std::string_view name);

// Reads one element of the setting; `number` is its position from 1 and appears only in the message. The
// message is the first rule the element breaks, as the person sees it.
[[nodiscard]] std::expected<Connection, std::string> parse_one(const Json& entry, std::uint64_t number);

// The connections of an agent's configuration, in order: the elements of "postgres_databases" that
// parse_one reads; the others are left out. A missing or non-array member gives none. Never fails.
[[nodiscard]] std::vector<Connection> connections_of(const Json& config);

// The usage grants of the configuration's connections (for `usage::Usage::add_grants`): "postgres:{name}"
// for each, labelled "PostgreSQL", in order.
[[nodiscard]] std::vector<usage::ToolKey> usage_grants(const Json& config);

// The password ids that `connections` hold, empty ones left out, in order.
[[nodiscard]] std::vector<std::string> password_ids(const std::vector<Connection>& connections);

// The save-time check of "postgres_databases" (`value` null when the key is absent) against the agent's
// configuration as stored: the first rule broken, as the person reads it.
[[nodiscard]] std::expected<void, std::string> check(const Json* value, const Json& current);

// Takes "password" out of every connection object of "postgres_databases": a non-empty text is stored
// (as "PostgreSQL: {name}") and its new id written as the connection's "password_id"; an empty text
// removes "password_id"; any other value is only removed. Answers the new ids. On a store failure the
// passwords stored so far are deleted again and the error is answered.
[[nodiscard]] db::Result<std::vector<std::string>> store_passwords(credentials::Store& store, Json& config);

// Keeps a connection's "password_id" (one sent without a new password) only when the previous settings
// hold a connection with that id and the same host, port, database and user, so that a saved password is
// never sent to another server than the one it was typed for. Other ids are removed.
void keep_owned_password_ids(Json& config, const Json* previous);

// The password ids of `before`'s connections that no connection of `after` holds (either may be null),
// in `before`'s order.
[[nodiscard]] std::vector<std::string> dropped_passwords(const Json* before, const Json* after);

// Deletes each id; a failure is logged ("postgres_password_delete_failed") and the next id is tried.
void delete_passwords(credentials::Store& store, const std::vector<std::string>& ids);

// The saved password of a connection: nothing when it has no `password_id`; a sentence when there is no
// store, no such credential on this computer, or it cannot be read.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> password_of(credentials::Store* store,
                                                                                 const Connection& connection);

// "postgres_schema" and "postgres_query" with the agent's connections in their descriptions; none when
// the agent has no connection.
[[nodiscard]] std::vector<tools::ToolDef> tools_for(const Json& config);

// Whether `name` is one of this family's tools for an agent with these settings.
[[nodiscard]] bool find(const Json& config, std::string_view name);

// The listing of "postgres_schema" made from the rows of `kSchemaQuery`:
// {"tables": [{"table": "schema.table", "columns": [{"name", "type", "nullable"}]}], "more"}.
[[nodiscard]] Json tables_of(const Json& result);

// One call of either tool: the result as compact JSON text, or the sentence saying why not (an error).
// `store` is null where no credential store is at hand.
asio::awaitable<tools::ToolOutput> call_with(credentials::Store* store, Json config, std::string name, Json arguments,
                                             CallLimits limits = {});

}  // namespace quorvia::postgres_tools
