// The cloud's queue of remote turns, for the desktop that queues a turn and the one that serves it:
//   POST /api/v1/turns                   {agent, home, kind, request, from} -> {"id", "status": "queued"}
//   GET  /api/v1/turns/{id}?wait=N       the job; held until it ends or N seconds pass
//   POST /api/v1/turns/{id}/cancel       the job becomes "cancelled" unless it has ended
//   POST /api/v1/desktops/{id}/work?wait=N
//        {"cancelled": ids of this desktop's running jobs cancelled since, "turns": its queued jobs (each
//        {"id", "agent", "kind", "request"}, now "running"), "disconnected"}; held until there is something
//        to say or N seconds pass
//   A disconnect or reconnect of a desktop (fake_cloud_desktops.cpp) answers its held work poll at once.
//   POST /api/v1/turns/{id}/result       {"result"} ends the job "done", {"error", "error_status",
//                                        "error_code"} ends it "failed"; a job that has ended keeps its end
// Jobs live in CloudData::areas["turns"]; tests may also end them with `settle_turn`. A 409 on queueing
// (the home desktop is not there) is an injected fault.
#include <map>

#include "tests/peers/fake_cloud.hpp"

namespace quorvia::testing {
namespace {

constexpr std::string_view kTurnsArea = "turns";
constexpr int kMaxWait = 60;

bool ended(const Json& job) {
  const auto status = json::string_at(job, "status").value_or("");
  return status == "done" || status == "failed" || status == "cancelled";
}

Json& jobs_of(CloudData& data) {
  Json& area = data.areas[std::string(kTurnsArea)];
  if (!area.is_object()) area = Json::object();
  return area;
}

// Whether the person has disconnected the desktop `id` (its record's "disconnected_at" is set).
bool disconnected(CloudData& data, const std::string& id) {
  auto it = data.areas.find("desktops");
  if (it == data.areas.end()) return false;
  const Json* record = nullptr;
  if (it->second.is_object()) record = json::find(it->second, id);
  if (it->second.is_array()) {
    for (const auto& entry : it->second) {
      if (json::string_at(entry, "install_id") == id) record = &entry;
    }
  }
  const Json* cut = record != nullptr ? json::find(*record, "disconnected_at") : nullptr;
  return cut != nullptr && !cut->is_null();
}

// Polls held open, by job id (job polls) or desktop id (work polls). A held poll is answered once: by an
// event, or when its wait ends. Held weakly: the connection that writes the answer owns its stream.
using Held = std::shared_ptr<EventStream>;
struct Waiting {
  std::multimap<std::string, std::weak_ptr<EventStream>> jobs;
  std::multimap<std::string, std::weak_ptr<EventStream>> work;
};

std::vector<Held> take(FakeCloud& cloud, std::multimap<std::string, std::weak_ptr<EventStream>> Waiting::*which,
                       const std::string& key, const Held& only = nullptr) {
  return cloud.with([&](CloudData& data) {
    std::vector<Held> out;
    auto& waiting = data.kept<Waiting>(kTurnsArea).*which;
    auto [from, to] = waiting.equal_range(key);
    for (auto it = from; it != to;) {
      Held stream = it->second.lock();
      if (stream != nullptr && only != nullptr && stream != only) {
        ++it;
        continue;
      }
      if (stream != nullptr) out.push_back(std::move(stream));
      it = waiting.erase(it);
    }
    return out;
  });
}

void answer(const std::vector<Held>& streams, const Json& body) {
  for (const auto& stream : streams) {
    stream->send_raw(json::dump(body));
    stream->end();
  }
}

void answer_job_polls(FakeCloud& cloud, const std::string& id, const Json& job) {
  answer(take(cloud, &Waiting::jobs, id), job);
}

// What desktop `id` is to be told now: its queued jobs (marked "running"; none while it is disconnected)
// and its running jobs cancelled since the last answer. Nothing (an empty optional) when there is nothing new and
// `always` is false.
std::optional<Json> work_for(CloudData& data, const std::string& id, bool always) {
  const bool cut = disconnected(data, id);
  Json turns = Json::array();
  Json cancelled = Json::array();
  for (auto& [job_id, job] : jobs_of(data).items()) {
    if (json::string_at(job, "home") != id) continue;
    const auto status = json::string_at(job, "status").value_or("");
    if (status == "queued" && !cut) {
      job["status"] = "running";
      Json turn = Json::object();
      turn["id"] = job_id;
      turn["agent"] = job.value("agent", Json(nullptr));
      turn["kind"] = job.value("kind", Json(nullptr));
      turn["request"] = job.value("request", Json(nullptr));
      turns.push_back(std::move(turn));
    } else if (status == "cancelled" && job.value("handed_out", false) && !job.value("cancel_told", false)) {
      job["cancel_told"] = true;
      cancelled.push_back(job_id);
    }
    if (status == "queued" && !cut) job["handed_out"] = true;
  }
  if (!always && turns.empty() && cancelled.empty() && !cut) return std::nullopt;
  Json out = Json::object();
  out["cancelled"] = std::move(cancelled);
  out["turns"] = std::move(turns);
  out["disconnected"] = cut;
  return out;
}

// Answers the held work polls of desktop `home` when there is something new for it.
void tell_home(FakeCloud& cloud, const std::string& home) {
  std::vector<Held> held = take(cloud, &Waiting::work, home);
  if (held.empty()) return;
  auto work = cloud.with([&](CloudData& data) { return work_for(data, home, true); });
  answer({held.front()}, *work);
  // Further polls of the same desktop (there should be none) are told the same nothing-new answer.
  for (std::size_t i = 1; i < held.size(); ++i) {
    Json nothing = Json::object();
    nothing["cancelled"] = Json::array();
    nothing["turns"] = Json::array();
    nothing["disconnected"] = false;
    answer({held[i]}, nothing);
  }
}

std::chrono::milliseconds wait_of(const CloudRequest& request) {
  int seconds = 0;
  if (auto given = request.query_param("wait")) {
    try {
      seconds = std::clamp(std::stoi(*given), 0, kMaxWait);
    } catch (const std::exception&) {
      seconds = 0;
    }
  }
  return std::chrono::seconds(seconds);
}

std::optional<Json> job(FakeCloud& cloud, const std::string& id) {
  return cloud.with([&](CloudData& data) -> std::optional<Json> {
    const Json& jobs = jobs_of(data);
    if (!jobs.contains(id)) return std::nullopt;
    return jobs[id];
  });
}

// Ends the job `id` with `fields` unless it has ended; tells its waiting requester and, for a cancel of a
// job already handed out, its home desktop.
std::optional<Json> end_job(FakeCloud& cloud, const std::string& id, const Json& fields) {
  auto ended_now = cloud.with([&](CloudData& data) -> std::optional<Json> {
    Json& jobs = jobs_of(data);
    if (!jobs.contains(id)) return std::nullopt;
    if (!ended(jobs[id])) {
      for (const auto& [name, value] : fields.items()) jobs[id][name] = value;
    }
    return jobs[id];
  });
  if (!ended_now) return std::nullopt;
  answer_job_polls(cloud, id, *ended_now);
  if (json::string_at(*ended_now, "status") == "cancelled") {
    tell_home(cloud, json::string_at(*ended_now, "home").value_or(""));
  }
  return ended_now;
}

}  // namespace

namespace fake_cloud {

void install_turns(FakeCloud& cloud) {
  cloud.route("POST", "/api/v1/turns", [&cloud](const CloudRequest& request) {
    auto body = request.json();
    if (!body || !body->is_object()) return CloudAnswer::detail(422, "The body must be a remote turn.");
    const std::string home = json::string_at(*body, "home").value_or("");
    const std::string id = cloud.with([&](CloudData& data) {
      Json& jobs = jobs_of(data);
      const std::string id = "job-" + std::to_string(jobs.size() + 1);
      Json job = *body;
      job["id"] = id;
      job["status"] = "queued";
      jobs[id] = std::move(job);
      return id;
    });
    tell_home(cloud, home);
    Json answer = Json::object();
    answer["id"] = id;
    answer["status"] = "queued";
    return CloudAnswer::json(200, answer);
  });
  cloud.route("GET", "/api/v1/turns/{id}", [&cloud](const CloudRequest& request) {
    const std::string id = request.params.at("id");
    CloudAnswer held{200, {{"Content-Type", "application/json"}}, "", cloud.open_stream()};
    // Read and registered in one hold of the cloud's lock, so an end posted meanwhile is not missed.
    auto found = cloud.with([&](CloudData& data) -> std::optional<Json> {
      const Json& jobs = jobs_of(data);
      if (!jobs.contains(id)) return std::nullopt;
      if (!ended(jobs[id])) data.kept<Waiting>(kTurnsArea).jobs.emplace(id, held.stream);
      return jobs[id];
    });
    if (!found) return CloudAnswer::detail(404, "No such turn.");
    if (ended(*found)) return CloudAnswer::json(200, *found);
    cloud.after(wait_of(request), [&cloud, id, stream = held.stream] {
      const auto streams = take(cloud, &Waiting::jobs, id, stream);
      if (!streams.empty()) answer(streams, job(cloud, id).value_or(Json::object()));
    });
    return held;
  });
  cloud.route("POST", "/api/v1/turns/{id}/cancel", [&cloud](const CloudRequest& request) {
    auto done = end_job(cloud, request.params.at("id"), Json{{"status", "cancelled"}});
    if (!done) return CloudAnswer::detail(404, "No such turn.");
    return CloudAnswer::json(200, *done);
  });
  cloud.route("POST", "/api/v1/turns/{id}/result", [&cloud](const CloudRequest& request) {
    auto body = request.json();
    if (!body || !body->is_object()) return CloudAnswer::detail(422, "The body must be a turn's outcome.");
    Json fields = Json::object();
    if (body->contains("result")) {
      fields["status"] = "done";
      fields["result"] = (*body)["result"];
    } else {
      fields["status"] = "failed";
      for (const char* key : {"error", "error_status", "error_code"}) fields[key] = body->value(key, Json(nullptr));
    }
    auto done = end_job(cloud, request.params.at("id"), fields);
    if (!done) return CloudAnswer::detail(404, "No such turn.");
    return CloudAnswer::json(200, Json::object());
  });
  cloud.route("POST", "/api/v1/desktops/{id}/work", [&cloud](const CloudRequest& request) {
    const std::string home = request.params.at("id");
    CloudAnswer held{200, {{"Content-Type", "application/json"}}, "", cloud.open_stream()};
    // Read and registered in one hold of the cloud's lock, so no job queued meanwhile is missed.
    auto now = cloud.with([&](CloudData& data) {
      auto work = work_for(data, home, false);
      if (!work) data.kept<Waiting>(kTurnsArea).work.emplace(home, held.stream);
      return work;
    });
    if (now) return CloudAnswer::json(200, *now);
    cloud.after(wait_of(request), [&cloud, home, stream = held.stream] {
      const auto streams = take(cloud, &Waiting::work, home, stream);
      if (streams.empty()) return;
      answer(streams, *cloud.with([&](CloudData& data) { return work_for(data, home, true); }));
    });
    return held;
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

void FakeCloud::settle_turn(std::string_view id, const Json& fields) { (void)end_job(*this, std::string(id), fields); }

void FakeCloud::tell_work(std::string_view install_id) { tell_home(*this, std::string(install_id)); }

}  // namespace quorvia::testing
