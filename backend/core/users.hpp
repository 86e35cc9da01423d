#pragma once
// The rows of config_USERS: user records, each with a role and the subject id under which its sign-in
// provider knows the person. Row-level operations for the user routes, and the JSON object they answer.
//
// A user object has, in this order: "user_id", "email" (null when absent), "user_role",
// "auth_provider" and "additional_attributes" (each the stored JSON object, or an empty object when the
// column holds anything else), "created_at" and "updated_at" ("YYYY-MM-DDTHH:MM:SS" UTC, or null).
// PROVIDER_SUBJECT is written and searched on but never answered.
//
// Every operation returns SQLite errors unchanged. Roles are stored as given; the routes check them.
// Safe to call from any thread (each call runs inside one `Db::with`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json_fwd.hpp"
#include "backend/store/db.hpp"

namespace quorvia::users {

// Every user, by EMAIL as SQLite sorts it: users without an email first, then byte order.
[[nodiscard]] db::Result<std::vector<Json>> list(db::Db& db);
// The user with that id, or nothing.
[[nodiscard]] db::Result<std::optional<Json>> by_id(db::Db& db, std::string_view user_id);
// The user known by that provider subject, or nothing.
[[nodiscard]] db::Result<std::optional<Json>> by_subject(db::Db& db, std::string_view subject);
// Adds a user under a fresh hyphenated UUID (36 characters) with both times set to now, and answers the
// stored row. A subject that is taken already fails with SQLite's constraint error.
[[nodiscard]] db::Result<std::optional<Json>> create(db::Db& db, std::string_view subject,
                                                     const std::optional<std::string>& email, std::string_view role);
// Replaces email (an absent one clears it) and role and moves UPDATED_AT; the number of rows changed (0 for
// an unknown id).
[[nodiscard]] db::Result<std::int64_t> update(db::Db& db, std::string_view user_id,
                                              const std::optional<std::string>& email, std::string_view role);
// Deletes the user; the number of rows deleted (0 for an unknown id).
[[nodiscard]] db::Result<std::int64_t> remove(db::Db& db, std::string_view user_id);

// The user object of the current row of a query over the module's column list. A NULL USER_ID or
// USER_ROLE (which the schema rules out) is an error.
[[nodiscard]] db::Result<Json> row(const db::Stmt& stmt);
// The JSON object an optional text holds; an empty object for NULL, text that is not JSON, or JSON that
// is not an object.
[[nodiscard]] Json object(const std::optional<std::string>& text);

}  // namespace quorvia::users
