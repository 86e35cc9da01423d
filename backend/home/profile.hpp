#pragma once
// The person's profile: a display name and an avatar (a picture kept as a cloud asset, or an emoji). The
// cloud keeps it for the signed-in account; this desktop holds only the last profile it read or wrote, in
// memory, and answers that copy only while the cloud cannot be read. Nothing of it is stored locally.
//
// Cloud form: an object whose "display_name" is a trimmed one-line text of at most 80 characters ("" for
// none) and whose "avatar" is "asset:" followed by a picture's id, an emoji of 1 to 16 characters, or ""
// for none. Other members are kept in the copy and never sent back.
//
//   auto profile = co_await profiles.load(cloud);                         // never fails
//   auto name = profile::name_from(profile, account.name());              // the name for a turn
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/cloud/cloud_configs.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia::profile {

inline constexpr std::string_view kPath = "/api/v1/profile";
inline constexpr std::string_view kAssetPrefix = "asset:";
inline constexpr std::size_t kMaxName = 80;
inline constexpr std::size_t kMaxAvatarText = 16;
inline constexpr std::string_view kBadNameText = "A display name is one line of at most 80 characters.";
inline constexpr std::string_view kBadAvatarText = "'avatar' is a picture (PNG, JPEG, WebP or GIF) or an emoji.";

// The memory copy of the profile. Starts empty and is never persisted. Every member may be called from any
// thread; the lock is held only to copy a profile in or out, never while the cloud is asked. The
// asynchronous members use the object after they suspend: keep it alive until they finish.
class Profiles {
 public:
  // The value when it is an object, else an empty object; stored as the copy (replacing the earlier one)
  // and returned.
  Json keep(const Json& value);
  // Drops the copy.
  void forget();
  // A copy of the copy, or nothing.
  [[nodiscard]] std::optional<Json> copy() const;

  // GET /api/v1/profile: the cloud's profile, kept as the copy. When the cloud fails, logs
  // "profile_unread" and answers the copy, or an empty object when there is none. Never fails.
  asio::awaitable<Json> load(std::shared_ptr<const cloud_configs::CloudConfigsClient> cloud);
  // PUT /api/v1/profile with `changes` (only the keys being changed): the whole profile the cloud answers,
  // kept as the copy, or the cloud's error (the copy stays as it was).
  asio::awaitable<cloud_configs::CloudResult<Json>> save(std::shared_ptr<const cloud_configs::CloudConfigsClient> cloud,
                                                         Json changes);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Json> copy_;  // null: no copy
};

// The display-name rule: the text trimmed of Unicode white space at both ends, which must then be one line
// (no line feed or carriage return) of at most 80 characters. "" passes and clears the name. Fails with
// `kBadNameText`.
[[nodiscard]] std::expected<std::string, std::string> check_name(std::string_view text);

// A copy of the value's "profile" member when it is an object, else an empty object.
[[nodiscard]] Json of(const Json& value);

// The name a turn uses: the profile's "display_name" when it is a non-empty text, as stored; else the
// fallback as given when it is not blank; else nothing.
[[nodiscard]] std::optional<std::string> name_from(const Json& profile, const std::optional<std::string>& fallback);

// The asset id of an "avatar" that is "asset:" followed by an id the cloud accepts (64 lower-case hex
// digits); nothing for any other avatar, so that no request is ever made for a malformed reference.
[[nodiscard]] std::optional<std::string> asset_id(const Json& profile);

}  // namespace quorvia::profile
