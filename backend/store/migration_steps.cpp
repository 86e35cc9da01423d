// The step table and the small helpers every step file uses. The steps themselves live in
// migration_steps_early.cpp (1 to 5), migration_steps_tools.cpp (6 to 8) and migration_steps_late.cpp
// (9 to 20).
#include "backend/store/migration_steps.hpp"

#include "backend/common/json.hpp"
#include "backend/store/migrations.hpp"

namespace quorvia::migrations {

std::span<const Step> steps() {
  static const Step kSteps[] = {to_1,  to_2,  to_3,  to_4,  to_5,  to_6,  to_7,  to_8,  to_9,  to_10,
                                to_11, to_12, to_13, to_14, to_15, to_16, to_17, to_18, to_19, to_20};
  static_assert(std::size(kSteps) == kVersion);
  return kSteps;
}

db::Result<void> drop_table(db::Conn& conn, std::string_view table) {
  return conn.exec("DROP TABLE IF EXISTS " + db::quote_ident(table));
}

std::optional<Json> take(Json& object, std::string_view key) {
  const Json* found = json::find(object, key);
  if (found == nullptr) return std::nullopt;
  Json value = *found;
  json::remove(object, key);
  return value;
}

Json as_dict(const Json& value) { return value.is_object() ? value : Json::object(); }

}  // namespace quorvia::migrations
