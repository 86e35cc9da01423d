/*
 * Keeps a local copy of the cloud's item list and of its pictures, and passes reads and writes on
 * to the item client. Reads by kind go through `all`, which answers from the cache or fetches and
 * hands the list to `took`. Single-item writes and deletes send a revision when one is known and
 * then patch the cached list, and a conflict on them drops it. `cache_mutex_` guards the list, its
 * errors and the seen flag, and `pictures_mutex_` guards the pictures. Downloaded pictures and
 * files are checked against their SHA-256 id before they are handed out.
 */
#include "backend/cloud/cloud_store.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "backend/common/base64.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/text.hpp"
#include "backend/core/settings.hpp"
#include "backend/crypto/digest.hpp"
#include "backend/store/db.hpp"

namespace quorvia::cloud_store {
namespace {

constexpr std::string_view kModule = "quorvia::cloud_store";
constexpr std::string_view kSeenKey = "cloud_items_seen";
constexpr std::string_view kPictureTypes[] = {"image/png", "image/jpeg", "image/webp", "image/gif"};

CloudError no_client() { return cloud_configs::unavailable(CloudErrorCode::signed_out, kNoClientText); }

// Maps 'A' to 0, 'a' to 26 and '0' to 52. Any character outside the standard alphabet gives -1,
// the URL-safe '-' and '_' among them.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 in its canonical form only: full quads, "=" padding only at the very end, no blanks or
// line breaks, and no stray bits in the last character.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4] = {0, 0, 0, 0};
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding may stand only in the last quad, and there only in the third or fourth place, so
        // "T===" is refused at its second character.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // With two pads only the top two bits of the second character count, with one pad only the top
    // four of the third; the rest must be zero. So "TQ==" (Q is 16) passes and "TR==" (R is 17) is
    // refused, which leaves one accepted text for each byte string.
    if ((pad == 2 && (v[1] & 0x0f) != 0) || (pad == 1 && (v[2] & 0x03) != 0)) return std::nullopt;
    // Four 6-bit values make 24 bits, cut into three bytes less one for each pad: "TQ==" gives 19
    // << 18 | 16 << 12, whose top byte is 77, the letter "M".
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// The picture type of a downloaded asset's content type (letter case and parameters aside); nothing for
// any other type, so that an answer never becomes a data URL of another kind.
std::optional<std::string_view> picture_type(std::string_view content_type) {
  // "Image/PNG; q=1" is cut to "Image/PNG" and lowered to "image/png"; without a ';' the whole
  // text is kept. The view returned points into `kPictureTypes`, not into this local string, so it
  // stays valid.
  std::string type(content_type.substr(0, content_type.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  std::size_t start = 0;
  while (start < type.size() && (type[start] == ' ' || type[start] == '\t')) ++start;
  type.erase(0, start);
  type = text::ascii_lower(type);
  for (const auto known : kPictureTypes) {
    if (type == known) return known;
  }
  return std::nullopt;
}

std::optional<std::int64_t> revision_of(const Json& item) {
  return cloud_configs::revision_of(json::find(item, "revision"));
}

std::vector<Json> of_kind(std::vector<Json> list, std::string_view kind) {
  std::erase_if(list, [kind](const Json& item) { return json::string_at(item, "kind") != kind; });
  return list;
}

}  // namespace

std::pair<std::string, std::string> key(const Json& item) {
  return {json::string_at(item, "kind").value_or(""), json::string_at(item, "item_id").value_or("")};
}

std::expected<std::optional<BasedOn>, std::string> based_on(const Json& body) {
  const Json* value = json::find(body, "revision");
  // The two empty answers differ. No "revision" member gives an empty outer optional, which
  // `check_seen` lets through unchecked; null gives a `BasedOn` without a revision, which it does
  // compare.
  if (value == nullptr) return std::optional<BasedOn>();
  if (value->is_null()) return std::optional<BasedOn>(BasedOn{});
  auto revision = cloud_configs::revision_of(value);
  if (!revision) return std::unexpected(std::string(kBadRevisionText));
  return std::optional<BasedOn>(BasedOn{revision});
}

std::string now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", utc);
}

Json config_of(const Json& object, std::string_view name) {
  const Json* member = json::find(object, name);
  if (member == nullptr) return Json::object();
  if (member->is_object()) return *member;
  if (member->is_string() && !member->get_ref<const std::string&>().empty()) {
    // The text a desktop wrote of its own document, inside an answer or a row already read whole.
    auto parsed = json::parse(member->get_ref<const std::string&>(), json::kStoredText);
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return Json::object();
}

std::expected<Image, std::string> parse_image(std::string_view url) {
  const auto bad = std::unexpected(std::string(kBadPictureText));
  if (!url.starts_with("data:")) return bad;
  const std::string_view rest = url.substr(5);
  const auto split = rest.find(";base64,");
  if (split == std::string_view::npos) return bad;
  const std::string_view type = rest.substr(0, split);
  bool known = false;
  for (const auto candidate : kPictureTypes) known = known || type == candidate;
  if (!known) return bad;
  // The 8 skips ";base64,". The type before it had to match exactly, so "image/PNG" or a type with
  // parameters has already been refused.
  auto bytes = decode_base64(rest.substr(split + 8));
  if (!bytes) return bad;
  return Image{std::string(type), std::move(*bytes)};
}

CloudStore::CloudStore(std::shared_ptr<db::Db> db, Clock clock) : db_(std::move(db)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

CloudStore::~CloudStore() = default;

// The client is replaced first, so a read that starts after the caches are emptied already asks
// the new one. The locks are taken one after another, never nested; `forget` takes `cache_mutex_`
// itself, so it must not be called while that is held. Resetting `seen` makes the next
// `knows_of_items` read the settings again.
void CloudStore::set_client(std::shared_ptr<cloud_configs::CloudClient> client) {
  {
    std::unique_lock lock(client_lock_);
    client_ = std::move(client);
  }
  {
    std::lock_guard lock(cache_mutex_);
    cache_.seen.reset();
  }
  {
    std::lock_guard lock(pictures_mutex_);
    pictures_.clear();
  }
  forget();
}

void CloudStore::set_data_client(std::shared_ptr<cloud_configs::DataClient> client) {
  std::unique_lock lock(data_client_lock_);
  data_client_ = std::move(client);
}

// The exclusive lock waits for calls of the old listener still in progress, so once this returns
// the old one is no longer running.
void CloudStore::set_change_listener(ChangeListener listener) {
  std::unique_lock lock(listener_lock_);
  listener_ = std::move(listener);
}

// The caller shares ownership, so a request under way keeps its client alive even when
// `set_client` replaces it meanwhile.
std::shared_ptr<cloud_configs::CloudClient> CloudStore::client() const {
  std::shared_lock lock(client_lock_);
  return client_;
}

std::shared_ptr<cloud_configs::DataClient> CloudStore::data_client() const {
  std::shared_lock lock(data_client_lock_);
  return data_client_;
}

bool CloudStore::enabled() const { return client() != nullptr; }

CloudResult<std::shared_ptr<cloud_configs::CloudClient>> CloudStore::require() const {
  auto c = client();
  if (!c) return std::unexpected(no_client());
  return c;
}

void CloudStore::forget() {
  std::lock_guard lock(cache_mutex_);
  cache_.list.reset();
  cache_.fetched_at.reset();
  cache_.last_error.reset();
}

void CloudStore::store(const std::vector<Json>& items) {
  std::lock_guard lock(cache_mutex_);
  // A list started from these items alone would be partial, yet a later failed fetch would answer
  // it as if it were whole.
  if (!cache_.list) return;
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(key(item));
  // With A, B and C cached, storing a new B leaves A, C, B. Kind and id are compared together, so
  // an item with the same id under another kind stays.
  std::erase_if(*cache_.list,
                [&](const Json& cached) { return std::find(keys.begin(), keys.end(), key(cached)) != keys.end(); });
  cache_.list->insert(cache_.list->end(), items.begin(), items.end());
}

// The lock is held during the settings read, so that read must not call back into the store. A
// failed read is cached as false too, until `remember` or `set_client` changes it.
bool CloudStore::knows_of_items() {
  std::lock_guard lock(cache_mutex_);
  if (!cache_.seen) {
    bool seen = false;
    if (db_) {
      auto document = settings::get(*db_);
      seen = document && json::is_true(*document, kSeenKey);
    }
    cache_.seen = seen;
  }
  return *cache_.seen;
}

void CloudStore::remember(bool seen) {
  // Spares the settings a write when a fetch or save brings no change. `knows_of_items` locks
  // `cache_mutex_`, which is not recursive, so callers must not hold it.
  if (knows_of_items() == seen) return;
  {
    std::lock_guard lock(cache_mutex_);
    cache_.seen = seen;
  }
  if (!db_) return;
  if (auto written = settings::set_field(*db_, kSeenKey, Json(seen)); !written) {
    log::event(log::Level::warn, kModule, "cloud_items_marker_save_failed", {{"error", written.error().text()}});
  }
}

std::optional<CloudErrorCode> CloudStore::last_error() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.last_error;
}

void CloudStore::apply_remote(const std::vector<Json>& changes) {
  // Dropped before the listener runs, so that a read it sets off fetches anew. The lock below is
  // shared: several threads may call the listener at once, and it must cope with that.
  forget();
  std::shared_lock lock(listener_lock_);
  if (listener_) listener_(changes);
}

void CloudStore::announce(const std::vector<Json>& changes) {
  std::shared_lock lock(listener_lock_);
  if (listener_) listener_(changes);
}

void CloudStore::took(const std::vector<Json>& list) {
  {
    std::lock_guard lock(cache_mutex_);
    cache_.list = list;
    cache_.fetched_at = clock_();
    cache_.last_error.reset();
    cache_.unavailable_logged.reset();
  }
  // Runs after the lock is released, because `remember` takes it again. An empty list sets the
  // flag back to false, so a later sign-out is not reported through `last_error`.
  remember(!list.empty());
}

asio::awaitable<std::vector<Json>> CloudStore::all() {
  auto c = client();
  if (!c) co_return std::vector<Json>();
  {
    std::lock_guard lock(cache_mutex_);
    // A list exactly 15 s old is already fetched again. A failed fetch does not touch
    // `fetched_at`, so after one the next read asks the cloud again instead of waiting.
    if (cache_.list && cache_.fetched_at && clock_() - *cache_.fetched_at < kFreshFor) co_return *cache_.list;
  }
  auto fetched = co_await c->list_items();
  if (fetched) {
    took(*fetched);
    co_return std::move(*fetched);
  }
  const CloudError& error = fetched.error();
  // A desktop that has never seen cloud items is not told that it is signed out: it has nothing to miss.
  std::optional<CloudErrorCode> last;
  if (error.code != CloudErrorCode::signed_out) {
    last = CloudErrorCode::unreachable;
  } else if (knows_of_items()) {
    last = CloudErrorCode::signed_out;
  }
  bool newly = false;
  std::vector<Json> answer;
  {
    std::lock_guard lock(cache_mutex_);
    cache_.last_error = last;
    // An empty value differs from every code, so the first failure is logged; the same code twice
    // and then another logs the first and the third. Comparing and setting under one lock keeps
    // simultaneous failures with the same code to one event.
    newly = cache_.unavailable_logged != error.code;
    cache_.unavailable_logged = error.code;
    if (cache_.list) answer = *cache_.list;
  }
  if (newly) log::event(log::Level::info, kModule, "cloud_items_unavailable", {{"reason", code_name(error.code)}});
  co_return answer;
}

asio::awaitable<std::vector<Json>> CloudStore::items(std::string kind) { co_return of_kind(co_await all(), kind); }

asio::awaitable<CloudResult<std::vector<Json>>> CloudStore::items_now(std::string kind) {
  auto c = require();
  if (!c) co_return std::unexpected(std::move(c).error());
  auto fetched = co_await (*c)->list_items();
  if (!fetched) co_return std::unexpected(std::move(fetched).error());
  took(*fetched);
  co_return of_kind(std::move(*fetched), kind);
}

asio::awaitable<std::optional<Json>> CloudStore::find(std::string kind, std::optional<std::string> item_id,
                                                      std::optional<std::string> name) {
  const auto list = co_await items(std::move(kind));
  if (!item_id && !name) co_return std::nullopt;
  for (const auto& item : list) {
    const bool by_id = item_id && json::string_at(item, "item_id") == item_id;
    const bool by_name = name && json::string_at(item, "name") == name;
    // Either test is enough, so an earlier item with the wanted name is chosen over a later one
    // with the wanted id.
    if (by_id || by_name) co_return item;
  }
  co_return std::nullopt;
}

asio::awaitable<CloudResult<Json>> CloudStore::put(std::string kind, std::string item_id, std::string name, Json data,
                                                   std::optional<std::int64_t> base_revision) {
  Json body = Json::object();
  body["kind"] = std::move(kind);
  body["item_id"] = std::move(item_id);
  body["name"] = std::move(name);
  body["data"] = std::move(data);
  if (base_revision) body["base_revision"] = *base_revision;
  auto c = require();
  if (!c) co_return std::unexpected(std::move(c).error());
  auto stored = co_await (*c)->put_item(std::move(body));
  if (!stored) {
    // A conflict shows that the cached copy may be behind the cloud; other errors say nothing
    // about it, so the list is kept for them.
    if (stored.error().code == CloudErrorCode::conflict) forget();
    co_return std::unexpected(std::move(stored).error());
  }
  store({*stored});
  remember(true);
  co_return std::move(*stored);
}

asio::awaitable<CloudResult<Json>> CloudStore::update_row(Json item, Fields fields, std::optional<std::string> name) {
  const Json* old = json::find(item, "data");
  Json data = old != nullptr && old->is_object() ? *old : Json::object();
  for (auto& [field, value] : fields) data[field] = std::move(value);
  data["UPDATED_AT"] = now();
  std::string item_name = name ? std::move(*name) : json::string_at(item, "name").value_or("");
  auto [kind, item_id] = key(item);
  co_return co_await put(std::move(kind), std::move(item_id), std::move(item_name), std::move(data), revision_of(item));
}

asio::awaitable<CloudResult<std::optional<Json>>> CloudStore::update_fresh(
    std::string kind, std::string item_id, std::function<Fields(const Json& item)> change) {
  // `change` can run twice, each time on the copy about to be written, so it must work from its
  // argument and not from anything its first call altered. If this finds revision 4 while the
  // cloud is at 5, the first write conflicts, the second search fetches 5 and the second write is
  // based on that. A second conflict goes back to the caller.
  auto found = co_await find(kind, item_id, std::nullopt);
  if (!found) co_return std::optional<Json>();
  auto first = co_await update_row(*found, change(*found), std::nullopt);
  if (first) co_return std::optional<Json>(std::move(*first));
  if (first.error().code != CloudErrorCode::conflict) co_return std::unexpected(std::move(first).error());
  // The conflict dropped the cache, so this finds the cloud's present copy.
  auto fresh = co_await find(kind, item_id, std::nullopt);
  if (!fresh) co_return std::optional<Json>();
  auto second = co_await update_row(*fresh, change(*fresh), std::nullopt);
  if (!second) co_return std::unexpected(std::move(second).error());
  co_return std::optional<Json>(std::move(*second));
}

CloudResult<void> CloudStore::check_seen(const Json* item, const std::optional<BasedOn>& seen) {
  if (!seen) return {};
  // A missing item matches only a copy shown before it existed; an item the cloud gave without a revision
  // was shown without one too.
  const std::optional<std::int64_t> at = item != nullptr ? revision_of(*item) : std::nullopt;
  // With 7 seen, an item now at 8 is refused. With no revision seen, a missing item passes and one
  // at revision 3 is refused.
  if (seen->revision == at) return {};
  forget();
  return std::unexpected(CloudError::stale());
}

asio::awaitable<CloudResult<std::vector<Json>>> CloudStore::put_many(std::vector<Json> list) {
  auto c = require();
  if (!c) co_return std::unexpected(std::move(c).error());
  auto stored = co_await (*c)->put_items(std::move(list));
  if (!stored) co_return std::unexpected(std::move(stored).error());
  store(*stored);
  remember(true);
  co_return std::move(*stored);
}

asio::awaitable<CloudResult<void>> CloudStore::remove(std::string kind, std::string item_id) {
  // Copied before `kind` and `item_id` are moved into the request, because the erase at the end
  // still needs them.
  const std::pair<std::string, std::string> wanted{kind, item_id};
  std::optional<std::int64_t> base;
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_.list) {
      for (const auto& item : *cache_.list) {
        if (key(item) != wanted) continue;
        base = revision_of(item);
        if (base) break;
      }
    }
  }
  auto c = require();
  if (!c) co_return std::unexpected(std::move(c).error());
  auto removed = co_await (*c)->delete_item(std::move(kind), std::move(item_id), base);
  if (!removed) {
    if (removed.error().code == CloudErrorCode::conflict) forget();
    co_return std::unexpected(std::move(removed).error());
  }
  std::lock_guard lock(cache_mutex_);
  if (cache_.list) std::erase_if(*cache_.list, [&](const Json& item) { return key(item) == wanted; });
  co_return CloudResult<void>();
}

asio::awaitable<std::expected<std::string, UploadError>> CloudStore::upload_image(std::string url) {
  auto image = parse_image(url);
  if (!image) co_return std::unexpected(UploadError{UploadErrorCode::bad_picture, {}});
  // Hashed before the bytes are moved into the request. The hash is also the key in `pictures_`,
  // so a known picture is answered without a request, and even without a client.
  const std::string candidate = digest::sha256_hex(image->bytes);
  {
    std::lock_guard lock(pictures_mutex_);
    if (pictures_.contains(candidate)) co_return candidate;
  }
  auto c = require();
  if (!c) co_return std::unexpected(UploadError{UploadErrorCode::cloud, std::move(c).error()});
  auto id = co_await (*c)->put_asset(std::move(image->bytes), std::move(image->media_type));
  if (!id) co_return std::unexpected(UploadError{UploadErrorCode::cloud, std::move(id).error()});
  // The cloud names a picture by the SHA-256 of its bytes; any other id could never be downloaded again,
  // since every download is checked against its id.
  if (*id != candidate) {
    co_return std::unexpected(UploadError{
        UploadErrorCode::cloud, cloud_configs::unavailable(CloudErrorCode::refused, cloud_configs::kUnexpectedText)});
  }
  std::lock_guard lock(pictures_mutex_);
  // Keeps the URL as it was given, so `image_data_url` can answer this id without a download.
  pictures_[*id] = std::move(url);
  co_return std::move(*id);
}

asio::awaitable<std::optional<std::string>> CloudStore::image_data_url(std::string id) {
  {
    std::lock_guard lock(pictures_mutex_);
    if (auto it = pictures_.find(id); it != pictures_.end()) co_return it->second;
  }
  auto c = client();
  if (!c) co_return std::nullopt;
  auto got = co_await c->get_asset(id);
  if (!got) {
    log::event(log::Level::info, kModule, "cloud_asset_unreadable", {{"reason", code_name(got.error().code)}});
    co_return std::nullopt;
  }
  // Only a picture, and only the one asked for, may reach the page as a data URL.
  const auto type = picture_type(got->content_type);
  if (!type || got->data.size() > cloud_configs::kMaxPictureBytes || digest::sha256_hex(got->data) != id) {
    log::event(log::Level::info, kModule, "cloud_asset_unreadable", {{"reason", code_name(CloudErrorCode::refused)}});
    co_return std::nullopt;
  }
  std::string url = fmt::format("data:{};base64,{}", *type, base64::encode(got->data));
  std::lock_guard lock(pictures_mutex_);
  pictures_[id] = url;
  co_return url;
}

asio::awaitable<void> CloudStore::delete_asset(std::string id) {
  {
    std::lock_guard lock(pictures_mutex_);
    // Forgotten before the cloud is asked, so the picture leaves the cache even when the delete
    // fails or there is no client; a later `image_data_url` then has to ask the cloud.
    pictures_.erase(id);
  }
  auto c = client();
  if (!c) co_return;
  if (auto done = co_await c->delete_asset(std::move(id)); !done) {
    log::event(log::Level::info, kModule, "cloud_asset_delete_failed", {{"reason", code_name(done.error().code)}});
  }
}

asio::awaitable<CloudResult<std::string>> CloudStore::put_file(std::string bytes) {
  auto c = require();
  if (!c) co_return std::unexpected(std::move(c).error());
  co_return co_await (*c)->put_file(std::move(bytes));
}

asio::awaitable<CloudResult<std::string>> CloudStore::get_file(std::string id) {
  auto c = require();
  if (!c) co_return std::unexpected(std::move(c).error());
  // `id` is not moved here, because the hash check below still needs it.
  auto content = co_await (*c)->get_file(id);
  if (!content) co_return std::unexpected(std::move(content).error());
  if (content->size() > cloud_configs::kMaxFileBytes || digest::sha256_hex(*content) != id)
    co_return std::unexpected(cloud_configs::unavailable(CloudErrorCode::refused, kWrongFileText));
  co_return std::move(*content);
}

asio::awaitable<void> CloudStore::delete_file(std::string id) {
  auto c = client();
  // Without a client nothing is deleted and nothing is logged; the caller cannot tell this from a
  // success.
  if (!c) co_return;
  if (auto done = co_await c->delete_file(std::move(id)); !done) {
    log::event(log::Level::info, kModule, "cloud_file_delete_failed", {{"reason", code_name(done.error().code)}});
  }
}

}  // namespace quorvia::cloud_store
