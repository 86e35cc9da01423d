// The cloud's queue of remote turns, as a requesting desktop uses it:
//   POST /api/v1/turns                {agent, home, kind, request, from} -> {"id", "status": "queued"}
//   GET  /api/v1/turns/{id}?wait=25   the job; held open until the job ends (no time limit here)
//   POST /api/v1/turns/{id}/cancel    the job becomes "cancelled" unless it has ended
// Jobs live in CloudData::areas["turns"]; tests end them with `settle_turn`. A 409 on queueing (the home
// desktop is not there) is an injected fault.
#include <map>
#include <mutex>

#include "tests/peers/fake_cloud.hpp"

namespace quorvia::testing {
namespace {

constexpr std::string_view kArea = "turns";

bool ended(const Json& job) {
  const auto status = json::string_at(job, "status").value_or("");
  return status == "done" || status == "failed" || status == "cancelled";
}

// Polls held open, by cloud and job id. Streams are not JSON, so they live beside the cloud's data.
std::mutex g_mutex;
std::map<const FakeCloud*, std::multimap<std::string, std::shared_ptr<EventStream>>> g_waiting;

void answer_waiting(const FakeCloud* cloud, const std::string& id, const Json& job) {
  std::vector<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard lock(g_mutex);
    auto& waiting = g_waiting[cloud];
    auto [from, to] = waiting.equal_range(id);
    for (auto it = from; it != to; ++it) streams.push_back(it->second);
    waiting.erase(from, to);
  }
  for (const auto& stream : streams) {
    stream->send_raw(json::dump(job));
    stream->end();
  }
}

Json& jobs_of(CloudData& data) {
  Json& area = data.areas[std::string(kArea)];
  if (!area.is_object()) area = Json::object();
  return area;
}

}  // namespace

namespace fake_cloud {

void install_turns(FakeCloud& cloud) {
  {
    std::lock_guard lock(g_mutex);
    g_waiting.erase(&cloud);  // a cloud that reuses the address of an earlier one starts empty
  }
  cloud.route("POST", "/api/v1/turns", [&cloud](const CloudRequest& request) {
    auto body = request.json();
    if (!body || !body->is_object()) return CloudAnswer::detail(422, "The body must be a remote turn.");
    return cloud.with([&](CloudData& data) {
      Json& jobs = jobs_of(data);
      Json job = *body;
      const std::string id = "job-" + std::to_string(jobs.size() + 1);
      job["id"] = id;
      job["status"] = "queued";
      jobs[id] = job;
      Json answer = Json::object();
      answer["id"] = id;
      answer["status"] = "queued";
      return CloudAnswer::json(200, answer);
    });
  });
  cloud.route("GET", "/api/v1/turns/{id}", [&cloud](const CloudRequest& request) {
    const std::string id = request.params.at("id");
    auto job = cloud.with([&](CloudData& data) -> std::optional<Json> {
      const Json& jobs = jobs_of(data);
      if (!jobs.contains(id)) return std::nullopt;
      return jobs[id];
    });
    if (!job) return CloudAnswer::detail(404, "No such turn.");
    if (ended(*job)) return CloudAnswer::json(200, *job);
    CloudAnswer held{200, {{"Content-Type", "application/json"}}, "", cloud.open_stream()};
    {
      std::lock_guard lock(g_mutex);
      g_waiting[&cloud].emplace(id, held.stream);
    }
    // The job may have ended between the read and the registration.
    auto now = cloud.with([&](CloudData& data) { return jobs_of(data)[id]; });
    if (ended(now)) answer_waiting(&cloud, id, now);
    return held;
  });
  cloud.route("POST", "/api/v1/turns/{id}/cancel", [&cloud](const CloudRequest& request) {
    const std::string id = request.params.at("id");
    auto job = cloud.with([&](CloudData& data) -> std::optional<Json> {
      Json& jobs = jobs_of(data);
      if (!jobs.contains(id)) return std::nullopt;
      if (!ended(jobs[id])) jobs[id]["status"] = "cancelled";
      return jobs[id];
    });
    if (!job) return CloudAnswer::detail(404, "No such turn.");
    answer_waiting(&cloud, id, *job);
    return CloudAnswer::json(200, *job);
  });
}

}  // namespace fake_cloud

std::vector<Json> FakeCloud::turn_jobs() {
  return with([](CloudData& data) {
    std::vector<Json> out;
    for (const auto& [id, job] : jobs_of(data).items()) out.push_back(job);
    return out;
  });
}

void FakeCloud::settle_turn(std::string_view id, const Json& fields) {
  const std::string key(id);
  auto job = with([&](CloudData& data) -> std::optional<Json> {
    Json& jobs = jobs_of(data);
    if (!jobs.contains(key)) return std::nullopt;
    for (const auto& [name, value] : fields.items()) jobs[key][name] = value;
    return jobs[key];
  });
  if (job && ended(*job)) answer_waiting(this, key, *job);
}

}  // namespace quorvia::testing
