/*
 * Reads and writes the person's profile, which is kept in the cloud, and turns it into the form
 * the page shows. A PUT goes through fixed stages: decode the body, read the old profile, check
 * the name, check or upload the avatar, save the changed keys, then delete the picture that was
 * replaced. Both routes finish in `answer`, which fetches a picture reference as a data URL.
 */
#include "backend/api/profile.hpp"

#include <fmt/format.h>

#include <expected>
#include <utility>

#include "backend/api/desktops.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/cloud_configs.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/json.hpp"
#include "backend/common/text.hpp"
#include "backend/home/profile.hpp"

namespace quorvia::api::profile {
namespace {

namespace model = quorvia::profile;

constexpr std::string_view kDataPrefix = "data:";

// A text field that may be null; the table's rejection for any other type.
std::expected<std::optional<std::string>, std::string> text_or_null(const Json& value, std::string_view field) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string())
    return std::unexpected(fmt::format("{}: invalid type: {}, expected a string", field, kind_of(value)));
  return std::optional<std::string>(value.get<std::string>());
}

std::expected<Request, std::string> decode(const Json& body, std::string_view text) {
  const Json* name = nullptr;
  const Json* avatar = nullptr;
  if (body.is_object()) {
    // The parsed object no longer shows that a key came twice, so the raw text is searched for
    // repeats.
    for (const auto field : {"display_name", "avatar"}) {
      if (repeated_at_top(text, field)) return std::unexpected(fmt::format("duplicate field `{}`", field));
    }
    name = json::find(body, "display_name");
    avatar = json::find(body, "avatar");
  } else if (body.is_array()) {
    if (body.empty() || body.size() > 2) {
      return std::unexpected(fmt::format("invalid length {}, expected struct Request with 2 elements", body.size()));
    }
    // An array gives the fields by position: ["Ann"] sets only the name, and [null, null] leaves
    // the name and clears the avatar.
    name = &body[0];
    if (body.size() == 2) avatar = &body[1];
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected struct Request", kind_of(body)));
  }
  Request request;
  if (name != nullptr) {
    auto given = text_or_null(*name, "display_name");
    if (!given) return std::unexpected(std::move(given).error());
    request.display_name = std::move(*given);
  }
  if (avatar != nullptr) {
    auto given = text_or_null(*avatar, "avatar");
    if (!given) return std::unexpected(std::move(given).error());
    // Assigning the inner optional sets the outer one even for null, which is how `put` tells a
    // cleared avatar from an absent one.
    request.avatar = std::move(*given);
  }
  return request;
}

// The emoji form of an avatar text: at most 16 characters as given, not blank; stored trimmed.
std::expected<std::string, ApiError> emoji(std::string_view given) {
  const std::string_view trimmed = text::trim(given);
  // The length counts before trimming: 16 characters and one space make 17 and are refused, though
  // the trimmed text would fit.
  if (text::char_count(given) > model::kMaxAvatarText || trimmed.empty()) {
    return std::unexpected(ApiError::unprocessable(std::string(model::kBadAvatarText)));
  }
  return std::string(trimmed);
}

}  // namespace

asio::awaitable<cloud_configs::CloudResult<void>> introduce(
    std::shared_ptr<const cloud_configs::CloudConfigsClient> cloud, std::string email, std::string name) {
  Json person = Json::object();
  person["email"] = std::move(email);
  person["name"] = std::move(name);
  auto sent = co_await cloud->call("PUT", "/api/v1/me", std::move(person), std::nullopt);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return cloud_configs::CloudResult<void>{};
}

asio::awaitable<Json> stored(std::shared_ptr<State> state) {
  auto cloud = desktops::client(*state);
  co_return co_await state->profiles.load(std::move(cloud));
}

asio::awaitable<Json> answer(std::shared_ptr<State> state, Json profile) {
  // Stays null when the avatar is empty, too large, malformed or cannot be fetched, so a picture
  // problem does not fail the whole answer.
  Json avatar = nullptr;
  if (auto given = json::string_at(profile, "avatar"); given && !given->empty()) {
    if (!given->starts_with(model::kAssetPrefix)) {
      // No text this desktop writes comes near the largest picture; a larger one is not passed on.
      if (given->size() <= cloud_configs::kMaxPictureBytes) avatar = std::move(*given);
    } else if (auto id = model::asset_id(profile)) {
      auto url = co_await state->cloud_store.image_data_url(std::move(*id));
      if (url) avatar = std::move(*url);
    }
  }
  Json out = Json::object();
  out["display_name"] = json::string_at(profile, "display_name").value_or("");
  out["avatar"] = std::move(avatar);
  co_return out;
}

asio::awaitable<Response> get(std::shared_ptr<State> state, api::Request) {
  Json profile = co_await stored(state);
  Json shown = co_await answer(state, std::move(profile));
  co_return json_response(shown);
}

asio::awaitable<Response> put(std::shared_ptr<State> state, api::Request request) {
  auto given = decode(request.json, request.body);
  if (!given) co_return shape_error(given.error());
  // Read before the save, since afterwards the former picture's id could no longer be learned from
  // the profile.
  const Json old = co_await stored(state);

  Json changes = Json::object();
  if (given->display_name) {
    // The name is checked before the avatar, so a refused name leaves no uploaded picture behind.
    auto name = model::check_name(*given->display_name);
    if (!name) co_return error_response(ApiError::unprocessable(std::move(name).error()));
    changes["display_name"] = std::move(*name);
  }
  if (given->avatar) {
    const std::optional<std::string>& avatar = *given->avatar;
    if (!avatar) {
      // A cleared avatar is sent as empty text, which `answer` shows as null.
      changes["avatar"] = "";
    } else if (avatar->starts_with(kDataPrefix)) {
      auto id = co_await state->cloud_store.upload_image(*avatar);
      if (!id) co_return error_response(ApiError::from(id.error()));
      // The profile keeps only a reference to the picture: the prefix followed by the asset id.
      changes["avatar"] = std::string(model::kAssetPrefix) + *id;
    } else {
      auto text = emoji(*avatar);
      if (!text) co_return error_response(text.error());
      changes["avatar"] = std::move(*text);
    }
  }

  auto saved = co_await state->profiles.save(desktops::client(*state), std::move(changes));
  if (!saved) co_return error_response(ApiError::from(saved.error()));

  // The picture the profile no longer names; its deletion's failures are only logged.
  if (auto old_id = model::asset_id(old)) {
    const auto now = json::string_at(*saved, "avatar");
    // Runs only after a successful save, so a failed one does not cost the picture still in use. A
    // change of name alone leaves the same reference, and nothing is deleted; a saved profile with
    // no avatar text counts as no longer naming it.
    if (now != std::string(model::kAssetPrefix) + *old_id) co_await state->cloud_store.delete_asset(std::move(*old_id));
  }
  Json shown = co_await answer(state, std::move(*saved));
  co_return json_response(shown);
}

}  // namespace quorvia::api::profile
