// The event stream (GET /api/v1/configs/events): "hello" with the current revision when a connection
// opens; then, for a "since" that can be replayed, one "changes" event per later change, or "reset" when
// it cannot; then every change as it is made, until the cloud ends or cuts the stream.
#include <charconv>

#include "tests/peers/fake_cloud.hpp"

namespace quorvia::testing {
namespace {

Json revision_event(std::int64_t revision) {
  Json data = Json::object();
  data["revision"] = revision;
  return data;
}

// Streams that are open, dropping those that are not.
std::vector<std::shared_ptr<EventStream>> live(CloudData& data) {
  std::vector<std::shared_ptr<EventStream>> out;
  std::erase_if(data.streams, [&](const std::weak_ptr<EventStream>& weak) {
    auto stream = weak.lock();
    if (!stream || stream->closed()) return true;
    out.push_back(std::move(stream));
    return false;
  });
  return out;
}

}  // namespace

namespace fake_cloud {

void install_events(FakeCloud& cloud) {
  cloud.route("GET", "/api/v1/configs/events", [&cloud](const CloudRequest& request) {
    std::optional<std::int64_t> since;
    if (auto text = request.query_param("since")) {
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
      if (text->empty() || ec != std::errc() || end != text->data() + text->size()) {
        return CloudAnswer::detail(422, "since must be a revision.");
      }
      since = value;
    }
    auto stream = cloud.open_stream();
    cloud.with([&](CloudData& data) {
      stream->send("hello", revision_event(data.revision));
      if (since) {
        if (*since < data.history_from || *since > data.revision) {
          stream->send("reset", revision_event(data.revision));
        } else {
          for (const auto& event : data.history) {
            if (event["revision"].get<std::int64_t>() > *since) stream->send("changes", event);
          }
        }
      }
      data.streams.push_back(stream);
    });
    CloudAnswer answer;
    answer.headers.add("Content-Type", "text/event-stream");
    answer.headers.add("Cache-Control", "no-cache");
    answer.stream = std::move(stream);
    return answer;
  });
}

}  // namespace fake_cloud

std::size_t FakeCloud::open_streams() {
  return with([](CloudData& data) { return live(data).size(); });
}

bool FakeCloud::wait_for_streams(std::size_t n, std::chrono::milliseconds limit) {
  return wait_until([n](CloudData& data) { return live(data).size() >= n; }, limit);
}

void FakeCloud::emit_reset() {
  with([](CloudData& data) { data.broadcast("reset", revision_event(data.revision)); });
}

void FakeCloud::end_streams() {
  with([](CloudData& data) {
    for (auto& stream : live(data)) stream->end();
  });
}

void FakeCloud::drop_streams() {
  with([](CloudData& data) {
    for (auto& stream : live(data)) stream->drop();
  });
}

void FakeCloud::forget_history() {
  with([](CloudData& data) {
    data.history.clear();
    data.history_from = data.revision;
  });
}

}  // namespace quorvia::testing
