#pragma once
// A double of the product-analytics service's track API on a loopback port, and of the cloud's usage
// endpoint, which speaks the same protocol: POST of a JSON array of events ({"event": name, "properties":
// {...}}) with content type application/json. The analytics service wants a project `token` in every
// event's properties and answers a verbose request (query `verbose=1`) with {"error":null,"status":1},
// or with status 0 and the reason; the usage endpoint needs no token and always answers verbosely.
//
//   testing::AnalyticsPeer analytics;                        // POST /track?ip=1&verbose=1
//   testing::AnalyticsPeer usage({.path = "/api/v1/usage/track", .require_token = false, .verbose_by_query = false});
//   analytics.http().push({.status = 503});                  // script a failure for the next request
//   EXPECT_EQ(analytics.batches().at(0).size(), 50u);
#include <string>
#include <vector>

#include "backend/common/json_fwd.hpp"
#include "tests/peers/http_peer.hpp"

namespace quorvia::testing {

class AnalyticsPeer {
 public:
  struct Options {
    std::string path = "/track";
    bool require_token = true;     // every event must carry a non-empty `token` property
    bool verbose_by_query = true;  // answer "1"/"0" as plain text unless the query asks for verbose=1
  };

  explicit AnalyticsPeer(Options options);
  AnalyticsPeer() : AnalyticsPeer(Options{}) {}

  [[nodiscard]] std::string url() const { return http_.url(); }  // the base address
  [[nodiscard]] std::string endpoint() const { return http_.url() + options_.path; }

  // The well-formed batches received (each a JSON array of events) and all their events, in arrival
  // order; a batch answered by a scripted failure counts too, since it did arrive.
  [[nodiscard]] std::vector<Json> batches() const;
  [[nodiscard]] std::vector<Json> events() const;

  // The underlying peer: every request it received, and scripted answers that take precedence.
  [[nodiscard]] HttpPeer& http() { return http_; }

 private:
  Options options_;
  HttpPeer http_;
};

}  // namespace quorvia::testing
