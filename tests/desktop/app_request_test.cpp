// The in-process entry that the page's bridge uses.
#include "backend/app/app.hpp"

#include <gtest/gtest.h>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "tests/support/local_app.hpp"

namespace quorvia {
namespace {

class AppRequest : public ::testing::Test {
 protected:
  std::pair<int, std::string> call(std::string method, std::string target, std::string body = "") {
    return runtime::block_on(app_->request(std::move(method), std::move(target), std::move(body)));
  }
  testing::TempDir dir_;
  std::shared_ptr<App> app_ = testing::open_local_app(dir_);
};

TEST_F(AppRequest, MethodsAreUpperCasedAndNonMethodsRunAsGet) {
  log::Capture capture;
  EXPECT_EQ(call("get", "/health").first, 200);
  EXPECT_EQ(call("g et", "/health").first, 200);
  EXPECT_EQ(call("", "/health").first, 200);
  // A method of letters only is sent as it is: the route answers that it does not take it.
  EXPECT_EQ(call("purge", "/health").first, 405);
  std::vector<std::string> methods;
  for (const auto& e : capture.named("api_request")) methods.push_back(e.field("method_name"));
  EXPECT_EQ(methods, (std::vector<std::string>{"GET", "GET", "GET", "PURGE"}));
}

TEST_F(AppRequest, TargetsThatAreNoRequestTargetAnswer400) {
  for (std::string_view target : {"/a b", "", "health", "/a\nb", "/a#b", "/caf\xc3\xa9"}) {
    SCOPED_TRACE(target);
    const auto [status, body] = call("GET", std::string(target));
    EXPECT_EQ(status, 400);
    const auto doc = json::parse(body);
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->size(), 1u);
    EXPECT_TRUE(doc->at("detail").get<std::string>().starts_with("Bad request: "));
    EXPECT_EQ(body, doc->dump());  // compact
  }
}

TEST_F(AppRequest, BodiesAreSentAsJsonOnlyWhenNotEmpty) {
  // The body is handed over unparsed: a malformed one reaches the route table's own JSON rejection,
  // and an empty one is no body at all.
  const auto [bad_status, bad_body] = call("PUT", "/api/v1/config/system-settings", "{not json");
  EXPECT_EQ(bad_status, 400);
  EXPECT_FALSE(json::parse(bad_body).has_value()) << bad_body;  // the table's plain-text rejection
  const auto [empty_status, empty_body] = call("PUT", "/api/v1/config/system-settings", "");
  EXPECT_NE(empty_status, 200) << empty_body;
  EXPECT_NE(empty_status, bad_status);
}

TEST_F(AppRequest, MissingRoutesAnswerTheTablesDocuments) {
  EXPECT_EQ(call("GET", "/api/v1/nothing-here").first, 404);
  EXPECT_EQ(call("DELETE", "/health").first, 405);
}

}  // namespace
}  // namespace quorvia
