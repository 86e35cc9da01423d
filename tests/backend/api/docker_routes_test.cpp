/*
 * Runs the Docker routes of a local app against a fake engine that answers with prepared replies
 * and records what it was asked. One group of tests checks how engine answers and errors turn into
 * the routes' JSON, and that bad arguments are refused before the engine is asked. The other works
 * on the shared table of log follows: a test puts a follow in by hand, then reads, stops or closes
 * it through the routes. No log is streamed from the engine here.
 */
#include "backend/api/docker.hpp"

#include <gtest/gtest.h>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/fake_engine.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::api::docker {
namespace {

using testing::EngineAnswer;
using testing::FakeEngine;

// The engine comes first in the members because its host goes into the app's options and it must
// outlive the app.
class DockerRoutes : public ::testing::Test {
 protected:
  // The app is opened here and not in a constructor because ASSERT macros return from the
  // function, which a constructor does not allow.
  void SetUp() override {
    app_ = testing::open_local_app(dir_, {.cloud_url = "http://127.0.0.1:9", .docker_host = fake_.host()});
    ASSERT_TRUE(app_);
  }
  Reply request(std::string method, std::string target) {
    return runtime::block_on(app_->request(std::move(method), std::move(target), ""));
  }
  // The same table the routes use, so a follow added here is visible to requests at once.
  docker_logs::Follows& follows() { return *app_->state()->docker.follows; }

  FakeEngine fake_;
  testing::TempDir dir_;
  std::shared_ptr<App> app_;
};

TEST_F(DockerRoutes, ContainersIncludeStoppedOnes) {
  // The reply shortens the id to its first 12 characters (abcdef0123456789 becomes abcdef012345),
  // drops the slash before the name and turns the creation second 0 into 1970-01-01T00:00:00.
  fake_.on("GET", "/containers/json",
           {.body = R"([{"Id":"abcdef0123456789","Names":["/web"],"Image":"nginx","State":"exited","Status":"Exited",
                         "Ports":[],"Created":0}])"});
  const Reply reply = request("GET", "/api/v1/docker/containers");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"containers":[{"id":"abcdef012345","name":"web","image":"nginx","state":"exited","status":"Exited",)"
            R"("ports":"","created":"1970-01-01T00:00:00+00:00"}]})");
  // Docker lists running containers alone unless all is set, so without this query the exited one
  // would be missing in real use.
  EXPECT_EQ(fake_.requests().at(0).target, "/containers/json?all=1");
}

TEST_F(DockerRoutes, DockerDownAnswers503) {
  testing::TempDir other;
  // The socket path lies in a fresh folder where nothing listens, so the connection fails whether
  // or not Docker runs on the test computer.
  auto down = testing::open_local_app(other, {.docker_host = "unix://" + (other / "no.sock").string()});
  ASSERT_TRUE(down);
  const Reply reply = runtime::block_on(down->request("GET", "/api/v1/docker/containers", ""));
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.body.find("Docker is not running, or not installed"), std::string::npos) << reply.body;
}

TEST_F(DockerRoutes, FilesListAFolderOrSayWhyNot) {
  // The stat header tells a folder from a file. Its name is written in lower case here and in
  // mixed case below, and both must be found.
  fake_.on(
      "GET", "/containers/web/archive?path=%2F",
      {.content_type = "application/x-tar",
       .headers = {{"x-docker-container-path-stat", testing::path_stat_header("/", 4096, testing::kStatDirectory)}},
       .body = quorvia::docker::tar_one("x", "", 0)});
  // Mode 0644 has no directory bit, so the route refuses the path instead of listing it.
  fake_.on("GET", "/containers/web/archive?path=%2Fetc%2Fhosts",
           {.content_type = "application/x-tar",
            .headers = {{"X-Docker-Container-Path-Stat", testing::path_stat_header("hosts", 10, 0644)}}});
  fake_.on("GET", "/containers/nope/archive", {.status = 404, .body = R"({"message":"No such container: nope"})"});
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The first three cases reach the engine and the last three are refused before it. The first
  // gives no path and gets the root folder.
  const Case kCases[] = {
      // The stream's first entry is the folder itself, so a one-entry stream lists nothing.
      {"/api/v1/docker/containers/web/files", 200, R"({"path":"/","entries":[]})"},
      {"/api/v1/docker/containers/web/files?path=%2Fetc%2Fhosts", 422,
       R"({"detail":"/etc/hosts is not a folder: use docker_read_file to read a file."})"},
      {"/api/v1/docker/containers/nope/files?path=/", 404, R"({"detail":"Docker: No such container: nope"})"},
      {"/api/v1/docker/containers/web/files?path=etc", 422,
       R"({"detail":"'path' must be an absolute path inside the container, like /etc/hosts."})"},
      {"/api/v1/docker/containers/we:b/files", 422, R"({"detail":"'container' must be a container's name or id."})"},
      {"/api/v1/docker/containers/web/files?path=/a&path=/b", 400,
       "Failed to deserialize query string: duplicate field `path`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    const Reply reply = request("GET", c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_EQ(fake_.requests().size(), 3u);  // the refused arguments reached nothing
}

TEST_F(DockerRoutes, FollowsAreReadAndStopped) {
  // Lines are numbered from 1 in the order they are pushed, across both streams, so these two get
  // 1 and 2.
  auto follow = std::make_shared<docker_logs::Follow>("abc123", "web");
  follow->push(quorvia::docker::Stream::out, "one");
  follow->push(quorvia::docker::Stream::err, "two");
  follows().add("f1", follow);

  Reply reply = request("GET", "/api/v1/docker/follows/f1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"container":"abc123","name":"web","lines":[{"seq":1,"stream":"stdout","text":"one"},)"
                        R"({"seq":2,"stream":"stderr","text":"two"}],"next":2,"state":"following","error":null})");
  // Lines after number 2 are asked for and there are none; next stays at 2, so a client can keep
  // polling with the value it was given.
  reply = request("GET", "/api/v1/docker/follows/f1?after=2");
  EXPECT_EQ(reply.body, R"({"container":"abc123","name":"web","lines":[],"next":2,"state":"following","error":null})");

  // The position must be a single number that is not negative; anything else fails as a 400 before
  // the follow is looked at.
  for (const std::string query : {"?after=x", "?after=-1", "?after=1&after=2"}) {
    SCOPED_TRACE(query);
    reply = request("GET", "/api/v1/docker/follows/f1" + query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string")) << reply.body;
  }

  // Stopping twice gives the same answer, because a stopped follow stays in the table until it is
  // closed.
  for (int i = 0; i < 2; ++i) {
    reply = request("POST", "/api/v1/docker/follows/f1/stop");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"stopped":true})");
  }
  EXPECT_EQ(follow->state(), docker_logs::FollowState::stopped);
  // Closing takes the follow out of the table, after which reading and stopping both answer 404.
  follows().close("f1");
  for (const auto& [method, target] :
       {std::pair{"POST", "/api/v1/docker/follows/f1/stop"}, std::pair{"GET", "/api/v1/docker/follows/f1"}}) {
    reply = request(method, target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"detail":"No log is being followed as 'f1'."})");
  }
}

TEST_F(DockerRoutes, ShutdownClosesEveryFollow) {
  // Two follows, so that a shutdown that closed just the first would leave a count of 1.
  follows().add("f1", std::make_shared<docker_logs::Follow>("a", "web"));
  follows().add("f2", std::make_shared<docker_logs::Follow>("b", "db"));
  runtime::block_on(app_->shutdown());
  EXPECT_EQ(follows().count(), 0u);
}

}  // namespace
}  // namespace quorvia::api::docker
