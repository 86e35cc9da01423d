/*
 * Exercises the signed-in account against a fake identity provider, with the account record kept
 * in a temporary settings database. A test writes a record holding an encrypted refresh token,
 * asks for an access token, and then checks the answer, the stored record, the requests the
 * provider saw and how often the two hooks ran. The record names the provider's endpoints, so it
 * decides where refreshes go. Failed and successful refreshes are both remembered in memory, so a
 * test that wants a new attempt calls forget() first.
 */
#include "backend/cloud/account.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/credentials.hpp"
#include "backend/core/settings.hpp"
#include "backend/net/http.hpp"
#include "tests/peers/fake_idp.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::account {
namespace {

using namespace std::chrono_literals;

Json parse(std::string_view text) { return json::parse(text).value(); }

TEST(AccountHelpers, ExpiresInReadsNumbersAndDecimalTexts) {
  struct Case {
    std::string_view answer;
    double want;
  };
  // Numbers and decimal texts are read, with spaces around them ignored. Unreadable values,
  // including "inf" and hexadecimal text, fall back to 60 seconds. Readable ones are clamped: -5
  // becomes 0, and 1e12 becomes 315360000, which is 3650 days of 86400 seconds.
  const Case kCases[] = {
      {R"({"expires_in":3600})", 3600}, {R"({"expires_in":" 3600 "})", 3600},  {R"({"expires_in":"1.5e2"})", 150},
      {R"({"expires_in":"soon"})", 60}, {R"({"expires_in":null})", 60},        {R"({})", 60},
      {R"({"expires_in":-5})", 0},      {R"({"expires_in":1e12})", 315360000}, {R"({"expires_in":"0x10"})", 60},
      {R"({"expires_in":"inf"})", 60},  {R"({"expires_in":2.5})", 2.5},        {R"([])", 60},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer);
    EXPECT_DOUBLE_EQ(expires_in_seconds(parse(c.answer)), c.want);
  }
  const auto now = Clock::now();
  // The fraction survives the conversion to a time point: 2.5 becomes 2500 ms, not 2 s.
  EXPECT_EQ(expires_at(parse(R"({"expires_in":2.5})"), now), now + 2500ms);
}

TEST(AccountHelpers, NameOfDropsANameThatIsTheEmail) {
  // The comparison ignores case, so a name that differs from the address only in capitals is
  // dropped too.
  EXPECT_EQ(name_of(parse(R"({"name":"Ada@Example.com","email":"ada@example.com"})")), "");
  EXPECT_EQ(name_of(parse(R"({"name":"Ada","email":"ada@example.com"})")), "Ada");
  EXPECT_EQ(name_of(parse(R"({"name":7})")), "");
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(dir_ / "quorvia.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db_ = *opened;
    key_ = fernet::Fernet::from_key(credentials::ensure_key(dir_.path()).value()).value();
    client_ = http::Client::create().value();
    // The spaces and the trailing slash are there on purpose: the status test expects addresses
    // built from the trimmed form. Token requests do not use this address, since they go to the
    // endpoints in the record.
    account_ = Account::with_config(db_, key_, client_, Config{.base_url = " http://127.0.0.1:1/ "});
    // The hooks go on after the assignment above, which replaces the whole account object and
    // whatever had been set on it.
    account_.set_kick_hook([this] { kicks_.fetch_add(1); });
    account_.set_restore_hook([this] { restores_.fetch_add(1); });
  }

  // Builds a record the account accepts as a sign-in. The refresh token is sealed with the same
  // key_ the account was given, otherwise the account could not decrypt it. The empty name makes
  // the user name stand in for it.
  Json record(const std::string& sub, const std::string& refresh_token) {
    return Json{{"issuer", idp_.issuer()},
                {"client_id", idp_.client_id()},
                {"token_endpoint", idp_.token_endpoint()},
                {"revocation_endpoint", idp_.revocation_endpoint()},
                {"sub", sub},
                {"username", "ada"},
                {"email", "ada@example.com"},
                {"name", ""},
                {"refresh_token", key_.encrypt(refresh_token)},
                {"signed_in_at", "2026-12-13T10:00:00+00:00"}};
  }
  // A sign-in that already happened, written without running the hooks.
  std::string sign_in_as(const std::string& sub) {
    auto token = idp_.issue_refresh_token(sub);
    // EXPECT is used because a gtest ASSERT cannot appear in a function that returns a value. The
    // caller gets the plain token, while the settings hold only its encrypted form.
    EXPECT_TRUE(settings::set_field(*db_, "account", record(sub, token)).has_value());
    return token;
  }
  // A missing field and a cleared one both read as JSON null, so is_null() means that no record is
  // stored.
  Json stored_field() { return settings::stored(*db_).value().value("account", Json()); }
  TokenResult token() { return runtime::block_on(account_.access_token()); }

  testing::TempDir dir_;
  std::shared_ptr<db::Db> db_;
  // A placeholder that SetUp replaces before a test encrypts anything with it.
  fernet::Fernet key_ = fernet::Fernet::from_key(std::string(43, 'A') + "=").value();
  std::shared_ptr<http::Client> client_;
  testing::FakeIdp idp_;
  Account account_;
  // Atomic because a hook may run on a runtime thread while the test thread reads the count.
  std::atomic<int> kicks_{0};
  std::atomic<int> restores_{0};
};

TEST_F(AccountTest, ARecordCountsOnlyWithANonEmptySubject) {
  // The subject must be a non-empty string inside an object. The last two texts replace the whole
  // record with a string and with null, and neither may be taken for a sign-in or make the status
  // call fail.
  for (const auto* text : {R"({"sub":""})", R"({"sub":7})", R"("x")", "null"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(settings::set_field(*db_, "account", parse(text)).has_value());
    EXPECT_FALSE(stored_in(*db_).value().has_value());
    EXPECT_FALSE(account_.signed_in());
    EXPECT_FALSE(account_.core().status_now().value()["signed_in"].get<bool>());
  }
  sign_in_as("person-1");
  EXPECT_TRUE(account_.signed_in());
  EXPECT_EQ(account_.user_id(), "person-1");
  EXPECT_EQ(account_.name(), "ada");  // "name" is empty: the user name stands in
  EXPECT_EQ(account_.email(), "ada@example.com");
}

TEST_F(AccountTest, StatusListsTheRecordAndTheCloudAddresses) {
  sign_in_as("person-1");
  account_.set_mcp_connected(true);
  // The dump is compared as text, so the order of the fields counts as well as their values. Both
  // addresses are built from the base address without its spaces and final slash, which is why no
  // double slash appears.
  EXPECT_EQ(account_.core().status_now().value().dump(),
            R"({"signed_in":true,"pending":false,"auth_url":"","username":"ada","email":"ada@example.com","name":"",)"
            R"("error":"","mcp_url":"http://127.0.0.1:1/mcp","mcp_connected":true,)"
            R"("web_ai_providers_url":"http://127.0.0.1:1/app/#/settings/ai-providers"})");
}

TEST_F(AccountTest, StoreRunsHooksOnlyWhenTheSubjectChanges) {
  // The refresh token differs between the first two stores, but only the subject is compared, so
  // the second write runs no hook.
  ASSERT_TRUE(account_.core().store(record("person-1", "a")).has_value());
  EXPECT_EQ(kicks_, 1);
  EXPECT_EQ(restores_, 1);
  ASSERT_TRUE(account_.core().store(record("person-1", "b")).has_value());  // same person again
  EXPECT_EQ(kicks_, 1);
  EXPECT_EQ(restores_, 1);
  ASSERT_TRUE(account_.core().store(std::nullopt).has_value());  // clearing kicks but restores nothing
  EXPECT_EQ(kicks_, 2);
  EXPECT_EQ(restores_, 1);
  EXPECT_TRUE(stored_field().is_null());
}

TEST_F(AccountTest, NothingStoredAnswersSignedOutWithoutAsking) {
  auto got = token();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, CloudErrorCode::signed_out);
  EXPECT_EQ(got.error().message, kSignedOutText);
  // No HTTP status is given, because the answer comes from the missing record and not from the
  // provider.
  EXPECT_FALSE(got.error().status.has_value());
  EXPECT_EQ(idp_.token_requests(), 0);
}

TEST_F(AccountTest, RefreshRotatesTheStoredTokenAndCachesTheAccessToken) {
  const auto first = sign_in_as("person-1");
  auto got = token();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The second call below must give this same token without another request, which the request
  // count of 1 confirms.
  EXPECT_EQ(*got, idp_.access_tokens().back());
  EXPECT_EQ(token().value_or(""), *got);  // served from memory
  EXPECT_EQ(idp_.token_requests(), 1);

  const auto sealed = stored_field()["refresh_token"].get<std::string>();
  // Decrypting with key_ proves that the new token was written back under the account's key. If
  // the old one stayed in the record, the next refresh would send a token that has already been
  // exchanged.
  const auto rotated = key_.decrypt(sealed).value();
  EXPECT_NE(rotated, first);
  EXPECT_EQ(sealed.find(rotated), std::string::npos);  // kept only encrypted
  EXPECT_EQ(kicks_, 0);                                // the same person: no hook
  const auto request = idp_.peer().requests().back();
  // The body carries the token from before the rotation, so the request went out before the record
  // was rewritten.
  EXPECT_EQ(request.body, "grant_type=refresh_token&refresh_token=" + first + "&client_id=desktop-client");
}

TEST_F(AccountTest, AnUnchangedRefreshTokenIsNotWrittenAgain) {
  idp_.set_rotate(false);
  sign_in_as("person-1");
  // Fernet encryption uses a random start value and a timestamp, so sealing the same token again
  // would give different text. An equal dump therefore shows that nothing was written, not merely
  // that the token is the same.
  const auto before = stored_field().dump();
  ASSERT_TRUE(token().has_value());
  EXPECT_EQ(stored_field().dump(), before);
}

TEST_F(AccountTest, TheThirtySecondMarginDecidesWhenToRefresh) {
  struct Case {
    int expires_in;
    int requests;
  };
  // A token is reused while more than 30 seconds of its life remain. With 31 the second call still
  // has just under 31 seconds left and uses memory, making one request. With 30 it is already at
  // the margin, so the second call refreshes again, making two.
  for (const Case c : {Case{31, 1}, Case{30, 2}}) {
    SCOPED_TRACE(c.expires_in);
    // Drops the access token cached by the previous case, which would otherwise answer the first
    // call here without a request.
    account_.forget();
    auto before = idp_.token_requests();
    idp_.set_expires_in(Json(c.expires_in));
    sign_in_as("person-1");
    ASSERT_TRUE(token().has_value());
    ASSERT_TRUE(token().has_value());
    EXPECT_EQ(idp_.token_requests() - before, c.requests);
  }
}

TEST_F(AccountTest, ConcurrentCallersShareOneRefresh) {
  sign_in_as("person-1");
  // The delay keeps the first refresh unanswered while the other nine callers arrive, so they have
  // to join it.
  idp_.set_token_delay(200ms);
  std::vector<std::future<TokenResult>> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(asio::co_spawn(runtime::io(), account_.access_token(), asio::use_future));
  }
  for (auto& call : calls) {
    auto got = call.get();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // front() is the first token the provider issued, so a caller that had started a refresh of
    // its own would show up here.
    EXPECT_EQ(*got, idp_.access_tokens().front());
  }
  EXPECT_EQ(idp_.token_requests(), 1);
}

TEST_F(AccountTest, AFailedRefreshIsSharedAndNotTriedAgainAtOnce) {
  sign_in_as("person-1");
  // The scripted 503 serves one request. The refresh after forget() further down gets the
  // provider's normal answer, which is why it succeeds.
  idp_.peer().push({.status = 503, .delay = 300ms});
  std::vector<std::future<TokenResult>> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(asio::co_spawn(runtime::io(), account_.access_token(), asio::use_future));
  for (auto& call : calls) {
    auto got = call.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, CloudErrorCode::unreachable);
  }
  // This call starts after the shared refresh has ended, so it tests the remembered failure and
  // not the joining of callers.
  auto again = token();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, CloudErrorCode::unreachable);
  EXPECT_EQ(idp_.peer().request_count(), 1u);

  // A new sign-in (or a sign-out) forgets the failure.
  account_.forget();
  EXPECT_TRUE(token().has_value());
  EXPECT_EQ(idp_.peer().request_count(), 2u);
}

TEST_F(AccountTest, InvalidGrantForTheStoredTokenSignsOut) {
  sign_in_as("person-1");
  idp_.end_sessions();
  // The capture has to exist before the token call, since it is that call that logs the end of the
  // session.
  log::Capture capture;
  auto got = token();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, CloudErrorCode::signed_out);
  // The refused token is still the stored one, so the session is really over and the record is
  // cleared. That counts as a change of subject to nobody, hence one kick and no restore.
  EXPECT_TRUE(stored_field().is_null());
  EXPECT_EQ(kicks_, 1);
  EXPECT_EQ(restores_, 0);
  EXPECT_EQ(capture.named("account_session_ended").size(), 1u);
}

TEST_F(AccountTest, InvalidGrantForAReplacedTokenRetriesOnce) {
  // Another writer replaces the stored token while the first refresh is out; the provider has already
  // ended the token that refresh sends.
  struct Case {
    bool retry_succeeds;
    std::optional<CloudErrorCode> want_code;
  };
  for (const Case c : {Case{true, std::nullopt}, Case{false, CloudErrorCode::signed_out}}) {
    SCOPED_TRACE(c.retry_succeeds);
    account_.forget();
    sign_in_as("person-1");
    idp_.end_sessions();
    // The replacement is issued after end_sessions(), so the provider still honours it. The text
    // "ended" was never issued and is refused like the first token.
    const auto replacement = c.retry_succeeds ? idp_.issue_refresh_token("person-1") : std::string("ended");
    // The swap happens once the first request has reached the provider, so the account has already
    // read and sent the old token. When the refusal comes back, the stored token differs from the
    // one sent, and that difference triggers the retry.
    idp_.before_next_token([this, replacement] {
      ASSERT_TRUE(settings::set_field(*db_, "account", record("person-1", replacement)).has_value());
    });
    // The provider's counter runs on across the cases, so only the difference is compared: one
    // request with the old token and one with the replacement.
    const auto before = idp_.token_requests();
    auto got = token();
    EXPECT_EQ(idp_.token_requests() - before, 2);
    if (c.retry_succeeds) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_FALSE(stored_field().is_null());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, c.want_code);
      EXPECT_TRUE(stored_field().is_null());  // the retried token was still the stored one
    }
  }
}

TEST_F(AccountTest, NoSecondRetryWhenTheTokenChangesAgain) {
  sign_in_as("person-1");
  idp_.end_sessions();
  idp_.before_next_token([this] {
    ASSERT_TRUE(settings::set_field(*db_, "account", record("person-1", "second")).has_value());
    // Armed from inside the first hook, so it fires on the retry. The retry sends "second" while
    // "third" becomes the stored token. The refusal therefore says nothing about the stored token:
    // the account gives up as unreachable, keeps the record and stops at two requests.
    idp_.before_next_token(
        [this] { ASSERT_TRUE(settings::set_field(*db_, "account", record("person-1", "third")).has_value()); });
  });
  auto got = token();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, CloudErrorCode::unreachable);
  EXPECT_EQ(idp_.token_requests(), 2);
  EXPECT_FALSE(stored_field().is_null());
}

TEST_F(AccountTest, OtherRefusalsKeepTheRecordAndAnswerUnreachable) {
  sign_in_as("person-1");
  // Only an invalid_grant answer ends the session. Another error code, or a body that is not JSON,
  // may be a passing fault of the provider, so the record stays and no hook runs.
  for (const auto* body : {R"({"error":"invalid_request"})", R"(not json)"}) {
    SCOPED_TRACE(body);
    account_.forget();  // else the failed refresh before would keep this one from being tried
    idp_.peer().push({.status = 400, .body = body});
    auto got = token();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, CloudErrorCode::unreachable);
    EXPECT_EQ(got.error().message, kUnreachableText);
    EXPECT_TRUE(stored_in(*db_).value().has_value());
  }
  EXPECT_EQ(kicks_, 0);
}

TEST_F(AccountTest, AnUnusableRefreshTokenAnswersSignedOutAndKeepsTheRecord) {
  // Neither text that cannot be decrypted nor a null can be sent, so the answer is signed_out
  // without a request. The record stays, unlike after a refusal by the provider.
  for (const Json& sealed : {Json("not a fernet token"), Json(nullptr)}) {
    SCOPED_TRACE(sealed.dump());
    Json r = record("person-1", "x");
    r["refresh_token"] = sealed;
    ASSERT_TRUE(settings::set_field(*db_, "account", r).has_value());
    auto got = token();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, CloudErrorCode::signed_out);
    EXPECT_TRUE(stored_in(*db_).value().has_value());
  }
  EXPECT_EQ(idp_.peer().request_count(), 0u);
}

TEST_F(AccountTest, AnInsecureTokenEndpointIsNeverSentTheToken) {
  Json r = record("person-1", idp_.issue_refresh_token("person-1"));
  // The endpoint comes from the stored record, so it is checked at each use. Plain http to this
  // host gives unreachable and not signed_out, because the sign-in itself has not been refused.
  r["token_endpoint"] = "http://idp.example.com/oauth/token";
  ASSERT_TRUE(settings::set_field(*db_, "account", r).has_value());
  auto got = token();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, CloudErrorCode::unreachable);
  EXPECT_EQ(idp_.peer().request_count(), 0u);
}

TEST_F(AccountTest, ARefreshThatFinishesAfterSignOutKeepsNothing) {
  sign_in_as("person-1");
  idp_.set_token_delay(300ms);
  auto pending = asio::co_spawn(runtime::io(), account_.access_token(), asio::use_future);
  // Without this wait the sign-out could run before the refresh had read the record, and the race
  // under test would not happen.
  ASSERT_TRUE(idp_.peer().wait_for_requests(1, 5s));
  ASSERT_TRUE(runtime::block_on(account_.sign_out()).has_value());
  auto got = pending.get();
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(stored_field().is_null());  // the rotated token did not bring the record back
  // The late access token must not be cached either, or a signed-out account could go on using it.
  EXPECT_FALSE(account_.core().fresh().has_value());
}

TEST_F(AccountTest, SignOutClearsAndRevokes) {
  const auto refresh = sign_in_as("person-1");
  ASSERT_TRUE(token().has_value());
  // The token call above rotated the refresh token, so the one to revoke is read back from the
  // record. The token returned by sign_in_as is already out of use.
  const auto current = key_.decrypt(stored_field()["refresh_token"].get<std::string>()).value();
  // Sets an error beforehand so that the check on the status shows sign-out clearing it.
  account_.core().set_error("denied");
  ASSERT_TRUE(runtime::block_on(account_.sign_out()).has_value());
  EXPECT_TRUE(stored_field().is_null());
  EXPECT_FALSE(account_.core().fresh().has_value());
  EXPECT_EQ(account_.core().status_now().value()["error"], "");
  EXPECT_EQ(kicks_, 1);
  ASSERT_EQ(idp_.revoked(), std::vector<std::string>{current});
  EXPECT_EQ(idp_.peer().requests().back().body,
            "token=" + current + "&token_type_hint=refresh_token&client_id=desktop-client");
  (void)refresh;

  // Nothing stored: nothing written, nothing revoked.
  ASSERT_TRUE(runtime::block_on(account_.sign_out()).has_value());
  EXPECT_EQ(kicks_, 1);
  EXPECT_EQ(idp_.revoked().size(), 1u);
}

}  // namespace
}  // namespace quorvia::account
