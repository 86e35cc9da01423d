#include "backend/api/reset.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "backend/api/desktops.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/account.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/settings.hpp"
#include "backend/recordings/browser_recording.hpp"
#include "backend/recordings/recording.hpp"
#include "backend/store/migrations.hpp"

namespace quorvia::api::reset {
namespace {

constexpr std::string_view kModule = "quorvia::api::reset";
// How long the reset waits for recordings being finished before it deletes them anyway.
constexpr std::chrono::seconds kRecordingsDrainLimit{30};
constexpr std::chrono::milliseconds kBrowserShutdownLimit{1500};

// The install id as stored; nothing when the settings cannot be read or hold no text there.
std::optional<std::string> install_id(db::Db& db) {
  auto stored = settings::stored(db);
  if (!stored || !stored->is_object()) return std::nullopt;
  auto it = stored->find("install_id");
  if (it == stored->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Removes the migration backups with their journals and unfinished copies; the number of backups removed.
std::size_t delete_backups(const std::filesystem::path& database) {
  std::size_t deleted = 0;
  for (const auto& file : migrations::backup_files(database)) {
    std::error_code ec;
    if (std::filesystem::remove(file, ec) && !ec && file.extension() == ".bak") ++deleted;
  }
  return deleted;
}

}  // namespace

asio::awaitable<void> stop_running(std::shared_ptr<State> state) {
  // Task runs: each run's stop notifier is fired and its end awaited for at most 10 s, once task runs exist.
  {
    std::lock_guard lock(state->turns.mutex);
    for (const auto& [id, turn] : state->turns.by_id) turn.abort();
  }
  co_return;
}

namespace {

// Ends the work in progress and the sign-in; a sign-out that fails stops the reset before anything is wiped.
asio::awaitable<std::expected<void, ApiError>> wind_down(std::shared_ptr<State> state) {
  state->approvals.clear();
  co_await stop_running(state);
  state->docker.follows->close_all();

  co_await state->account.cancel_sign_in();
  // This desktop's entry in the person's list of desktops goes while the sign-in that may remove it is
  // still there.
  co_await desktops::forget_this(state);

  // The refresh token is revoked before the record goes; a record that cannot be read or cleared stops the
  // reset before anything is wiped, so that a live refresh token is never left behind unrevoked.
  if (auto signed_out = co_await state->account.sign_out(); !signed_out) {
    co_return std::unexpected(ApiError::from(signed_out.error()));
  }
  co_await state->probes.shutdown_browsers(kBrowserShutdownLimit);
  state->probes.stop_all();
  co_return std::expected<void, ApiError>();
}

// Empties every table but puts this desktop's install id back; answers the number of tables wiped.
asio::awaitable<std::expected<std::size_t, ApiError>> wipe_keeping_id(std::shared_ptr<db::Db> db) {
  auto read_id = [db] { return install_id(*db); };
  const std::optional<std::string> kept_id = co_await runtime::blocking(read_id);

  auto wipe = [db] { return db::wipe(*db); };
  auto wiped = co_await runtime::blocking(wipe);
  if (!wiped) co_return std::unexpected(ApiError::from(wiped.error()));

  if (kept_id) {
    auto put_back = [db, &kept_id] { return settings::set_field(*db, "install_id", Json(*kept_id)); };
    if (auto written = co_await runtime::blocking(put_back); !written) {
      co_return std::unexpected(ApiError::from(written.error()));
    }
  }
  co_return wiped->size();
}

// Deletes every recording; a wrap-up still writing would race the deletion, so those in progress are
// waited for up to the limit (one that outlasts it finds its folder gone). Answers the number deleted.
asio::awaitable<std::size_t> remove_recordings(std::filesystem::path root) {
  if (!co_await recording::drain(kRecordingsDrainLimit)) {
    log::event(log::Level::warn, kModule, "app_reset_recordings_busy", {{"pending", recording::PENDING.value()}});
  }
  auto remove_all = [root = std::move(root)]() -> std::size_t {
    auto removed = recording::delete_all(root);
    if (!removed) log::event(log::Level::warn, kModule, "app_reset_recordings_failed", {{"error", removed.error()}});
    return removed.value_or(0);
  };
  co_return co_await runtime::blocking(remove_all);
}

// Makes sure the emptied database has an install id, then compacts it.
asio::awaitable<std::expected<void, ApiError>> settle(std::shared_ptr<db::Db> db) {
  auto ensure = [db] { return settings::ensure_install_id(*db); };
  if (auto ensured = co_await runtime::blocking(ensure); !ensured) {
    co_return std::unexpected(ApiError::from(ensured.error()));
  }
  auto compact = [db] { return db::compact(*db); };
  if (auto compacted = co_await runtime::blocking(compact); !compacted) {
    co_return std::unexpected(ApiError::from(compacted.error()));
  }
  co_return std::expected<void, ApiError>();
}

}  // namespace

asio::awaitable<std::expected<std::size_t, ApiError>> clear_local(std::shared_ptr<State> state) {
  log::event(log::Level::warn, kModule, "app_reset_starting");
  if (auto wound_down = co_await wind_down(state); !wound_down) co_return std::unexpected(wound_down.error());
  auto tables = co_await wipe_keeping_id(state->db);
  if (!tables) co_return tables;
  const std::size_t recordings = co_await remove_recordings(state->recordings_dir);

  state->cloud_store.forget();
  state->account.forget();
  state->updates.forget();
  state->profiles.forget();
  if (auto settled = co_await settle(state->db); !settled) co_return std::unexpected(settled.error());

  auto remove_backups = [file = state->data_dir / "quorvia.db"] { return delete_backups(file); };
  const std::size_t backups = co_await runtime::blocking(remove_backups);

  // The settings are back to their defaults, so the local MCP server stops.
  co_await state->mcp_local.sync(state);

  log::event(log::Level::warn, kModule, "app_reset_done",
             {{"tables", *tables}, {"recordings", recordings}, {"backups", backups}});
  co_return tables;
}

}  // namespace quorvia::api::reset
