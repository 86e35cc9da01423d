#pragma once
// Moving a task made on this computer into the cloud: the row of `config_TASK_CONFIG` is written to the
// cloud as an item of kind "task", then deleted locally. One task at a time, one way. The task's runs stay
// where they are: they keep the task's id, and the outbox mirrors them like any other run.
//
// A move that fails leaves the task local: when the cloud could not take it nothing changed, and when the
// local delete fails after the cloud write the cloud item is taken back (unless it changed meanwhile), so a
// task is not left both in the cloud and here. A later move of the same task tries again.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/cloud/cloud_data.hpp"
#include "backend/cloud/cloud_error.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/store/db.hpp"

namespace quorvia::cloud_store {
class CloudStore;
}

namespace quorvia::cloud_move {

inline constexpr std::string_view kAlreadyText = "It is already in the cloud.";
inline constexpr std::string_view kNothingText = "There is nothing by that name to move.";

// Why a move did not happen: the task is already in the cloud (`kAlreadyText`) or there is no such task
// (`kNothingText`), or the cloud or the local database failed, with that module's error as it is.
enum class MoveErrorCode { already_in_cloud, nothing_to_move, cloud, storage };
struct MoveError {
  MoveErrorCode code = MoveErrorCode::nothing_to_move;
  std::variant<std::monostate, CloudError, db::DbError> cause;  // for `cloud` and `storage`

  [[nodiscard]] static MoveError refusal(MoveErrorCode code) { return MoveError{code, std::monostate{}}; }
  [[nodiscard]] static MoveError from(CloudError error) { return MoveError{MoveErrorCode::cloud, std::move(error)}; }
  [[nodiscard]] static MoveError from(db::DbError error) { return MoveError{MoveErrorCode::storage, std::move(error)}; }
};

template <typename T>
using MoveResult = std::expected<T, MoveError>;

// What a move works with; the move holds both until it ends.
struct Deps {
  std::shared_ptr<db::Db> db;
  std::shared_ptr<cloud_store::CloudStore> store;
};

// The task rows with this ID, each column by name in table order (see `row_of`).
[[nodiscard]] db::Result<std::vector<Json>> rows(db::Db& db, std::string_view key);
// One result row as an object: NULL null, numbers as they are (a non-finite real null), text as text,
// a blob as its bytes read as UTF-8 with replacement. CONFIG stays the text the table holds.
[[nodiscard]] Json row_of(const std::vector<cloud_data::Value>& values, const std::vector<std::string>& names);

// The local task row; refused "It is already in the cloud." when there is none and the cloud's task list
// holds the id, else "There is nothing by that name to move.".
[[nodiscard]] asio::awaitable<MoveResult<Json>> collect(Deps deps, std::string key);
// {"items": [{"kind", "key", "name", "label", "already_in_cloud"}], "notes": []}.
[[nodiscard]] Json preview(std::string_view key, const Json& row);
// `collect`, then `preview`.
[[nodiscard]] asio::awaitable<MoveResult<Json>> plan(Deps deps, std::string key);
// Moves the task; answers the preview of what moved.
[[nodiscard]] asio::awaitable<MoveResult<Json>> move_item(Deps deps, std::string key);

}  // namespace quorvia::cloud_move
