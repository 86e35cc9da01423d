/*
 * Keeps a stored cloud sign-in usable by handing out access tokens, refreshing them when they run
 * low, and clearing everything at sign-out. `access_token` is the main path: it tries the token in
 * memory, then waits for the refresh lock, then has `Core::refresh` ask the provider and save a
 * rotated refresh token through `store`. The generation counter ties these together:
 * `clear_memory` raises it, as does `store` when the subject changes, so a refresh still out can
 * tell that its sign-in is gone. `mem_mutex_` guards the token, error, flow and rest time, while
 * hooks are copied out and run with no lock held.
 */
#include "backend/cloud/account.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "backend/cloud/cloud_store.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/core/environment.hpp"
#include "backend/core/settings.hpp"
#include "backend/net/http.hpp"

namespace quorvia::account {
namespace {

constexpr std::string_view kModule = "quorvia::account";
// A token this close to its end counts as expired, so that one handed out still has time to be
// used.
constexpr auto kMargin = std::chrono::seconds(30);
constexpr auto kProviderTimeout = std::chrono::seconds(10);
constexpr auto kRefreshRest = std::chrono::seconds(30);  // after a failed refresh, before the next
// 3650 days in seconds. The bound keeps the later conversion to clock ticks in range, where a huge
// double would not fit.
constexpr double kMaxExpiresIn = 315'360'000.0;

// Gives nothing unless the whole trimmed text is one number: " 3600 " gives 3600 and "1e3" gives
// 1000.
std::optional<double> decimal_of(std::string_view text) {
  const std::string s(text::trim(text));
  if (s.empty()) return std::nullopt;
  // strtod also reads hexadecimal, "inf" and "nan": allow only a plain decimal number.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  }
  char* end = nullptr;
  const double value = std::strtod(s.c_str(), &end);
  // `strtod` stops at the first character it cannot use, so "12-3" passes the character test above
  // but ends early and is refused here. An overflowing "1e999" comes out infinite and is left to
  // the caller to reject.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return value;
}

// Whether an identity-provider address may be handed a token: HTTPS, or plain HTTP to a loopback host.
bool usable_endpoint(std::string_view url, std::string_view what) {
  if (!url.empty() && environment::secure(url)) return true;
  log::event(log::Level::warn, kModule, "account_endpoint_refused", {{"endpoint", what}});
  return false;
}

// Turns a database failure into "no record". Code that must tell the two apart, such as `store`
// and `sign_out`, calls `stored_in` instead.
std::optional<Json> stored_or_nothing(db::Db& db) {
  auto record = stored_in(db);
  return record ? std::move(*record) : std::nullopt;
}

// Whether a record is stored, as `stored_or_nothing` tells it, without copying the record out of the kept
// settings document.
bool has_record(db::Db& db) {
  auto document = settings::kept(db);
  if (!document) return false;
  const Json* record = json::find(**document, "account");
  return record != nullptr && is_record(*record);
}

}  // namespace

bool is_record(const Json& value) { return value.is_object() && sub_of(value); }

db::Result<std::optional<Json>> stored_in(db::Db& db) {
  auto record = settings::value(db, "account");
  if (!record) return std::unexpected(std::move(record).error());
  if (!is_record(*record)) return std::optional<Json>();
  return std::optional<Json>(std::move(*record));
}

std::string str_of(const Json& value, std::string_view key) {
  if (!value.is_object()) return "";
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::optional<std::string> non_empty(const Json& value, std::string_view key) {
  auto text = str_of(value, key);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> sub_of(const Json& value) { return non_empty(value, "sub"); }

std::string name_of(const Json& claims) {
  auto name = str_of(claims, "name");
  // The `contains` test must come before the `[]`, which on a const object requires the key to
  // exist.
  if (claims.is_object() && claims.contains("email") && claims["email"].is_string() &&
      text::iequals(name, claims["email"].get<std::string>())) {
    return "";
  }
  return name;
}

double expires_in_seconds(const Json& answer) {
  std::optional<double> seconds;
  if (answer.is_object()) {
    auto it = answer.find("expires_in");
    if (it != answer.end()) {
      if (it->is_number())
        seconds = it->get<double>();
      else if (it->is_string())
        seconds = decimal_of(it->get<std::string>());
    }
  }
  // Infinity and NaN leave before the clamp, since NaN would pass through it unchanged. A negative
  // lifetime becomes 0, which makes the token expired at once, and the default of 60 lets it be
  // reused for just under 30 s after the margin.
  if (!seconds || !std::isfinite(*seconds)) return 60.0;
  return std::clamp(*seconds, 0.0, kMaxExpiresIn);
}

Clock::time_point expires_at(const Json& answer, Clock::time_point now) {
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(expires_in_seconds(answer)));
}

// ---- Core ----

Core::Core(std::shared_ptr<db::Db> db, fernet::Fernet fernet, std::shared_ptr<http::Client> client, Config config)
    : config_(std::move(config)), db_(std::move(db)), client_(std::move(client)), fernet_(std::move(fernet)) {}

Core::~Core() = default;

std::optional<std::string> Core::fresh() const {
  std::lock_guard lock(mem_mutex_);
  // The comparison is strict, so a token with exactly 30 s left is no longer given out. An expired
  // one stays in memory until it is replaced or cleared.
  if (mem_.token && Clock::now() + kMargin < mem_.token->second) return mem_.token->first;
  return std::nullopt;
}

void Core::set_token(std::string token, Clock::time_point expiry) {
  std::lock_guard lock(mem_mutex_);
  mem_.token.emplace(std::move(token), expiry);
}

void Core::set_error(std::string text) {
  std::lock_guard lock(mem_mutex_);
  mem_.error = std::move(text);
}

bool Core::resting() const {
  std::lock_guard lock(mem_mutex_);
  return mem_.no_refresh_until && Clock::now() < *mem_.no_refresh_until;
}

void Core::rest(std::uint64_t generation) {
  std::lock_guard lock(mem_mutex_);
  // `clear_memory` raises the generation under this same lock, so a failure that began before a
  // sign-out cannot leave a rest period behind for the next sign-in.
  if (generation_.load() == generation) mem_.no_refresh_until = Clock::now() + kRefreshRest;
}

// Leaves a sign-in in progress alone; `forget` takes that out separately.
void Core::clear_memory() {
  std::lock_guard lock(mem_mutex_);
  mem_.token.reset();
  mem_.error.clear();
  mem_.no_refresh_until.reset();
  // Under the same lock as the token, so that a refresh either lands before this or keeps nothing.
  generation_.fetch_add(1);
}

std::shared_ptr<Flow> Core::take_flow() {
  std::lock_guard lock(mem_mutex_);
  // Taking and emptying in one step under the lock means that of several callers only one receives
  // the flow and closes it.
  return std::exchange(mem_.flow, nullptr);
}

void Core::notify_signed_in() const {
  Hook hook;
  {
    // The hook is copied and the lock released before it runs, because a hook that installs
    // another one would otherwise wait for its own lock.
    std::shared_lock lock(hooks_mutex_);
    hook = hooks_.signed_in;
  }
  if (hook) hook();
}

std::string Core::cloud_url(std::string_view path) const {
  std::string base;
  // Trailing slashes go because the paths passed in begin with one: a base ending in "/" joined
  // with "/mcp" would otherwise hold "//".
  if (config_.base_url) {
    base = std::string(text::trim(*config_.base_url));
    while (!base.empty() && base.back() == '/') base.pop_back();
  } else {
    base = environment::base_url_with(environment::process_env);
  }
  return base + std::string(path);
}

// The old subject is read before the write replaces it, and the steps after the write run only if
// the subject changed. A failed read or write returns early, with the generation, the cached items
// and the hooks untouched.
db::Result<void> Core::store(std::optional<Json> record) {
  auto current = stored_in(*db_);
  if (!current) return std::unexpected(current.error());
  const auto old_sub = *current ? sub_of(**current) : std::nullopt;
  // Has to be taken now, as the write below moves the record's contents away.
  const auto new_sub = record ? sub_of(*record) : std::nullopt;
  const bool writing = record.has_value();
  if (auto written = settings::set_field(*db_, "account", record ? std::move(*record) : Json(nullptr)); !written) {
    return written;
  }
  // Saving a rotated refresh token ends here, since the person is the same. Raising the generation
  // for it would make the very refresh that is saving the token discard its own result.
  if (old_sub == new_sub) return {};

  generation_.fetch_add(1);
  std::shared_ptr<cloud_store::CloudStore> items;
  {
    std::shared_lock lock(store_mutex_);
    // The strong reference keeps the item store alive through `forget`, which runs after the lock
    // is released; it is null when no store is attached or the store is gone.
    items = store_.lock();
  }
  if (items) items->forget();
  Hook kick;
  Hook restore;
  {
    std::shared_lock lock(hooks_mutex_);
    kick = hooks_.kick;
    restore = hooks_.restore;
  }
  // Hooks run on the thread that called `store`, which for the calls in `refresh` and `sign_out`
  // is one of the blocking pool. The kick also runs on a sign-out, the restore does not.
  if (kick) kick();
  if (restore && writing) restore();
  return {};
}

asio::awaitable<Core::Refreshed> Core::refresh() {
  // Taken before the record is read, so that a change of person at any later point shows as a
  // different number.
  const std::uint64_t generation = generation_.load();
  // Makes at most two passes. The second happens when the provider refused a refresh token that
  // had been replaced in the store while the request was out.
  for (bool first_try = true;; first_try = false) {
    // Read in place: the settings document is kept in memory, so this is a short hold of the database
    // lock rather than a trip to the blocking pool (signed out, every cloud call passes here).
    auto record = stored_or_nothing(*db_);
    if (!record) co_return Refreshed{};
    const std::string sealed = str_of(*record, "refresh_token");
    // `unusable` means that trying again cannot help until the person signs in; an empty result
    // without it means that this attempt gave no token.
    if (sealed.empty()) co_return Refreshed{.unusable = true};
    auto refresh_token = fernet_.decrypt(sealed);
    if (!refresh_token) co_return Refreshed{.unusable = true};
    const std::string client_id = str_of(*record, "client_id");
    const std::string endpoint = str_of(*record, "token_endpoint");
    if (!usable_endpoint(endpoint, "token")) co_return Refreshed{};

    auto request = http::form_request(
        "POST", endpoint,
        {{"grant_type", "refresh_token"}, {"refresh_token", *refresh_token}, {"client_id", client_id}});
    request.timeout = kProviderTimeout;
    auto answer = co_await client_->send(std::move(request));
    if (!answer) {
      log::event(log::Level::info, kModule, "account_refresh_unreachable", {{"error", answer.error().message}});
      co_return Refreshed{};
    }
    auto body = json::parse(answer->body);
    // An answer that is not a JSON object becomes an empty one, so the lookups below find nothing
    // and it is handled as a refusal.
    Json object = body && body->is_object() ? std::move(*body) : Json::object();

    // Only this answer can end the stored sign-in. Other refusals, such as a status of 500, leave
    // the record in place for a later try.
    if ((answer->status == 400 || answer->status == 403) && str_of(object, "error") == "invalid_grant") {
      auto read_again = [db = db_] { return stored_in(*db); };
      auto again = co_await runtime::blocking(read_again);
      // Compares the encrypted texts. Fernet uses a random IV, so even the same token encrypted
      // again would differ, and equality means that the stored value was not rewritten.
      const bool same = again && *again && str_of(**again, "refresh_token") == sealed;
      if (same) {
        log::event(log::Level::info, kModule, "account_session_ended");
        auto clear = [this] { return store(std::nullopt); };
        // Once the record is cleared, `access_token` finds none and answers signed out. If
        // clearing fails, the record is still there and the answer is unreachable.
        if (auto cleared = co_await runtime::blocking(clear); !cleared) {
          log::event(log::Level::warn, kModule, "account_store_failed", {{"error", cleared.error().text()}});
        }
        std::lock_guard lock(mem_mutex_);
        mem_.token.reset();
        co_return Refreshed{};
      }
      log::event(log::Level::info, kModule, "account_refresh_superseded");
      // Tries again only if a record could still be read; after a sign-out or a failed read there
      // is nothing to try with.
      if (first_try && again && *again) continue;
      co_return Refreshed{};
    }

    auto access = non_empty(object, "access_token");
    // A status of 200 without an access token counts as refused too.
    if (answer->status != 200 || !access) {
      log::event(log::Level::info, kModule, "account_refresh_refused", {{"status", answer->status}});
      co_return Refreshed{};
    }
    // A sign-out or another person's sign-in while the request was out: this answer belongs to a sign-in
    // that no longer exists, so nothing of it is kept.
    if (generation_.load() != generation) co_return Refreshed{};

    auto rotated = non_empty(object, "refresh_token");
    // A provider may return the same refresh token or none; the stored one then stays as it is.
    if (rotated && *rotated != *refresh_token) {
      auto write = [this, sealed, sub = sub_of(*record), next = fernet_.encrypt(*rotated)]() -> db::Result<void> {
        auto now = stored_in(*db_);
        if (!now) return std::unexpected(now.error());
        // Only over the very record the refresh started from.
        if (!*now || sub_of(**now) != sub || str_of(**now, "refresh_token") != sealed) return {};
        // Works on a copy of the whole record, so that the other fields, the subject among them,
        // are kept.
        Json copy = **now;
        copy["refresh_token"] = next;
        return store(std::move(copy));
      };
      auto stored = co_await runtime::blocking(write);
      // A failed write is only logged, because the access token just received can still be used.
      if (!stored) log::event(log::Level::warn, kModule, "account_store_failed", {{"error", stored.error().text()}});
    }
    {
      std::lock_guard lock(mem_mutex_);
      // Checked again because the write above may have suspended for a while. Holding the lock
      // that `clear_memory` takes means that a sign-out either comes first and is seen here, or
      // comes later and removes the token.
      if (generation_.load() != generation) co_return Refreshed{};
      mem_.token.emplace(*access, expires_at(object));
    }
    co_return Refreshed{.token = std::move(*access)};
  }
}

db::Result<Json> Core::status_now() const {
  // Read before `mem_mutex_` is taken, so that the lock is not held during database work.
  auto record = stored_in(*db_);
  if (!record) return std::unexpected(std::move(record).error());
  const Json empty = Json::object();
  // Refers into `record` or to `empty` without a copy, so both must live until the end of the
  // function.
  const Json& r = *record ? **record : empty;
  Json out = Json::object();
  std::lock_guard lock(mem_mutex_);
  out["signed_in"] = record->has_value();
  out["pending"] = mem_.flow != nullptr;
  out["auth_url"] = mem_.flow ? mem_.flow->auth_url : std::string();
  out["username"] = str_of(r, "username");
  out["email"] = str_of(r, "email");
  out["name"] = str_of(r, "name");
  out["error"] = mem_.error;
  out["mcp_url"] = cloud_url("/mcp");
  // The flag is not reset when the record goes, so it counts only together with a stored sign-in.
  out["mcp_connected"] = record->has_value() && mcp_connected_.load();
  out["web_ai_providers_url"] = cloud_url("/app/#/settings/ai-providers");
  return out;
}

// ---- Account ----

Account Account::with_config(std::shared_ptr<db::Db> db, fernet::Fernet fernet, std::shared_ptr<http::Client> client,
                             Config config) {
  return Account(std::make_shared<Core>(std::move(db), std::move(fernet), std::move(client), std::move(config)));
}

void Account::attach(std::weak_ptr<cloud_store::CloudStore> store) const {
  std::unique_lock lock(core_->store_mutex_);
  core_->store_ = std::move(store);
}

void Account::set_kick_hook(Hook hook) const {
  // A caller that copied the previous hook before this point may still run it afterwards.
  std::unique_lock lock(core_->hooks_mutex_);
  core_->hooks_.kick = std::move(hook);
}

void Account::set_restore_hook(Hook hook) const {
  std::unique_lock lock(core_->hooks_mutex_);
  core_->hooks_.restore = std::move(hook);
}

void Account::set_signed_in_hook(Hook hook) const {
  std::unique_lock lock(core_->hooks_mutex_);
  core_->hooks_.signed_in = std::move(hook);
}

bool Account::signed_in() const { return has_record(*core_->db_); }

std::optional<std::string> Account::user_id() const {
  auto record = stored_or_nothing(*core_->db_);
  return record ? sub_of(*record) : std::nullopt;
}

std::optional<std::string> Account::name() const {
  auto record = stored_or_nothing(*core_->db_);
  if (!record) return std::nullopt;
  if (auto name = non_empty(*record, "name")) return name;
  return non_empty(*record, "username");
}

std::string Account::email() const {
  auto record = stored_or_nothing(*core_->db_);
  return record ? str_of(*record, "email") : "";
}

void Account::set_mcp_connected(bool connected) const { core_->mcp_connected_.store(connected); }

asio::awaitable<TokenResult> Account::access_token() const {
  // The coroutine keeps its own reference, so that `Core` stays alive across the waits even if the
  // handle is destroyed.
  auto core = core_;
  if (auto token = core->fresh()) co_return *token;
  // Signed out, there is nothing to wait for: the answer needs neither the lock nor a refresh.
  if (!has_record(*core->db_)) {
    co_return std::unexpected(CloudError::failure(CloudErrorCode::signed_out, std::string(kSignedOutText)));
  }
  Core::Refreshed refreshed;
  // A refresh that failed a moment ago, perhaps the one this call waited behind, is not tried again.
  if (!core->resting()) {
    auto held = co_await core->refresh_lock_.hold();
    // A caller that waited for the lock finds here the token that the previous holder fetched, and
    // sends no request of its own.
    if (auto token = core->fresh()) co_return *token;
    // The same second look for a failure: if the previous holder's refresh failed, everyone who
    // queued behind it gives up without asking the provider again.
    if (!core->resting()) {
      // Read before the refresh, so that `rest` can tell whether the failure still concerns the
      // current sign-in.
      const std::uint64_t generation = core->generation();
      refreshed = co_await core->refresh();
      // An unusable record sets no rest period. With one, the next call would skip the refresh,
      // lose the `unusable` mark and answer unreachable instead of signed out.
      if (!refreshed.token && !refreshed.unusable) core->rest(generation);
    }
  }
  // Returned directly rather than through `fresh`, which would refuse a new token whose whole
  // lifetime is 30 s or less.
  if (refreshed.token) co_return *refreshed.token;
  // A record whose refresh token is missing or does not decrypt can never refresh: the person has to sign
  // in again, so it answers as signed out (the record stays until sign-out or a new sign-in).
  if (!refreshed.unusable) {
    // Tells the remaining cases apart, including calls that skipped the refresh because of the
    // rest period: with a record the account is unreachable, without one the person is signed out.
    auto record = stored_or_nothing(*core->db_);  // the kept settings document: see `refresh`
    if (record)
      co_return std::unexpected(CloudError::failure(CloudErrorCode::unreachable, std::string(kUnreachableText)));
  }
  co_return std::unexpected(CloudError::failure(CloudErrorCode::signed_out, std::string(kSignedOutText)));
}

asio::awaitable<db::Result<void>> Account::sign_out() const {
  auto core = core_;
  auto read = [db = core->db_] { return stored_in(*db); };
  // The record is read first because the revocation below still needs its endpoint, client id and
  // refresh token after the stored copy is cleared.
  auto record = co_await runtime::blocking(read);
  if (!record) co_return std::unexpected(std::move(record).error());
  // Done before the stored record is cleared and even when there is none: it raises the
  // generation, so a refresh still out cannot put a token back.
  core->clear_memory();
  if (!*record) co_return db::Result<void>{};
  auto clear = [core] { return core->store(std::nullopt); };
  if (auto cleared = co_await runtime::blocking(clear); !cleared) {
    co_return std::unexpected(std::move(cleared).error());
  }
  const Json& r = **record;
  const std::string endpoint = str_of(r, "revocation_endpoint");
  // From here on the person is already signed out locally, so no later problem is returned as a
  // failure. A record without a revocation endpoint simply ends here.
  if (endpoint.empty()) co_return db::Result<void>{};
  auto token = core->fernet_.decrypt(str_of(r, "refresh_token"));
  if (!token) {
    log::event(log::Level::info, kModule, "account_revoke_failed");
    co_return db::Result<void>{};
  }
  if (!usable_endpoint(endpoint, "revocation")) co_return db::Result<void>{};
  auto request = http::form_request(
      "POST", endpoint,
      {{"token", *token}, {"token_type_hint", "refresh_token"}, {"client_id", str_of(r, "client_id")}});
  request.timeout = kProviderTimeout;
  auto answer = co_await core->client_->send(std::move(request));
  if (!answer) log::event(log::Level::info, kModule, "account_revoke_failed", {{"error", answer.error().message}});
  co_return db::Result<void>{};
}

void Account::forget() const {
  // The flow is taken out first, so `status_now` stops reporting a pending sign-in before the
  // listener is stopped.
  if (auto flow = core_->take_flow()) core_->close(flow);
  core_->clear_memory();
}

}  // namespace quorvia::account
