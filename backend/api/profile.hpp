#pragma once
// The profile routes (GET and PUT /api/v1/profile) and the profile as the rest of the backend reads it.
// The page sees {"display_name", "avatar"}: the name ("" for none) and the avatar as a data URL for a
// picture, the emoji itself, or null.
#include <memory>
#include <optional>
#include <string>

#include "backend/api/routes.hpp"
#include "backend/cloud/cloud_configs.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::profile {

// The body of PUT /api/v1/profile: an object (unknown keys ignored) or an array of the two fields in this
// order (one element leaves the avatar as it is).
struct Request {
  std::optional<std::string> display_name;           // absent or null: unchanged
  std::optional<std::optional<std::string>> avatar;  // absent: unchanged; null: cleared; else the new one
};

// The profile as the cloud has it now, kept as the memory copy; the copy (or an empty object after start-up
// and sign-out) when the cloud cannot be read. Never fails; every call asks the cloud.
[[nodiscard]] asio::awaitable<Json> stored(std::shared_ptr<State> state);

// The page's form of a profile: exactly {"display_name", "avatar"}. An "asset:" avatar becomes the
// picture's data URL, or null when the picture cannot be had or the reference is malformed (nothing is
// requested then). Never fails.
[[nodiscard]] asio::awaitable<Json> answer(std::shared_ptr<State> state, Json profile);

// GET /api/v1/profile: 200 with the page's form of `stored`.
asio::awaitable<Response> get(std::shared_ptr<State> state, api::Request request);

// PUT /api/v1/profile: checks the name (one line of at most 80 characters once trimmed) and the avatar (a
// PNG, JPEG, WebP or GIF data URL, uploaded as a cloud asset; an emoji of at most 16 characters; or null),
// sends only the changed keys to the cloud and answers the page's form of the profile the cloud answers.
// The picture the profile no longer names is deleted. 422 for a broken rule, the cloud error's answer
// when the picture or the profile cannot be written; a body of the wrong shape is refused in plain text.
asio::awaitable<Response> put(std::shared_ptr<State> state, api::Request request);

// PUT /api/v1/me with {"email", "name"}, in this order: tells the cloud who the signed-in person is. The
// answer is not read; fails with the cloud's error.
asio::awaitable<cloud_configs::CloudResult<void>> introduce(
    std::shared_ptr<const cloud_configs::CloudConfigsClient> cloud, std::string email, std::string name);

}  // namespace quorvia::api::profile
