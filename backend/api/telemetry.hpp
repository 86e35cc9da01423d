#pragma once
#include <memory>

#include "backend/core/telemetry.hpp"

namespace quorvia::db {
class Db;
}

namespace quorvia::api {

// The telemetry sender's configuration: this program's version and the settings read from `db` before
// every batch; the analytics and usage addresses come from the environment.
[[nodiscard]] telemetry::Config telemetry_config(std::shared_ptr<db::Db> db);

}  // namespace quorvia::api
