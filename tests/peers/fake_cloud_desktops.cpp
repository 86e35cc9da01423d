// The person's desktops and who the person is:
//   PUT    /api/v1/desktops/{install_id}             the desktop's record {name, os, app_version, closed, ai?};
//                                                   answers the record as kept
//   GET    /api/v1/desktops                          {"desktops": [records in the order first reported]}
//   POST   /api/v1/desktops/{install_id}/disconnect  sets "disconnected_at"; answers the record
//   POST   /api/v1/desktops/{install_id}/reconnect   clears it (null); answers the record
//   DELETE /api/v1/desktops/{install_id}             removes the record (204)
//   PUT    /api/v1/me                                {email, name}: kept as the person
//   GET    /api/v1/ai-providers/models               the cloud's own model list
// A record as kept: install_id, name, os, app_version, status ("running", or "closed" after a closed
// report), last_seen (UTC, microseconds, so later reports sort later), closed_at, disconnected_at, ai (the
// last offer; a closed report keeps it). An unknown id answers 404. The records live in
// CloudData::areas["desktops"] (an object by install id), the person in areas["me"], the model list in
// areas["cloud_models"].
#include "tests/peers/fake_cloud_desktops.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quorvia::testing {
namespace {

constexpr std::string_view kDesktopsArea = "desktops";

Json& desktops_of(CloudData& data) {
  Json& area = data.areas[std::string(kDesktopsArea)];
  if (!area.is_object()) area = Json::object();
  return area;
}

// Now as "YYYY-MM-DDTHH:MM:SS.uuuuuu+00:00"; strictly later than the last one this process made.
std::string stamp() {
  static std::mutex mutex;
  static long long last = 0;
  std::lock_guard lock(mutex);
  long long micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (micros <= last) micros = last + 1;
  last = micros;
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  const auto n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof(text) - n, ".%06lld+00:00", micros % 1000000);
  return text;
}

Json default_cloud_models() {
  Json model = Json::object();
  model["id"] = "cloud-large";
  model["label"] = "Cloud Large";
  Json entry = Json::object();
  entry["provider"] = "quorvia";
  entry["label"] = "Quorvia Cloud";
  entry["configured"] = true;
  entry["models"] = Json::array({model});
  entry["error"] = nullptr;
  Json out = Json::object();
  out["providers"] = Json::array({entry});
  return out;
}

}  // namespace

namespace fake_cloud {

void install_desktops(FakeCloud& cloud) {
  cloud.route("PUT", "/api/v1/desktops/{install_id}", [&cloud](const CloudRequest& request) {
    const auto body = request.json();
    if (!body || !body->is_object()) return CloudAnswer::detail(422, "A desktop record is an object.");
    const std::string id = request.params.at("install_id");
    return cloud.with([&](CloudData& data) {
      Json& all = desktops_of(data);
      Json& record = all[id];
      if (!record.is_object()) {
        record = Json::object();
        record["install_id"] = id;
        record["disconnected_at"] = nullptr;
        record["closed_at"] = nullptr;
        record["ai"] = Json::array();
      }
      for (const char* key : {"name", "os", "app_version"}) record[key] = json::member_or_null(*body, key);
      const bool closed = json::find(*body, "closed") != nullptr && (*body)["closed"] == true;
      record["status"] = closed ? "closed" : "running";
      record["last_seen"] = stamp();
      if (closed) record["closed_at"] = record["last_seen"];
      if (const Json* ai = json::find(*body, "ai")) record["ai"] = *ai;
      return CloudAnswer::json(200, record);
    });
  });
  cloud.route("GET", "/api/v1/desktops", [&cloud](const CloudRequest&) {
    return cloud.with([](CloudData& data) {
      Json list = Json::array();
      for (const auto& [id, record] : desktops_of(data).items()) list.push_back(record);
      Json out = Json::object();
      out["desktops"] = std::move(list);
      return CloudAnswer::json(200, out);
    });
  });
  for (const bool disconnect : {true, false}) {
    const std::string pattern =
        disconnect ? "/api/v1/desktops/{install_id}/disconnect" : "/api/v1/desktops/{install_id}/reconnect";
    cloud.route("POST", pattern, [&cloud, disconnect](const CloudRequest& request) {
      const std::string id = request.params.at("install_id");
      auto answer = cloud.with([&](CloudData& data) {
        Json& all = desktops_of(data);
        if (!all.contains(id)) return CloudAnswer::detail(404, "No such desktop.");
        all[id]["disconnected_at"] = disconnect ? Json(stamp()) : Json(nullptr);
        return CloudAnswer::json(200, all[id]);
      });
      // The desktop learns it at once through its held work poll.
      if (answer.status == 200) cloud.tell_work(id);
      return answer;
    });
  }
  cloud.route("DELETE", "/api/v1/desktops/{install_id}", [&cloud](const CloudRequest& request) {
    const std::string id = request.params.at("install_id");
    return cloud.with([&](CloudData& data) {
      Json& all = desktops_of(data);
      if (!all.contains(id)) return CloudAnswer::detail(404, "No such desktop.");
      all.erase(id);
      return CloudAnswer::empty();
    });
  });
  cloud.route("PUT", "/api/v1/me", [&cloud](const CloudRequest& request) {
    const auto body = request.json();
    if (!body || !body->is_object()) return CloudAnswer::detail(422, "The person is an object.");
    return cloud.with([&](CloudData& data) {
      data.areas["me"] = *body;
      return CloudAnswer::json(200, *body);
    });
  });
  cloud.route("GET", "/api/v1/ai-providers/models", [&cloud](const CloudRequest&) {
    return cloud.with([](CloudData& data) {
      Json& models = data.areas["cloud_models"];
      if (models.is_null()) models = default_cloud_models();
      return CloudAnswer::json(200, models);
    });
  });
}

}  // namespace fake_cloud

std::vector<Json> desktop_records(FakeCloud& cloud) {
  return cloud.with([](CloudData& data) {
    std::vector<Json> out;
    for (const auto& [id, record] : desktops_of(data).items()) out.push_back(record);
    return out;
  });
}

std::optional<Json> desktop_record(FakeCloud& cloud, std::string_view install_id) {
  return cloud.with([&](CloudData& data) -> std::optional<Json> {
    const Json& all = desktops_of(data);
    auto it = all.find(std::string(install_id));
    if (it == all.end()) return std::nullopt;
    return *it;
  });
}

void set_desktop(FakeCloud& cloud, Json record) {
  const std::string id = json::string_at(record, "install_id").value_or("");
  cloud.with([&](CloudData& data) { desktops_of(data)[id] = std::move(record); });
}

Json introduced_person(FakeCloud& cloud) {
  return cloud.with([](CloudData& data) { return data.areas["me"]; });
}

}  // namespace quorvia::testing
