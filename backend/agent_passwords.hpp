#pragma once
// The passwords of an agent's PostgreSQL connections. The page sends a typed password inside the
// connection; it is kept only in the credential store, and the agent's settings (which go to the cloud)
// hold its id as "password_id".
#include <string>
#include <vector>

#include "backend/db.hpp"
#include "backend/json_fwd.hpp"

namespace quorvia::credentials {
class Store;
}

namespace quorvia::agents {

// Takes "password" out of every connection object of "postgres_databases": a non-empty text is stored
// (as "PostgreSQL: {name}") and its new id written as the connection's "password_id"; an empty text
// removes "password_id"; any other value is only removed. Answers the new ids. On a database failure
// the passwords stored so far are deleted again and the error is answered.
[[nodiscard]] db::Result<std::vector<std::string>> store_passwords(credentials::Store& store, Json& config);

// Keeps a connection's "password_id" (one sent without a new password) only when the previous settings
// hold a connection with that id and the same host, port, database and user, so that a saved password is
// never sent to another server than the one it was typed for. Other ids are removed.
void keep_owned_password_ids(Json& config, const Json* previous);

// The password ids of `before`'s connections that no connection of `after` holds (either may be null).
[[nodiscard]] std::vector<std::string> dropped_passwords(const Json* before, const Json* after);

// Deletes each id; a failure is logged ("postgres_password_delete_failed") and the next id is tried.
void delete_passwords(credentials::Store& store, const std::vector<std::string>& ids);

}  // namespace quorvia::agents
