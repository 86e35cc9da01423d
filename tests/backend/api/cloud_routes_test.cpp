/*
 * Follows the account and cloud status routes, and the function that fetches access tokens, as the
 * stored sign-in changes. A fake identity provider issues the tokens, and sign_in() stores its
 * record straight into the account, so no browser login takes place. Each test opens its own app,
 * starts signed out and moves on from there.
 */
#include "backend/api/cloud.hpp"

#include <gtest/gtest.h>

#include "backend/api/account_hooks.hpp"
#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/account.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/settings.hpp"
#include "tests/peers/fake_idp.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::api::cloud {
namespace {

class CloudRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::open_local_app(dir_, {.cloud_url = "http://127.0.0.1:9"});
    ASSERT_TRUE(app_);
  }
  Json get(std::string target) {
    const Reply reply = runtime::block_on(app_->request("GET", std::move(target), ""));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body).value_or(Json());
  }
  void sign_in() {
    State& state = *app_->state();
    // The refresh token is encrypted with the app's own key, because the app has to decrypt it
    // later to ask for an access token.
    const Json record = idp_.stored_sign_in("person-1", state.fernet.encrypt(idp_.issue_refresh_token("person-1")));
    ASSERT_TRUE(state.account.core().store(record).has_value());
  }

  testing::TempDir dir_;
  testing::FakeIdp idp_;
  std::shared_ptr<App> app_;
};

TEST_F(CloudRoutesTest, AccountAndCloudStatusFollowTheStoredSignIn) {
  auto account = get("/api/v1/account");
  EXPECT_EQ(account["signed_in"], false);
  // Built from the configured cloud address plus "/mcp", and given even while signed out.
  EXPECT_EQ(account["mcp_url"], "http://127.0.0.1:9/mcp");
  EXPECT_EQ(get("/api/v1/cloud/status").dump(), R"({"enabled":true,"signed_in":false,"error":null})");

  sign_in();
  account = get("/api/v1/account");
  EXPECT_EQ(account["signed_in"], true);
  EXPECT_EQ(account["name"], "Ada Lovelace");
  EXPECT_EQ(account["email"], "ada@example.com");
  EXPECT_EQ(get("/api/v1/cloud/status")["signed_in"], true);
}

TEST_F(CloudRoutesTest, TheTokenFunctionAsksTheAccount) {
  // Created once, before the sign-in, and called again after it: the second call succeeds, so the
  // function looks at the account each time instead of keeping its first answer.
  auto token = api::token_fn(*app_->state());
  auto signed_out = runtime::block_on(token());
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error().code, CloudErrorCode::signed_out);

  sign_in();
  auto got = runtime::block_on(token());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The token handed out must be the latest one the identity provider issued.
  EXPECT_EQ(*got, idp_.access_tokens().back());
}

TEST_F(CloudRoutesTest, ADatabaseFailureAnswersTheDatabaseSentence) {
  // Dropping the settings table makes the account's reads fail while the app keeps running.
  ASSERT_TRUE(
      app_->state()->db->with([](db::Conn& c) { return c.exec("DROP TABLE config_SYSTEM_SETTINGS"); }).has_value());
  const Reply reply = runtime::block_on(app_->request("GET", "/api/v1/account", ""));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"detail":"The database could not be read or written."})");
  // The status route takes the same failure differently: it still answers 200, which get() checks,
  // and reports signed out.
  EXPECT_EQ(get("/api/v1/cloud/status")["signed_in"], false);
}

}  // namespace
}  // namespace quorvia::api::cloud
