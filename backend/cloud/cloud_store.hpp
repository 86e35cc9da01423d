#pragma once
// The desktop's one view of the person's cloud items (agents, tasks, skills, the read-only profile): a
// cache of the whole item list that stays fresh for 15 s, conditional writes against each item's revision
// that keep the cache in step, a settings flag remembering whether this desktop has ever seen cloud items,
// a cache of pictures as data URLs, and the listener told about changes made elsewhere and
// about this computer's task runs as they start, end and move on.
//
// It holds no HTTP code: the wire operations are those of `cloud_configs::CloudClient`, set once the
// backend is open. Until then (and in a process without clients) reads answer empty lists and writes fail
// with the `signed_out` error "Quorvia Cloud is not available here.".
//
// One store per process, in `State`. Every member may be called from any thread at once; no lock is held
// while the cloud is asked. The asynchronous members use the store after they suspend: keep it alive
// until they finish (the state does).
//
//   auto agents = co_await state->cloud_store.items("agent");                 // never fails
//   auto saved = co_await state->cloud_store.update_row(item, {{"NAME", "Ada"}}, std::nullopt);
//   if (!saved) co_return std::unexpected(saved.error());                        // the conflict, signed out ...
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/cloud/cloud_configs.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia::db {
class Db;
}

namespace quorvia::cloud_store {

using cloud_configs::CloudResult;

inline constexpr std::string_view kNoClientText = "Quorvia Cloud is not available here.";
using cloud_configs::kWrongFileText;
inline constexpr std::string_view kBadPictureText = "The picture must be a PNG, JPEG, WebP or GIF image.";
// How long a fetched item list answers reads without asking the cloud again.
inline constexpr std::chrono::seconds kFreshFor{15};

// (kind, item_id) of an item: each the member's text, or "" when missing or not text.
[[nodiscard]] std::pair<std::string, std::string> key(const Json& item);

// The current UTC time as "YYYY-MM-DD HH:MM:SS", for the "CREATED_AT" and "UPDATED_AT" of item data.
[[nodiscard]] std::string now();

// The copy of an item that a person's save was based on, as the page showed it: the item's revision, or
// none for a copy shown before the item existed (the built-in agent from its defaults).
struct BasedOn {
  std::optional<std::int64_t> revision;
};
inline constexpr std::string_view kBadRevisionText = "'revision' must be a whole number or null.";
// The "revision" member of a save's body: nothing when the body has none (a save that is not checked, as
// from an older page or a tool), else the copy it names; fails with `kBadRevisionText` for any value but
// an integer or null.
[[nodiscard]] std::expected<std::optional<BasedOn>, std::string> based_on(const Json& body);

// The member `name` of `object` as an object: a copy when it is one, the parsed object when it is the JSON
// text of one, else an empty object.
[[nodiscard]] Json config_of(const Json& object, std::string_view name);

// A picture that could not be stored: not a picture of the four types (`bad_picture`, whose sentence is
// `kBadPictureText`), or the cloud's error.
enum class UploadErrorCode { bad_picture, cloud };
struct UploadError {
  UploadErrorCode code = UploadErrorCode::cloud;
  CloudError cloud;  // for `cloud`
};

struct Image {
  std::string media_type;  // image/png, image/jpeg, image/webp or image/gif
  std::string bytes;
};
// A "data:<type>;base64,<data>" URL of one of the four picture types (written exactly so), with canonical
// standard base64. Fails with `kBadPictureText`. The bytes themselves are not inspected.
[[nodiscard]] std::expected<Image, std::string> parse_image(std::string_view url);

// Changed items (an empty list: anything may have changed).
using ChangeListener = std::function<void(const std::vector<Json>& changes)>;
// A monotonic clock; tests pass their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
// Fields to set in an item's data, in order; a later entry of the same name wins.
using Fields = std::vector<std::pair<std::string, Json>>;

class CloudStore {
 public:
  // No clients, no list, seen flag unknown. `clock` defaults to the steady clock.
  explicit CloudStore(std::shared_ptr<db::Db> db, Clock clock = {});
  ~CloudStore();
  CloudStore(const CloudStore&) = delete;
  CloudStore& operator=(const CloudStore&) = delete;

  // Replaces the item client; then forgets the seen flag, the pictures and the list, so that nothing read
  // under another client survives.
  void set_client(std::shared_ptr<cloud_configs::CloudClient> client);
  void set_data_client(std::shared_ptr<cloud_configs::DataClient> client);
  // Replaces the listener (called on the thread that applies remote changes; it must not set a listener).
  void set_change_listener(ChangeListener listener);

  [[nodiscard]] std::shared_ptr<cloud_configs::CloudClient> client() const;
  [[nodiscard]] std::shared_ptr<cloud_configs::DataClient> data_client() const;
  [[nodiscard]] bool enabled() const;
  // The item client, or the no-client error.
  [[nodiscard]] CloudResult<std::shared_ptr<cloud_configs::CloudClient>> require() const;

  // Drops the cached list, its fetch time and the last error.
  void forget();
  // Puts these items in place of the cached ones with the same key (appended in order). Nothing when no
  // list is cached; the list's freshness is not extended.
  void store(const std::vector<Json>& items);
  // Records whether this desktop has seen cloud items, in memory and in the settings (`cloud_items_seen`);
  // a failing write is logged and otherwise ignored.
  void remember(bool seen);
  // The seen flag, read from the settings the first time (a failing read counts as never seen).
  [[nodiscard]] bool knows_of_items();
  // `signed_out` or `unreachable` after a failed fetch, nothing after a successful one.
  [[nodiscard]] std::optional<CloudErrorCode> last_error() const;
  // Changes made elsewhere: drops the cached list, then tells the listener.
  void apply_remote(const std::vector<Json>& changes);
  // Changes made on this computer that the page may not have made itself (a task's run started or ended, its
  // next run moved on): tells the listener and keeps the cached list.
  void announce(const std::vector<Json>& changes);

  // The items of `kind`, in the cloud's order, from a list at most 15 s old. Never fails: without a client
  // or when the cloud cannot be asked it answers the cached (possibly stale) or an empty list, and the
  // failure shows only through `last_error` and one cloud_items_unavailable log event per change of its
  // kind (none again until a fetch succeeds or the kind changes).
  asio::awaitable<std::vector<Json>> items(std::string kind);
  // The items of `kind` as the cloud has them now, or the cloud's error (which changes nothing).
  asio::awaitable<CloudResult<std::vector<Json>>> items_now(std::string kind);
  // The first item of `kind`, in list order, whose "item_id" equals `item_id` or whose "name" equals
  // `name` (only the given ones are compared); nothing when none matches or neither is given.
  asio::awaitable<std::optional<Json>> find(std::string kind, std::optional<std::string> item_id,
                                            std::optional<std::string> name);

  // Writes one item, conditional on `base_revision` when given; answers the item as stored and keeps it in
  // the cache. The conflict drops the cache (the next read fetches) and is handed back; nothing retries.
  asio::awaitable<CloudResult<Json>> put(std::string kind, std::string item_id, std::string name, Json data,
                                         std::optional<std::int64_t> base_revision);
  // `put` of the item with `fields` set in a copy of its data and "UPDATED_AT" stamped last, under `name`
  // (else the item's name), conditional on the item's revision when it has one.
  asio::awaitable<CloudResult<Json>> update_row(Json item, Fields fields, std::optional<std::string> name);
  // Read-modify-write of the item with this id, retried once with the fresh item after a conflict. Nothing
  // when no such item exists.
  asio::awaitable<CloudResult<std::optional<Json>>> update_fresh(std::string kind, std::string item_id,
                                                                 std::function<Fields(const Json& item)> change);
  // A save based on `seen` goes on only while the item (null: there is none) is still that copy: else the
  // conflict comes back, nothing is written, and the cache is dropped so that a reload reads the cloud's
  // present copy. Nothing to check without `seen`.
  [[nodiscard]] CloudResult<void> check_seen(const Json* item, const std::optional<BasedOn>& seen);
  // Writes full item bodies in one request; answers the items as stored and keeps them in the cache.
  asio::awaitable<CloudResult<std::vector<Json>>> put_many(std::vector<Json> items);
  // Deletes the item, conditional on the cached revision when the cache holds it; the cache loses it.
  asio::awaitable<CloudResult<void>> remove(std::string kind, std::string item_id);

  // Stores the picture of a data URL as a cloud asset; answers its id (the SHA-256 of the bytes). A picture
  // already uploaded or downloaded answers at once. Fails with `bad_picture` for a URL `parse_image`
  // refuses, else with the cloud's error.
  asio::awaitable<std::expected<std::string, UploadError>> upload_image(std::string url);
  // The picture of this asset id as a data URL; nothing when there is no client or the cloud does not
  // answer a PNG, JPEG, WebP or GIF picture of at most `kMaxPictureBytes` (no more is read) whose bytes hash
  // to `id`.
  asio::awaitable<std::optional<std::string>> image_data_url(std::string id);
  // Deletes the picture; failures are logged and otherwise ignored.
  asio::awaitable<void> delete_asset(std::string id);

  // Skill files: the id the cloud gives the bytes; the bytes of an id, refused (`kWrongFileText`) unless
  // they hash to it and are at most 5 MiB, no more being read; deletion, whose failures are logged and
  // otherwise ignored.
  asio::awaitable<CloudResult<std::string>> put_file(std::string bytes);
  asio::awaitable<CloudResult<std::string>> get_file(std::string id);
  asio::awaitable<void> delete_file(std::string id);

 private:
  // The whole list, all kinds: the cached one while fresh, else fetched (see `items`).
  asio::awaitable<std::vector<Json>> all();
  // Stores a fetched list as the fresh cache and records whether it held items.
  void took(const std::vector<Json>& list);

  struct Cache {
    std::optional<std::vector<Json>> list;
    std::optional<std::chrono::steady_clock::time_point> fetched_at;
    std::optional<CloudErrorCode> last_error;
    std::optional<bool> seen;
    // The failure last logged as cloud_items_unavailable, until a fetch succeeds; `forget` keeps it, so
    // that a failure that goes on is logged once however often it is met.
    std::optional<CloudErrorCode> unavailable_logged;
  };

  std::shared_ptr<db::Db> db_;
  Clock clock_;
  mutable std::shared_mutex client_lock_;
  std::shared_ptr<cloud_configs::CloudClient> client_;
  mutable std::shared_mutex data_client_lock_;
  std::shared_ptr<cloud_configs::DataClient> data_client_;
  mutable std::mutex cache_mutex_;
  Cache cache_;
  std::mutex pictures_mutex_;
  std::map<std::string, std::string> pictures_;
  std::shared_mutex listener_lock_;
  ChangeListener listener_;
};

}  // namespace quorvia::cloud_store
