/*
 * Keeps the last profile the cloud service answered with in memory, and reads single fields out of
 * profile objects. Both loading and saving pass the answer through keep(), so the copy follows
 * what the service returned. The mutex guards only the pointer to that copy; the JSON behind it is
 * const and is replaced whole.
 */
#include "backend/home/profile.hpp"

#include <utility>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/text.hpp"

namespace quorvia::profile {
namespace {

constexpr std::string_view kModule = "quorvia::profile";

}  // namespace

Json Profiles::keep(const Json& value) {
  Json profile = value.is_object() ? value : Json::object();
  // The copy is built before the lock is taken, which keeps the locked part down to a pointer
  // move.
  auto kept = std::make_shared<const Json>(profile);
  std::lock_guard lock(mutex_);
  copy_ = std::move(kept);
  return profile;
}

void Profiles::forget() {
  std::lock_guard lock(mutex_);
  copy_.reset();
}

std::optional<Json> Profiles::copy() const {
  std::shared_ptr<const Json> kept;
  {
    std::lock_guard lock(mutex_);
    // Holding the shared pointer keeps this JSON alive after the lock is gone, even if keep() or
    // forget() replaces it meanwhile.
    kept = copy_;
  }
  if (!kept) return std::nullopt;
  return *kept;
}

// A failed read is logged and answered with the last kept profile, or with an empty object when
// there is none, so the caller gets no error.
asio::awaitable<Json> Profiles::load(std::shared_ptr<const cloud_configs::CloudConfigsClient> cloud) {
  auto read = co_await cloud->call("GET", std::string(kPath));
  if (read) co_return keep(*read);
  log::event(log::Level::info, kModule, "profile_unread", {{"error", read.error().text()}});
  co_return copy().value_or(Json::object());
}

asio::awaitable<cloud_configs::CloudResult<Json>> Profiles::save(
    std::shared_ptr<const cloud_configs::CloudConfigsClient> cloud, Json changes) {
  auto written = co_await cloud->call("PUT", std::string(kPath), std::move(changes), std::nullopt);
  // On failure the kept copy stays as it was. On success the service's answer is kept, not
  // `changes`.
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return keep(*written);
}

std::expected<std::string, std::string> check_name(std::string_view given) {
  // Both limits apply to the trimmed text, and the length is counted in characters. An empty name
  // passes.
  const std::string_view trimmed = text::trim(given);
  if (trimmed.find_first_of("\n\r") != std::string_view::npos || text::char_count(trimmed) > kMaxName) {
    return std::unexpected(std::string(kBadNameText));
  }
  return std::string(trimmed);
}

Json of(const Json& value) {
  const Json* profile = json::find(value, "profile");
  return profile != nullptr && profile->is_object() ? *profile : Json::object();
}

std::optional<std::string> name_from(const Json& profile, const std::optional<std::string>& fallback) {
  // An empty display name counts as missing. The fallback must hold more than blanks, but is
  // returned untrimmed.
  if (auto name = json::string_at(profile, "display_name"); name && !name->empty()) return name;
  if (fallback && !text::trim(*fallback).empty()) return fallback;
  return std::nullopt;
}

std::optional<std::string> asset_id(const Json& profile) {
  const auto avatar = json::string_at(profile, "avatar");
  // An avatar without the prefix, or whose remainder is no content id, gives nothing.
  if (!avatar || !avatar->starts_with(kAssetPrefix)) return std::nullopt;
  std::string id = avatar->substr(kAssetPrefix.size());
  if (!cloud_configs::is_content_id(id)) return std::nullopt;
  return id;
}

}  // namespace quorvia::profile
