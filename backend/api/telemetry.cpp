/*
 * Builds the telemetry sender's configuration from the program's version and a settings reader
 * that takes over the database pointer.
 */
#include "backend/api/telemetry.hpp"

#include "backend/core/updates.hpp"
#include "backend/store/db.hpp"

namespace quorvia::api {

telemetry::Config telemetry_config(std::shared_ptr<db::Db> db) {
  telemetry::Config config;
  config.app_version = std::string(updates::current_version());
  config.settings_fn = telemetry::db_settings(std::move(db));
  return config;
}

}  // namespace quorvia::api
