// The person's profile:
//   GET /api/v1/profile   the whole profile
//   PUT /api/v1/profile   only the keys being changed ("display_name", "avatar", each a text); answers the
//                         whole profile after the change
// The profile lives in CloudData::areas["profile"] and starts as {"display_name": "", "avatar": ""}; what
// tests put there (other keys, values of other types) is kept and answered.
#include "tests/peers/fake_cloud.hpp"

namespace quorvia::testing {
namespace {

constexpr std::string_view kProfileArea = "profile";

// The profile as kept; a test may have put a value of another type there, which GET answers as it is.
Json& profile_of(CloudData& data) {
  Json& area = data.areas[std::string(kProfileArea)];
  if (area.is_null()) {
    area = Json::object();
    area["display_name"] = "";
    area["avatar"] = "";
  }
  return area;
}

}  // namespace

namespace fake_cloud {

void install_profile(FakeCloud& cloud) {
  cloud.route("GET", "/api/v1/profile", [&cloud](const CloudRequest&) {
    return cloud.with([](CloudData& data) { return CloudAnswer::json(200, profile_of(data)); });
  });
  cloud.route("PUT", "/api/v1/profile", [&cloud](const CloudRequest& request) {
    const auto body = request.json();
    if (!body || !body->is_object()) return CloudAnswer::detail(422, "The profile must be an object.");
    for (const auto& [key, value] : body->items()) {
      if (key != "display_name" && key != "avatar")
        return CloudAnswer::detail(422, "Only the name and the avatar can be changed.");
      if (!value.is_string()) return CloudAnswer::detail(422, "The name and the avatar are texts.");
    }
    return cloud.with([&](CloudData& data) {
      Json& profile = profile_of(data);
      if (!profile.is_object()) profile = Json::object();
      for (const auto& [key, value] : body->items()) profile[key] = value;
      return CloudAnswer::json(200, profile);
    });
  });
}

}  // namespace fake_cloud

Json FakeCloud::profile() {
  return with([](CloudData& data) { return profile_of(data); });
}

void FakeCloud::set_profile(Json profile) {
  with([&](CloudData& data) { data.areas[std::string(kProfileArea)] = std::move(profile); });
}

}  // namespace quorvia::testing
