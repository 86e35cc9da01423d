/*
 * Drives the cloud client against a fake cloud over real HTTP and checks both sides: what went out
 * on the wire and what came back as a value or an error. The helper tests need no server. The
 * others build a client with a token function, run one coroutine at a time to its end with run(),
 * and then read the request the cloud recorded last. Faults queued on the fake cloud replace its
 * normal answers, so a fault is set just before the call it should hit. The last part reads the
 * cloud's event stream through the plain HTTP client.
 */
#include "backend/cloud/cloud_configs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/net/http.hpp"
#include "tests/peers/fake_cloud.hpp"

namespace quorvia::cloud_configs {
namespace {

using namespace std::chrono_literals;
using testing::CloudFault;
using testing::FakeCloud;

// Starts with the PNG signature; the rest need not decode, because the tests compare only bytes,
// hash and content type.
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\nnot really a picture";

Json parse(std::string_view text) { return json::parse(text).value(); }

std::shared_ptr<http::Client> make_http() {
  auto client = http::Client::create();
  // Throws instead of asserting, because this runs in a member initializer of the fixture, where a
  // gtest ASSERT cannot be used.
  if (!client) throw std::runtime_error(client.error().message);
  return *client;
}

TokenFn token_of(std::string token) {
  // The coroutine reads the token from the lambda object and not from a copy of its own, so the
  // function object must live until the coroutine has finished.
  return [token]() -> asio::awaitable<TokenResult> { co_return token; };
}

template <typename T>
T run(asio::awaitable<T> op) {
  // An awaitable can only be moved and runs once, so each call to the client needs its own run().
  return runtime::block_on(std::move(op));
}

// The error of an operation that must fail.
template <typename T>
CloudError error_of(asio::awaitable<CloudResult<T>> op) {
  auto result = run(std::move(op));
  if (result) {
    // Marks the test failed without leaving it, since ADD_FAILURE is not fatal. The default error
    // returned next lets the caller's own checks carry on.
    ADD_FAILURE() << "the operation succeeded";
    return CloudError{};
  }
  return std::move(result).error();
}

// A status of nullopt is checked too: it says that the error did not come from an HTTP status the
// caller should see.
void expect_error(const CloudError& e, CloudErrorCode code, std::string_view text,
                  std::optional<std::uint16_t> status) {
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.text(), text);
  EXPECT_EQ(e.status, status);
}

class CloudConfigs : public ::testing::Test {
 protected:
  // The order of these members matters: they are initialized from top to bottom, and the client is
  // built from the address and token of the cloud and from the HTTP client.
  FakeCloud cloud;
  std::shared_ptr<http::Client> http = make_http();
  std::shared_ptr<const CloudConfigsClient> client =
      std::make_shared<const CloudConfigsClient>(cloud.url(), http, token_of(cloud.token()));

  // Needs at least one recorded request, as back() on an empty list is undefined. Call it right
  // after the operation it is meant to describe.
  [[nodiscard]] testing::CloudRequest last() const { return cloud.requests().back(); }
};

TEST(CloudConfigsHelpers, SegmentKeepsEveryValueInsideOnePathSegment) {
  struct Case {
    std::string_view in, want;
  };
  // Letters, digits and the marks "-", "_", ".", "~", ":" and "@" stay, and other bytes become "%"
  // with upper-case hex, so "é" gives two escapes. A value made only of dots is escaped in full,
  // because URL handling would otherwise resolve "." and ".." as path steps. In
  // "../configs/agent/x" the dots may stay, since the escaped slash keeps them from being a
  // segment of their own.
  constexpr Case kCases[] = {
      {"0f3a9c", "0f3a9c"},
      {"dm:ada@home", "dm:ada@home"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"a..b", "a..b"},
      {"", ""},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "%2E%2E%2E"},
      {"../configs/agent/x", "..%2Fconfigs%2Fagent%2Fx"},
      {"a b?c#d%e&f=g+h;i", "a%20b%3Fc%23d%25e%26f%3Dg%2Bh%3Bi"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"back\\slash", "back%5Cslash"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(segment(c.in), c.want);
  }
}

TEST(CloudConfigsHelpers, ContentIdsAreSha256HexOnly) {
  const std::string good(64, 'a');
  EXPECT_TRUE(is_content_id(good));
  EXPECT_TRUE(is_content_id(testing::sha256_hex("x")));
  // Each value breaks one part of the rule: length 63 or 65 instead of 64, upper case, a letter
  // past "f", nothing at all, and a path. Ids are placed in request paths, so the rule has to be
  // strict.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                 std::string(63, 'a') + "g", std::string(), std::string("../configs/agent/x")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_content_id(bad));
  }
}

TEST(CloudConfigsHelpers, DetailMessageItemsAndUnavailable) {
  struct Case {
    std::string_view detail;  // JSON text; "" for no detail
    std::optional<std::string> want;
  };
  // A message is either the detail itself, when it is a string, or its "message" field, when that
  // is a string. Anything else gives nullopt, so that the caller can fall back to a text of its
  // own.
  const Case kCases[] = {
      {"", std::nullopt},
      {R"("Name taken")", "Name taken"},
      {R"({"message":"Down","code":"x"})", "Down"},
      {R"({"message":5})", std::nullopt},
      {R"({"code":"stale"})", std::nullopt},
      {"[\"a\"]", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.detail);
    if (c.detail.empty()) {
      // A null pointer stands for an answer without a detail field, which differs from a detail
      // that is JSON null. The last row covers that other case.
      EXPECT_EQ(detail_message(nullptr), c.want);
    } else {
      const Json detail = parse(c.detail);
      EXPECT_EQ(detail_message(&detail), c.want);
    }
  }

  // Other fields beside "items" are ignored. The list is taken whole or not at all: in the third
  // bad text below, one null entry refuses the good entry next to it as well.
  auto listed = items(parse(R"({"items":[{"kind":"agent"},{"kind":"task"}],"more":1})"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
  for (const auto* bad : {"{}", R"({"items":{}})", R"({"items":[{"kind":"agent"},null]})", "null", "[]"}) {
    SCOPED_TRACE(bad);
    auto refused = items(parse(bad));
    ASSERT_FALSE(refused.has_value());
    expect_error(refused.error(), CloudErrorCode::refused, kUnexpectedText, std::nullopt);
  }

  expect_error(unavailable(CloudErrorCode::refused, "Quorvia Cloud answered 503.", 503), CloudErrorCode::refused,
               "Quorvia Cloud answered 503.", 503);
}

TEST(CloudConfigsHelpers, InstanceIdIsOneRandomHexUuidPerProcess) {
  const std::string& id = instance_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id has no hyphens, so 8 + 4 digits come before the version digit and it sits at index 12.
  EXPECT_EQ(id[12], '4');  // version 4
  // The same address shows that later calls return the same string and do not make a new id.
  EXPECT_EQ(&instance_id(), &id);
}

TEST_F(CloudConfigs, ItemWritesCarryTokenClientIdAndRevision) {
  struct Case {
    std::string_view item;
    std::string_view target;
    std::optional<std::string_view> if_match;
    std::string_view body;
  };
  // Only "name" and "data" reach the body. A whole-number base_revision becomes a quoted If-Match
  // value, so 17 gives "17" in quotes, and the negative -4 is sent as well. A fraction or a text
  // is dropped, which makes the write unconditional. The client does not check the name's type, so
  // 7 goes through, and a missing kind leaves an empty segment and thus a double slash.
  const Case kCases[] = {
      {R"({"kind":"agent","item_id":"a1","name":"Ada","data":{"X":1},"base_revision":17,"revision":3,"extra":1})",
       "/api/v1/configs/agent/a1", R"("17")", R"({"name":"Ada","data":{"X":1}})"},
      {R"({"kind":"agent","item_id":"a1","data":{},"base_revision":2.5})", "/api/v1/configs/agent/a1", std::nullopt,
       R"({"data":{}})"},
      {R"({"kind":"agent","item_id":"a1","name":7,"base_revision":"17"})", "/api/v1/configs/agent/a1", std::nullopt,
       R"({"name":7})"},
      {R"({"item_id":"a1","name":"x"})", "/api/v1/configs//a1", std::nullopt, R"({"name":"x"})"},
      {R"({"kind":"task","item_id":"t 1/2","name":"x","base_revision":-4})", "/api/v1/configs/task/t%201%2F2",
       R"("-4")", R"({"name":"x"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.item);
    (void)run(client->put_item(parse(c.item)));
    // Whether the cloud accepted the write does not matter here; only the request it recorded is
    // examined.
    const auto request = last();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.target, c.target);
    // get() gives nullopt for a missing header, so the rows without a usable revision also prove
    // that no If-Match was sent.
    EXPECT_EQ(request.headers.get("If-Match"), c.if_match);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(request.headers.get("Authorization"), "Bearer token-1");
    // The cloud repeats this id as the author of a change, as the event stream test below shows,
    // so a desktop can recognise its own writes.
    EXPECT_EQ(request.headers.get("X-Quorvia-Client"), instance_id());
  }
}

TEST_F(CloudConfigs, ListsWritesConditionallyAndDeletes) {
  auto empty = run(client->list_items());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto first = run(client->put_item(parse(R"({"kind":"agent","item_id":"a1","name":"Ada","data":{"N":1}})")));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  const std::int64_t r1 = (*first)["revision"].get<std::int64_t>();
  // The answer is compared as text, so the field order is part of the check. The revision is put
  // in from the answer, as the cloud chooses it.
  EXPECT_EQ(json::dump(*first),
            R"({"kind":"agent","item_id":"a1","name":"Ada","data":{"N":1},"revision":)" + std::to_string(r1) + "}");

  Json update = *first;
  update["data"]["N"] = 2;
  // The copied answer also holds a "revision" field, but the condition of the write comes from
  // base_revision alone.
  update["base_revision"] = r1;
  auto second = run(client->put_item(update));
  ASSERT_TRUE(second.has_value()) << second.error().text();
  const std::int64_t r2 = (*second)["revision"].get<std::int64_t>();
  EXPECT_GT(r2, r1);

  // The same update goes out again with r1 while the cloud now holds r2, so the condition fails. A
  // conflict carries no HTTP status, although the cloud refused the request.
  auto stale = run(client->put_item(update));  // still based on r1
  ASSERT_FALSE(stale.has_value());
  expect_error(stale.error(), CloudErrorCode::conflict, CloudError::kConflictText, std::nullopt);
  EXPECT_EQ(cloud.item("agent", "a1").value()["data"]["N"], 2);

  auto stale_delete = run(client->delete_item("agent", "a1", r1));
  ASSERT_FALSE(stale_delete.has_value());
  EXPECT_EQ(stale_delete.error().code, CloudErrorCode::conflict);
  EXPECT_TRUE(cloud.item("agent", "a1").has_value());

  // One request carries both items. The path names neither of them, so here kind and item_id stay
  // in the body, unlike in a single write.
  auto many = run(client->put_items({parse(R"({"kind":"task","item_id":"t1","name":"Plan","data":{}})"),
                                     parse(R"({"kind":"skill","item_id":"s1","name":"Tidy","data":{}})")}));
  ASSERT_TRUE(many.has_value()) << many.error().text();
  EXPECT_EQ(many->size(), 2u);
  EXPECT_EQ(last().body, R"({"items":[{"kind":"task","item_id":"t1","name":"Plan","data":{}},)"
                         R"({"kind":"skill","item_id":"s1","name":"Tidy","data":{}}]})");

  auto listed = run(client->list_items());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["item_id"], "a1");

  // r2 is the current revision, so this delete passes where the one based on r1 was refused.
  ASSERT_TRUE(run(client->delete_item("agent", "a1", r2)).has_value());
  EXPECT_EQ(last().headers.get("If-Match"), "\"" + std::to_string(r2) + "\"");
  // Without a revision no If-Match is sent, and the item is deleted whatever its revision. That
  // leaves only the skill "s1" of the three items.
  ASSERT_TRUE(run(client->delete_item("task", "t1", std::nullopt)).has_value());
  EXPECT_FALSE(last().headers.contains("If-Match"));
  EXPECT_EQ(run(client->list_items())->size(), 1u);
}

TEST_F(CloudConfigs, FailedAnswersMapToTheirCloudErrors) {
  const std::string file_id = testing::sha256_hex("x");
  // The two request paths of the client map failures differently, so each case says which one it
  // takes: call() for JSON answers or bytes_request() for raw content.
  enum class Via { json, bytes };
  struct Case {
    std::string_view name;
    CloudFault fault;
    Via via;
    CloudErrorCode code;
    std::string_view text;
    std::optional<std::uint16_t> status;
    // Empty when neither of the two unreachable events may be logged.
    std::string_view log_event;
  };
  // The same 409 is used on both paths. The JSON path reads the code "stale" and reports a
  // conflict with its fixed text and no status. The bytes path has no revisions to conflict, so it
  // reports a plain refusal with the message "x" and status 409.
  const std::string stale = R"({"detail":{"code":"stale","message":"x"}})";
  // An answered request keeps its status, and its text comes from the detail or, failing that,
  // from the status number, as with the HTML page of the 502. The stale code counts only inside
  // "detail"; at the top level it is an ordinary 409. A 401 shows the fixed signed-out text
  // whatever the body says. A dropped connection has no status.
  const Case kCases[] = {
      {"401 json",
       {.status = 401, .body = R"({"detail":"Expired"})"},
       Via::json,
       CloudErrorCode::signed_out,
       kSignedOutText,
       401,
       ""},
      {"401 bytes", {.status = 401, .body = "nope"}, Via::bytes, CloudErrorCode::signed_out, kSignedOutText, 401, ""},
      {"stale json",
       {.status = 409, .body = stale},
       Via::json,
       CloudErrorCode::conflict,
       CloudError::kConflictText,
       std::nullopt,
       ""},
      {"stale bytes", {.status = 409, .body = stale}, Via::bytes, CloudErrorCode::refused, "x", 409, ""},
      {"409 text",
       {.status = 409, .body = R"({"detail":"Name taken"})"},
       Via::json,
       CloudErrorCode::refused,
       "Name taken",
       409,
       ""},
      {"code outside detail",
       {.status = 409, .body = R"({"code":"stale"})"},
       Via::json,
       CloudErrorCode::refused,
       "Quorvia Cloud answered 409.",
       409,
       ""},
      {"500 message",
       {.status = 500, .body = R"({"detail":{"message":"Down for maintenance"}})"},
       Via::json,
       CloudErrorCode::refused,
       "Down for maintenance",
       500,
       ""},
      {"502 html",
       {.status = 502, .body = "<html>Bad gateway</html>"},
       Via::json,
       CloudErrorCode::refused,
       "Quorvia Cloud answered 502.",
       502,
       ""},
      {"404 bytes",
       {.status = 404, .body = R"({"detail":"Not Found"})"},
       Via::bytes,
       CloudErrorCode::refused,
       "Not Found",
       404,
       ""},
      {"dropped json",
       {.drop = true, .times = -1},
       Via::json,
       CloudErrorCode::unreachable,
       kUnreachableText,
       std::nullopt,
       "cloud_configs_unreachable"},
      {"dropped bytes",
       {.drop = true, .times = -1},
       Via::bytes,
       CloudErrorCode::unreachable,
       kUnreachableText,
       std::nullopt,
       "cloud_assets_unreachable"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the events of one case out of the counts of the next.
    log::Capture capture;
    cloud.fail(c.fault);
    const auto error = c.via == Via::json ? error_of(client->call("GET", "/api/v1/configs"))
                                          : error_of(client->bytes_request("GET", "/api/v1/skill-files/" + file_id));
    // The dropped cases set times to -1, so their fault has to be removed here or it would hit the
    // next case too.
    cloud.clear_faults();
    expect_error(error, c.code, c.text, c.status);
    // Each path logs an event of its own when the cloud cannot be reached, exactly once. An answer
    // with an error status logs neither.
    EXPECT_EQ(capture.named("cloud_configs_unreachable").size(), c.log_event == "cloud_configs_unreachable" ? 1u : 0u);
    EXPECT_EQ(capture.named("cloud_assets_unreachable").size(), c.log_event == "cloud_assets_unreachable" ? 1u : 0u);
  }
}

TEST_F(CloudConfigs, SuccessfulAnswersWithoutWhatTheOperationNeedsAreRefused) {
  // An empty body with status 200 is a success for call() and reads as null. The typed operations
  // below cannot work with null and turn it into a refusal.
  const CloudFault empty{.status = 200};
  cloud.fail(empty);
  auto null_answer = run(client->call("GET", "/api/v1/configs"));
  ASSERT_TRUE(null_answer.has_value());
  EXPECT_TRUE(null_answer->is_null());

  // A body cut short after the head counts as empty.
  cloud.fail({.cut = true});
  auto cut = run(client->call("GET", "/api/v1/configs"));
  ASSERT_TRUE(cut.has_value()) << cut.error().text();
  EXPECT_TRUE(cut->is_null());

  struct Case {
    std::string_view name;
    std::string body;
    std::function<std::optional<CloudError>()> op;
  };
  // Generic because the operations have different result types; it reduces each to its error, or
  // to nullopt if the operation succeeded.
  auto failure_of = [](auto result) -> std::optional<CloudError> {
    if (result) return std::nullopt;
    return result.error();
  };
  // A 200 answer must have the shape its operation promises: an object, a list of objects, or an
  // id that is a content hash. The id "../x" is refused for the same reason as in the helper test,
  // since it would end up in later request paths. A null row is refused too, because a missing row
  // is reported with a 404.
  const Case kCases[] = {
      {"list, empty body", "", [&] { return failure_of(run(client->list_items())); }},
      {"list, null item", R"({"items":[null]})", [&] { return failure_of(run(client->list_items())); }},
      {"put_item, empty body", "",
       [&] { return failure_of(run(client->put_item(parse(R"({"kind":"a","item_id":"b"})")))); }},
      {"put_item, array", "[]",
       [&] { return failure_of(run(client->put_item(parse(R"({"kind":"a","item_id":"b"})")))); }},
      {"put_items, no items", "{}", [&] { return failure_of(run(client->put_items({}))); }},
      {"put_asset, no id", "{}", [&] { return failure_of(run(client->put_asset(std::string(kPng), "image/png"))); }},
      {"put_asset, id not a hash", R"({"id":"../x"})",
       [&] { return failure_of(run(client->put_asset(std::string(kPng), "image/png"))); }},
      {"put_file, id a number", R"({"id":5})", [&] { return failure_of(run(client->put_file("abc"))); }},
      {"data get, empty body", "", [&] { return failure_of(run(client->get("topics", "t1"))); }},
      {"data get, null", "null", [&] { return failure_of(run(client->get("topics", "t1"))); }},
      {"data list, no rows", "{}", [&] { return failure_of(run(client->list("topics", {}))); }},
      {"data list, string row", R"({"rows":["a"]})", [&] { return failure_of(run(client->list("topics", {}))); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fault is set before the operation runs, which is why the table holds functions and not
    // results.
    cloud.fail({.status = 200, .body = c.body});
    const auto error = c.op();
    // Stops here if the operation succeeded, since the next line reads the error.
    ASSERT_TRUE(error.has_value());
    expect_error(*error, CloudErrorCode::refused, kUnexpectedText, std::nullopt);
  }
}

TEST_F(CloudConfigs, ATokenFailureSendsNothing) {
  const CloudError no_account =
      CloudError::failure(CloudErrorCode::signed_out, "Sign in to use what is in Quorvia Cloud.");
  // The token function itself fails here, as it does when nobody is signed in. Its error must come
  // through with code and message unchanged, and both request paths have to ask for the token
  // before they send anything.
  auto signed_out = std::make_shared<const CloudConfigsClient>(
      cloud.url(), http, [no_account]() -> asio::awaitable<TokenResult> { co_return std::unexpected(no_account); });
  auto json_error = error_of(signed_out->call("GET", "/api/v1/configs"));
  auto bytes_error = error_of(signed_out->put_file("abc"));
  for (const auto& e : {json_error, bytes_error})
    expect_error(e, CloudErrorCode::signed_out, no_account.message, std::nullopt);
  EXPECT_EQ(cloud.request_count(), 0u);

  // The cloud's own check of the token: any other token is answered 401.
  auto wrong = std::make_shared<const CloudConfigsClient>(cloud.url(), http, token_of("old-token"));
  // Here the request does go out, so the error carries the cloud's 401 and the client's own text
  // instead of the token function's.
  expect_error(error_of(wrong->list_items()), CloudErrorCode::signed_out, kSignedOutText, 401);
}

TEST_F(CloudConfigs, TheTimeLimitCoversTheWholeExchange) {
  cloud.fail({.delay = 60s});
  const auto started = std::chrono::steady_clock::now();
  // The limit is 200 ms while the cloud waits 60 s. The bound checked below is far looser than the
  // limit, so that a slow machine does not fail the test.
  auto slow = run(client->call_within("GET", "/api/v1/configs", std::nullopt, std::nullopt, 200ms));
  ASSERT_FALSE(slow.has_value());
  expect_error(slow.error(), CloudErrorCode::unreachable, kUnreachableText, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // far short of the cloud's 60 s
}

TEST_F(CloudConfigs, DataRowsAndReminderDelivery) {
  ASSERT_TRUE(run(client->put("task_runs", "r1", parse(R"({"run_id":"r1","task_id":"a b","status":"done"})"))));
  ASSERT_TRUE(run(client->put("task_runs", "r2", parse(R"({"run_id":"r2","task_id":"other","status":"done"})"))));
  EXPECT_EQ(last().target, "/api/v1/data/task_runs/r2");

  auto filtered = run(client->list("task_runs", {{"task_id", "a b"}}));
  // The query writes a space as "+", while a path segment writes it as "%20". The two encodings
  // are not interchangeable.
  EXPECT_EQ(last().target, "/api/v1/data/task_runs?task_id=a+b");
  ASSERT_TRUE(filtered.has_value());
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ((*filtered)[0]["run_id"], "r1");
  auto all = run(client->list("task_runs", {}));
  // An empty filter still leaves the "?" at the end of the address, and the cloud then returns the
  // rows unfiltered.
  EXPECT_EQ(last().target, "/api/v1/data/task_runs?");
  EXPECT_EQ(all->size(), 2u);

  auto row = run(client->get("task_runs", "r1"));
  // There are two levels to check: the outer result says whether the request worked, the inner
  // optional whether the row exists. A missing row is a success without a value.
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((**row)["status"], "done");
  auto missing = run(client->get("task_runs", "nope"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  EXPECT_TRUE(run(client->remove("task_runs", "r1")).has_value());
  EXPECT_TRUE(run(client->remove("task_runs", "r1")).has_value());  // 404 counts as removed
  EXPECT_FALSE(cloud.row("task_runs", "r1").has_value());

  // For put a 404 is a real refusal with the cloud's message, whereas get reads it as no row and
  // remove as already done. The fault is limited to PUT.
  cloud.fail({.method = "PUT", .status = 404, .body = R"({"detail":"No such table."})"});
  auto refused = run(client->put("nowhere", "k", Json::object()));
  ASSERT_FALSE(refused.has_value());
  expect_error(refused.error(), CloudErrorCode::refused, "No such table.", 404);

  cloud.set_row("reminders", "m1", parse(R"({"id":"m1","text":"Call"})"));
  // The answer has three values: true when this call delivered the reminder, false when it had
  // been delivered before, and nullopt when there is no such reminder, as with "m2".
  EXPECT_EQ(run(client->deliver("m1")).value(), std::optional<bool>(true));
  EXPECT_EQ(last().target, "/api/v1/data/reminders/m1/deliver");
  EXPECT_EQ(last().method, "POST");
  EXPECT_EQ(run(client->deliver("m1")).value(), std::optional<bool>(false));  // already delivered elsewhere
  EXPECT_EQ(run(client->deliver("m2")).value(), std::nullopt);
  cloud.fail({.status = 200, .body = R"({"delivered":"yes"})"});
  // Only a JSON true counts as delivered. The text "yes" reads as false, so a malformed answer
  // never makes this desktop show the reminder.
  EXPECT_EQ(run(client->deliver("m1")).value(), std::optional<bool>(false));
}

TEST_F(CloudConfigs, PicturesAndSkillFilesGoUpAndDown) {
  const std::string id = testing::sha256_hex(kPng);
  auto uploaded = run(client->put_asset(std::string(kPng), "image/png"));
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().text();
  // The id is the SHA-256 of the uploaded bytes, so the test can work it out beforehand, and equal
  // content gives an equal id.
  EXPECT_EQ(*uploaded, id);
  EXPECT_EQ(last().target, "/api/v1/assets");
  EXPECT_EQ(last().headers.get("Content-Type"), "image/png");
  EXPECT_EQ(last().body, kPng);

  auto down = run(client->get_asset(id));
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->data, kPng);
  EXPECT_EQ(down->content_type, "image/png");
  EXPECT_TRUE(run(client->delete_asset(id)).has_value());
  EXPECT_EQ(last().target, "/api/v1/assets/" + id);
  EXPECT_FALSE(cloud.asset(id).has_value());

  const std::string content = "# Tidy\nsteps\n";
  auto file_id = run(client->put_file(content));
  ASSERT_TRUE(file_id.has_value()) << file_id.error().text();
  EXPECT_EQ(*file_id, testing::sha256_hex(content));
  // Skill files go up as plain bytes without a type of their own, so get_file returns just the
  // content, while get_asset returns a content type with it.
  EXPECT_EQ(last().headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(run(client->get_file(*file_id)).value(), content);
  EXPECT_TRUE(run(client->delete_file(*file_id)).has_value());
  EXPECT_EQ(last().target, "/api/v1/skill-files/" + *file_id);
  // The file was deleted just above. For content, unlike for data rows, a 404 is an error and not
  // an empty result.
  expect_error(error_of(client->get_file(*file_id)), CloudErrorCode::refused, "Not Found", 404);

  // A content type that is not printable text reads as none.
  cloud.fail({.status = 200, .body = "x", .headers = {{"Content-Type", "image/png\x01"}}});
  EXPECT_EQ(run(client->get_asset(id))->content_type, "");

  // A skill file is read up to the largest there may be, and an answer past it is refused.
  cloud.fail({.status = 200, .body = std::string(kMaxFileBytes, 'f')});
  // The limit is inclusive: a file of exactly kMaxFileBytes is returned whole.
  EXPECT_EQ(run(client->get_file(*file_id)).value().size(), kMaxFileBytes);
  cloud.fail({.status = 200, .body = std::string(kMaxFileBytes + 1000, 'f')});
  // The error has no status, because the cloud answered 200 and it was the client that refused the
  // size.
  expect_error(error_of(client->get_file(*file_id)), CloudErrorCode::refused, kWrongFileText, std::nullopt);
}

TEST_F(CloudConfigs, IdsThatAreNotContentHashesNeverLeaveTheDesktop) {
  // The fourth value begins with a good hash, which shows that the whole text is checked and not
  // just its first 64 characters.
  for (const std::string& bad : {std::string("../configs/agent/x"), std::string(64, 'A'), std::string(63, 'a'),
                                 testing::sha256_hex("x") + "/..", std::string()}) {
    SCOPED_TRACE(bad);
    for (const auto& error : {error_of(client->get_asset(bad)), error_of(client->delete_asset(bad)),
                              error_of(client->get_file(bad)), error_of(client->delete_file(bad))}) {
      expect_error(error, CloudErrorCode::refused, kBadIdText, std::nullopt);
    }
  }
  // The count covers all the calls above, so the ids were refused before a request was made.
  EXPECT_EQ(cloud.request_count(), 0u);
}

TEST_F(CloudConfigs, KeysWithPathCharactersStayOneSegmentOnTheWire) {
  // This item is what the keys below would reach if their dots and slashes were taken as path
  // steps. It has to survive the test.
  cloud.put_item_as("other", parse(R"({"kind":"agent","item_id":"x","name":"X","data":{}})"));
  cloud.set_row("conversations", "../configs/agent/x", parse(R"({"conversation_key":"../configs/agent/x"})"));

  auto row = run(client->get("conversations", "../configs/agent/x"));
  EXPECT_EQ(last().target, "/api/v1/data/conversations/..%2Fconfigs%2Fagent%2Fx");
  // The cloud decodes the segment back to the original key, so escaping does not change which row
  // is meant.
  EXPECT_EQ(last().params.at("key"), "../configs/agent/x");
  ASSERT_TRUE(row.has_value() && row->has_value());

  (void)run(client->remove("conversations", "../../configs/agent/x"));
  EXPECT_EQ(last().target, "/api/v1/data/conversations/..%2F..%2Fconfigs%2Fagent%2Fx");
  (void)run(client->delete_item("agent", "..", std::nullopt));
  // A key of just ".." holds no slash to escape, so its dots are escaped instead; otherwise the
  // address could shrink to the parent path.
  EXPECT_EQ(last().target, "/api/v1/configs/agent/%2E%2E");
  (void)run(client->deliver("../../configs/agent/x"));
  EXPECT_EQ(last().target, "/api/v1/data/reminders/..%2F..%2Fconfigs%2Fagent%2Fx/deliver");

  EXPECT_TRUE(cloud.item("agent", "x").has_value());
  // Looks through the whole record of requests, since one of the earlier calls could have hit the
  // item and not only the last.
  for (const auto& request : cloud.requests())
    EXPECT_NE(request.method + " " + request.path, "DELETE /api/v1/configs/agent/x");
}

// The fake cloud's event stream, read as the desktop reads it.
class CloudEventStream : public CloudConfigs {
 protected:
  // Reads the stream from `query` until `stop_after` appears in it, and answers the text read.
  std::string read_until(std::string query, std::string stop_after, std::function<void()> meanwhile = {}) {
    std::string text;
    http::Request request;
    request.url = cloud.url() + "/api/v1/configs/events" + query;
    request.headers.add("Authorization", "Bearer " + cloud.token());
    request.headers.add("Accept", "text/event-stream");
    request.timeout = 10s;
    // Returning false ends the read. The search covers the text gathered so far, so a marker split
    // over two chunks is still found. The text is captured by reference, which works because
    // done.get() below waits for the request to end before the function returns.
    request.on_chunk = [&text, stop_after](std::uint16_t, std::string_view chunk) {
      text += chunk;
      return text.find(stop_after) == std::string::npos;
    };
    // Runs on the runtime's own thread, so this thread is free to make the change that the stream
    // should report.
    auto done = asio::co_spawn(runtime::io(), http->send(std::move(request)), asio::use_future);
    if (meanwhile) {
      // The change must not come before the stream is open, or it would already be counted in the
      // hello event and not arrive as a change.
      EXPECT_TRUE(cloud.wait_for_streams(1, 5s));
      meanwhile();
    }
    auto answer = done.get();
    // Ending the read from the callback counts as success. If the marker never comes, the 10 s
    // limit ends the request and this check fails.
    EXPECT_TRUE(answer.has_value());
    if (answer) {
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->headers.get("Content-Type"), "text/event-stream");
    }
    return text;
  }
};

TEST_F(CloudEventStream, SaysHelloThenTellsChangesAsTheyHappen) {
  const std::string text = read_until("", "event: changes", [&] {
    (void)run(client->put_item(parse(R"({"kind":"agent","item_id":"a1","name":"Ada","data":{}})")));
  });
  // Reading stops at the chunk in which "event: changes" appears, so the full comparison relies on
  // the cloud sending an event in one chunk. The revision goes from 0 in the hello to 1 after the
  // first write. The author is the id that the client sends with its requests.
  EXPECT_EQ(text,
            "event: hello\ndata: {\"revision\":0}\n\n"
            "event: changes\ndata: {\"revision\":1,\"changes\":[{\"kind\":\"agent\",\"item_id\":\"a1\","
            "\"name\":\"Ada\",\"data\":{},\"revision\":1,\"changed_by\":\"person/" +
                instance_id() + "\"}]}\n\n");
}

TEST_F(CloudEventStream, ReplaysChangesSinceARevisionOrResets) {
  // The write makes revision 1 and the delete revision 2. A reader who already has revision 1 must
  // therefore get the delete alone, with the hello giving the current revision 2.
  cloud.put_item_as("desk-2", parse(R"({"kind":"task","item_id":"t1","name":"One","data":{}})"));
  cloud.delete_item_as("desk-2", "task", "t1");

  const std::string replay = read_until("?since=1", "deleted");
  EXPECT_TRUE(replay.starts_with("event: hello\ndata: {\"revision\":2}\n\nevent: changes\n")) << replay;
  EXPECT_NE(replay.find(R"("revision":2,"changes":[{"kind":"task","item_id":"t1","deleted":true,)"
                        R"("changed_by":"person/desk-2"}]})"),
            std::string::npos);
  EXPECT_EQ(replay.find(R"("revision":1,)"), std::string::npos);

  // Without its history the cloud cannot tell what followed revision 1. It sends a reset with the
  // current revision in place of the changes, so the reader knows that replaying is not possible.
  cloud.forget_history();
  const std::string reset = read_until("?since=1", "event: reset");
  EXPECT_NE(reset.find("event: reset\ndata: {\"revision\":2}"), std::string::npos);
}

TEST_F(CloudEventStream, EndsOrCutsStreamsOnRequest) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut);
    http::Request request;
    request.url = cloud.url() + "/api/v1/configs/events";
    request.headers.add("Authorization", "Bearer " + cloud.token());
    request.timeout = 10s;
    // Returning true keeps the client reading, so it is the cloud that ends the stream in both
    // rounds.
    request.on_chunk = [](std::uint16_t, std::string_view) { return true; };
    auto done = asio::co_spawn(runtime::io(), http->send(std::move(request)), asio::use_future);
    ASSERT_TRUE(cloud.wait_for_streams(1, 5s));
    // An orderly end gives the client a normal answer, while a dropped connection gives an error.
    // A reader can tell the two apart by that.
    cut ? cloud.drop_streams() : cloud.end_streams();
    auto answer = done.get();
    EXPECT_EQ(answer.has_value(), !cut);
    // No stream may be left over, or the wait in the next round would be met by the old stream
    // before the new one is open.
    EXPECT_EQ(cloud.open_streams(), 0u);
  }
}

TEST_F(CloudConfigs, MetadataNeedsNoToken) {
  // Sent with the plain HTTP client and no Authorization header, since the sign-in data it returns
  // is needed before there is a token.
  http::Request request;
  request.url = cloud.url() + "/api/v1/metadata";
  auto answer = runtime::block_on(http->send(std::move(request)));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  const Json metadata = parse(answer->body);
  EXPECT_TRUE(metadata["auth"]["client_id"].is_string());
  EXPECT_TRUE(metadata["desktop"]["download_urls"]["osx"].is_string());
}

}  // namespace
}  // namespace quorvia::cloud_configs
