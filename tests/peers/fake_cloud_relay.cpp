// The cloud's side of the MCP relay, scripted by the tests:
//   POST /api/v1/relay/poll                 the next scripted {"calls", "cancelled"}; with none, held open
//                                           until one is scripted
//   POST /api/v1/relay/calls/{id}/result    kept as {"id", "body"}; answers {}
//   POST /api/v1/relay/leave                counted; answers {}
// The request log (`requests`) has every one of them; failures come from `fail`.
#include <deque>

#include "tests/peers/fake_cloud.hpp"

namespace quorvia::testing {
namespace {

constexpr std::string_view kRelayArea = "relay";

// Scripted answers and held polls. The polls are held weakly, since the server that streams them owns them
// and their channels die with its io_context.
struct Script {
  std::deque<Json> answers;
  std::deque<std::weak_ptr<EventStream>> held;
};

Json& area_of(CloudData& data) {
  Json& area = data.areas[std::string(kRelayArea)];
  if (!area.is_object()) {
    area = Json::object();
    area["results"] = Json::array();
    area["leaves"] = 0;
  }
  return area;
}

void answer(const std::shared_ptr<EventStream>& stream, const Json& body) {
  stream->send_raw(json::dump(body));
  stream->end();
}

}  // namespace

namespace fake_cloud {

void install_relay(FakeCloud& cloud) {
  cloud.route("POST", "/api/v1/relay/poll", [&cloud](const CloudRequest&) {
    return cloud.with([&](CloudData& data) {
      Script& script = data.kept<Script>(kRelayArea);
      if (!script.answers.empty()) {
        Json next = std::move(script.answers.front());
        script.answers.pop_front();
        return CloudAnswer::json(200, next);
      }
      CloudAnswer held{200, {{"Content-Type", "application/json"}}, "", cloud.open_stream()};
      script.held.push_back(held.stream);
      return held;
    });
  });
  cloud.route("POST", "/api/v1/relay/calls/{id}/result", [&cloud](const CloudRequest& request) {
    Json entry = Json::object();
    entry["id"] = request.params.at("id");
    entry["body"] = request.json().value_or(Json());
    cloud.with([&](CloudData& data) { area_of(data)["results"].push_back(std::move(entry)); });
    return CloudAnswer::json(200, Json::object());
  });
  cloud.route("POST", "/api/v1/relay/leave", [&cloud](const CloudRequest&) {
    cloud.with([](CloudData& data) {
      Json& leaves = area_of(data)["leaves"];
      leaves = leaves.get<std::int64_t>() + 1;
    });
    return CloudAnswer::json(200, Json::object());
  });
}

}  // namespace fake_cloud

void FakeCloud::script_relay_poll(Json body) {
  std::shared_ptr<EventStream> waiting = with([&](CloudData& data) {
    Script& script = data.kept<Script>(kRelayArea);
    std::shared_ptr<EventStream> stream;
    while (!script.held.empty() && !stream) {
      stream = script.held.front().lock();
      script.held.pop_front();
      if (stream && stream->closed()) stream.reset();
    }
    if (!stream) script.answers.push_back(std::move(body));
    return stream;
  });
  if (waiting) answer(waiting, body);
}

std::vector<Json> FakeCloud::relay_results() {
  return with([](CloudData& data) {
    std::vector<Json> out;
    for (const auto& entry : area_of(data)["results"]) out.push_back(entry);
    return out;
  });
}

std::size_t FakeCloud::relay_leaves() {
  return with([](CloudData& data) { return area_of(data)["leaves"].get<std::size_t>(); });
}

}  // namespace quorvia::testing
