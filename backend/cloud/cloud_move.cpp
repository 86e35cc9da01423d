/*
 * Takes one task row out of the local database, wraps it as a cloud item and deletes the row once
 * the cloud has taken it. Both `plan` and `move_item` start from `collect`, which settles whether
 * there is a row to work on; `plan` stops at the preview, while `move_item` goes on to the write
 * and the delete. Database work runs through `runtime::blocking`, and the store's calls are
 * awaited directly.
 */
#include "backend/cloud/cloud_move.hpp"

#include "backend/cloud/cloud_store.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/try.hpp"

namespace quorvia::cloud_move {
namespace {

constexpr std::string_view kModule = "quorvia::cloud_move";
// The write, the search in `collect` and the undo share this kind. The store tells items apart by
// kind and id, so the three must agree on it.
constexpr std::string_view kKind = "task";

std::string text_member(const Json& row, std::string_view name) {
  const Json* value = json::find(row, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

Json item_of(const Json& row) {
  Json item = Json::object();
  item["kind"] = kKind;
  item["item_id"] = text_member(row, "ID");
  item["name"] = text_member(row, "TASK_NAME");
  item["data"] = row;
  return item;
}

}  // namespace

Json row_of(const std::vector<cloud_data::Value>& values, const std::vector<std::string>& names) {
  Json out = Json::object();
  // Stops at the shorter list, so three values with two names give two members.
  for (std::size_t i = 0; i < values.size() && i < names.size(); ++i) {
    out[names[i]] = cloud_data::to_json(values[i], false);
  }
  return out;
}

db::Result<std::vector<Json>> rows(db::Db& db, std::string_view key) {
  return db.with([&](db::Conn& conn) -> db::Result<std::vector<Json>> {
    auto found = QV_TRY(cloud_data::select(conn, "SELECT * FROM config_TASK_CONFIG WHERE ID = ?", {std::string(key)}));
    std::vector<Json> out;
    for (const auto& values : found.rows) out.push_back(row_of(values, found.names));
    return out;
  });
}

asio::awaitable<MoveResult<Json>> collect(Deps deps, std::string key) {
  // The lambda refers to `deps` and `key` in the coroutine frame, which stays alive while the read
  // is awaited.
  auto read = [&] { return rows(*deps.db, key); };
  auto found = co_await runtime::blocking(read);
  if (!found) co_return std::unexpected(MoveError::from(std::move(found).error()));
  if (!found->empty()) co_return std::move(found->front());
  // Reached only without a local row. `items` never fails, so without a client the loop sees an
  // empty list and the answer is `nothing_to_move`.
  for (const auto& item : co_await deps.store->items(std::string(kKind))) {
    const Json* id = json::find(item, "item_id");
    if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == key) {
      co_return std::unexpected(MoveError::refusal(MoveErrorCode::already_in_cloud));
    }
  }
  co_return std::unexpected(MoveError::refusal(MoveErrorCode::nothing_to_move));
}

Json preview(std::string_view key, const Json& row) {
  const std::string name = text_member(row, "TASK_NAME");
  const Json config = cloud_store::config_of(row, "CONFIG");
  const Json* label = json::find(config, "label");
  Json entry = Json::object();
  entry["kind"] = kKind;
  entry["key"] = key;
  entry["name"] = name;
  // A missing, non-text or empty label gives way to the name: with "label" empty and TASK_NAME
  // "Daily", the preview shows "Daily".
  entry["label"] = label != nullptr && label->is_string() && !label->get_ref<const std::string&>().empty()
                       ? label->get<std::string>()
                       : name;
  entry["already_in_cloud"] = false;
  Json out = Json::object();
  out["items"] = Json::array({std::move(entry)});
  out["notes"] = Json::array();
  return out;
}

asio::awaitable<MoveResult<Json>> plan(Deps deps, std::string key) {
  auto row = co_await collect(deps, key);
  if (!row) co_return std::unexpected(std::move(row).error());
  co_return preview(key, *row);
}

asio::awaitable<MoveResult<Json>> move_item(Deps deps, std::string key) {
  auto row = co_await collect(deps, key);
  if (!row) co_return std::unexpected(std::move(row).error());
  std::vector<Json> items{item_of(*row)};
  // The cloud write comes before the local delete; in the reverse order a failed write would leave
  // the task nowhere.
  auto written = co_await deps.store->put_many(std::move(items));
  if (!written) co_return std::unexpected(MoveError::from(std::move(written).error()));

  auto remove = [&] {
    return deps.db->with([&](db::Conn& conn) { return conn.run("DELETE FROM config_TASK_CONFIG WHERE ID = ?", key); });
  };
  auto removed = co_await runtime::blocking(remove);
  if (!removed) {
    // The task stays local; the copy just written is taken back (conditional on its revision, so a change
    // made meanwhile on another desktop is kept), and a later move writes it again.
    auto undone = co_await deps.store->remove(std::string(kKind), key);
    log::event(log::Level::warn, kModule, "move_to_cloud_undone",
               {{"kind", kKind}, {"cloud_removed", undone.has_value()}});
    // The caller gets the delete's error whether or not the undo worked; the undo's outcome shows
    // only in the log.
    co_return std::unexpected(MoveError::from(std::move(removed).error()));
  }
  log::event(log::Level::info, kModule, "moved_to_cloud", {{"kind", kKind}});
  co_return preview(key, *row);
}

}  // namespace quorvia::cloud_move
