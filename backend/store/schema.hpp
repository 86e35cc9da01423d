#pragma once
// The shape of a fresh quorvia.db at schema version 20, as one batch of SQL. Every statement is
// `CREATE TABLE IF NOT EXISTS` or `CREATE INDEX IF NOT EXISTS`, so running it on any database only adds
// the tables and indexes that are missing and never changes one that exists. A column added here for a
// table that older databases already have needs a migration step as well (see migrations.hpp).
#include <string_view>

namespace quorvia::schema {

// The schema version the literal describes.
inline constexpr int kVersion = 20;

// The literal itself; `Db::open` executes it on every open, after the migrations.
extern const std::string_view kSchema;

}  // namespace quorvia::schema
