// Pictures (/api/v1/assets) and skill files (/api/v1/skill-files), each named by the SHA-256 of its bytes.
#include "tests/peers/fake_cloud.hpp"

namespace quorvia::testing {
namespace {

// Keeps two stores of blobs, one map for pictures and one for skill files, behind PUT, GET and
// DELETE routes. A PUT hashes the body and answers the hash as the id; the shared GET and DELETE
// handlers look that id up in the map picked by a pointer to member. Routes and the accessors at
// the end work on the same maps through `with`, so a test can read what a client uploaded or plant
// a blob for it to fetch.
constexpr std::string_view kAssets = "/api/v1/assets";
constexpr std::string_view kFiles = "/api/v1/skill-files";

// The match is exact: "image/png" passes, while "IMAGE/PNG" or "image/png; q=1" does not.
bool is_picture_type(std::string_view type) {
  return type == "image/png" || type == "image/jpeg" || type == "image/webp" || type == "image/gif";
}

CloudAnswer upload_answer(const std::string& id) {
  Json body = Json::object();
  body["id"] = id;
  return CloudAnswer::json(200, body);
}

// GET and DELETE of one blob of `which` (a member of CloudData).
void install_blob_routes(FakeCloud& cloud, std::string_view base, std::map<std::string, Blob> CloudData::*which) {
  cloud.route("GET", std::string(base) + "/{id}", [&cloud, which](const CloudRequest& request) {
    return cloud.with([&](CloudData& data) {
      const auto& blobs = data.*which;
      const auto it = blobs.find(request.params.at("id"));
      if (it == blobs.end()) return CloudAnswer::detail(404, "Not Found");
      CloudAnswer answer = CloudAnswer::bytes(it->second.data, it->second.content_type);
      // Uploads leave this at its default; a test sets it through `set_asset` or `set_file`.
      answer.repeated_to = it->second.repeated_to;
      return answer;
    });
  });
  cloud.route("DELETE", std::string(base) + "/{id}", [&cloud, which](const CloudRequest& request) {
    // Erasing an unknown id does nothing, so repeating a DELETE gets the same empty answer.
    cloud.with([&](CloudData& data) { (data.*which).erase(request.params.at("id")); });
    return CloudAnswer::empty();
  });
}

}  // namespace

namespace fake_cloud {

void install_assets(FakeCloud& cloud) {
  cloud.route("PUT", std::string(kAssets), [&cloud](const CloudRequest& request) {
    const std::string type(request.headers.get("Content-Type").value_or(""));
    // A missing Content-Type has become "" and is refused here, before the body is looked at.
    if (!is_picture_type(type)) return CloudAnswer::detail(415, "Only PNG, JPEG, WebP and GIF pictures are accepted.");
    if (request.body.empty()) return CloudAnswer::detail(422, "The picture is empty.");
    const std::string id = sha256_hex(request.body);
    // The same bytes give the same id, so a second upload replaces the blob, including its type.
    cloud.with([&](CloudData& data) { data.assets[id] = Blob{request.body, type}; });
    return upload_answer(id);
  });
  install_blob_routes(cloud, kAssets, &CloudData::assets);

  cloud.route("PUT", std::string(kFiles), [&cloud](const CloudRequest& request) {
    // Unlike pictures, any body is taken, even an empty one, and the request's Content-Type is
    // ignored.
    const std::string id = sha256_hex(request.body);
    cloud.with([&](CloudData& data) { data.files[id] = Blob{request.body, "application/octet-stream"}; });
    return upload_answer(id);
  });
  install_blob_routes(cloud, kFiles, &CloudData::files);
}

}  // namespace fake_cloud

std::optional<Blob> FakeCloud::asset(std::string_view id) {
  return with([&](CloudData& data) -> std::optional<Blob> {
    const auto it = data.assets.find(std::string(id));
    return it == data.assets.end() ? std::nullopt : std::optional<Blob>(it->second);
  });
}

void FakeCloud::set_asset(std::string id, Blob blob) {
  // The id is stored as given, without comparing it to the hash of the bytes.
  with([&](CloudData& data) { data.assets[std::move(id)] = std::move(blob); });
}

std::optional<Blob> FakeCloud::file(std::string_view id) {
  return with([&](CloudData& data) -> std::optional<Blob> {
    const auto it = data.files.find(std::string(id));
    return it == data.files.end() ? std::nullopt : std::optional<Blob>(it->second);
  });
}

void FakeCloud::set_file(std::string id, Blob blob) {
  with([&](CloudData& data) { data.files[std::move(id)] = std::move(blob); });
}

}  // namespace quorvia::testing
