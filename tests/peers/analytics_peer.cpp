/*
 * Checks requests to a track endpoint and answers them in the plain or the verbose form. One
 * checking function serves both sides: the route's handler turns its result into an answer, and
 * the batch reader applies it again to the requests the HTTP peer recorded. No separate list of
 * accepted batches is kept, so the peer's log is the only state behind the results.
 */
#include "tests/peers/analytics_peer.hpp"

#include <optional>
#include <utility>

#include "backend/common/json.hpp"

namespace quorvia::testing {
namespace {

// Why the track API would refuse `body`, or nothing when it takes it.
std::optional<std::string> problem_of(const PeerRequest& request, bool require_token) {
  if (request.method != "POST") return "use POST";
  const auto type = request.headers.get("content-type");
  if (!type || !type->starts_with("application/json")) return "content type must be application/json";
  const auto events = json::parse(request.body);
  if (!events || !events->is_array() || events->empty()) return "body must be a non-empty JSON array of events";
  for (const Json& event : *events) {
    if (!event.is_object() || !json::string_at(event, "event")) return "every event needs an event name";
    const Json* props = json::find(event, "properties");
    if (props == nullptr || !props->is_object()) return "every event needs a properties object";
    // A missing token and an empty one fold into the same refusal.
    if (require_token && json::string_at(*props, "token").value_or("").empty()) return "token, missing or empty";
  }
  return std::nullopt;
}

PeerAnswer verdict(const PeerRequest& request, bool verbose_by_query, const std::optional<std::string>& problem) {
  const bool verbose = !verbose_by_query || request.target.find("verbose=1") != std::string::npos;
  PeerAnswer answer;
  if (!verbose) {
    answer.headers.add("Content-Type", "text/plain");
    // Makes a one-character body. The status is not touched on this path, so only the body tells a
    // refusal from an acceptance.
    answer.body.assign(1, problem ? '0' : '1');
    return answer;
  }
  answer.headers.add("Content-Type", "application/json");
  Json body = Json::object();
  body["error"] = problem ? Json(*problem) : Json(nullptr);
  body["status"] = problem ? 0 : 1;
  answer.status = problem ? 400 : 200;
  answer.body = json::dump(body);
  return answer;
}

}  // namespace

AnalyticsPeer::AnalyticsPeer(Options options) : options_(std::move(options)) {
  // The handler captures copies of the two flags, not `this`, so it does not depend on where the
  // AnalyticsPeer lives.
  http_.on(options_.path,
           [require = options_.require_token, by_query = options_.verbose_by_query](const PeerRequest& request) {
             return verdict(request, by_query, problem_of(request, require));
           });
}

std::vector<Json> AnalyticsPeer::batches() const {
  std::vector<Json> out;
  for (const auto& request : http_.requests()) {
    // `problem_of` finds no problem only when the body parsed, which is what makes the unchecked
    // dereference below valid.
    if (request.path() != options_.path || problem_of(request, options_.require_token)) continue;
    out.push_back(*json::parse(request.body));
  }
  return out;
}

std::vector<Json> AnalyticsPeer::events() const {
  std::vector<Json> out;
  for (const Json& batch : batches()) {
    // Flattens the batches: one of 2 events followed by one of 3 gives 5 elements.
    for (const Json& event : batch) out.push_back(event);
  }
  return out;
}

}  // namespace quorvia::testing
