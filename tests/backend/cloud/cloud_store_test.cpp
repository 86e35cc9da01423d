/*
 * Checks the store that stands between the backend and the cloud's items, pictures and files.
 * Reads are answered from one cached list until it is 15 seconds old; writes carry the revision
 * they are based on, land in that list when they succeed and drop it on a conflict. The tests move
 * the clock by hand and count the fake cloud's requests, which shows whether an answer came from
 * the cache. Pictures and files are named by the SHA-256 of their bytes, so whatever is downloaded
 * can be checked against the name it was asked for.
 */
#include "backend/cloud/cloud_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/api/error.hpp"
#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/base64.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/settings.hpp"
#include "backend/net/http.hpp"
#include "backend/store/db.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/support/cloud_store_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::cloud_store {
namespace {

using namespace std::chrono_literals;
using testing::kPng;
using testing::kPngUrl;

Json parse(std::string_view text) { return json::parse(text).value(); }

template <typename T>
T run(asio::awaitable<T> op) {
  // An awaitable does nothing until it is run, so a store call that is not passed through here
  // would send no request.
  return runtime::block_on(std::move(op));
}

std::vector<std::string> ids_of(const std::vector<Json>& items) {
  std::vector<std::string> out;
  // An item without an id shows up as "?" instead of being skipped, so the count and the order
  // stay visible in a failed comparison.
  for (const auto& item : items) out.push_back(json::string_at(item, "item_id").value_or("?"));
  return out;
}

class Store : public testing::CloudStoreTest {
 protected:
  // The number of list fetches, the measure for whether the cache answered.
  [[nodiscard]] std::size_t lists() const { return count("GET", "/api/v1/configs"); }
  // Needs at least one request to have been made, as it takes the last entry of the log.
  [[nodiscard]] testing::CloudRequest last() const { return cloud.requests().back(); }

  // Reads the flag from the database and not from the store, so it shows what was really written.
  // An absent flag gives no value, which is different from a stored false.
  [[nodiscard]] std::optional<Json> seen_setting() const {
    auto stored = settings::stored(*db).value();
    if (!stored.contains("cloud_items_seen")) return std::nullopt;
    return stored["cloud_items_seen"];
  }
};

// Agents and tasks share one fetched list, so asking for both kinds costs a single request.
TEST_F(Store, ReadsWithinFifteenSecondsAskTheCloudOnce) {
  seed(R"({"kind":"agent","item_id":"a1","name":"Ada","data":{}})");
  seed(R"({"kind":"task","item_id":"t1","name":"Plan","data":{}})");

  EXPECT_EQ(ids_of(run(store.items("agent"))), std::vector<std::string>{"a1"});
  EXPECT_EQ(ids_of(run(store.items("task"))), std::vector<std::string>{"t1"});
  // At 14s the list still answers; one more second makes it exactly 15s old, and that already
  // counts as too old.
  clock_now += 14s;
  EXPECT_EQ(run(store.find("agent", std::nullopt, "Ada")).value()["item_id"], "a1");
  EXPECT_EQ(lists(), 1u);

  clock_now += 1s;
  (void)run(store.items("agent"));
  EXPECT_EQ(lists(), 2u);

  // A write lands in the cached list, so the list shows it without another fetch.
  auto written = run(store.put("agent", "a2", "Bo", parse(R"({"AGENT_NAME":"Bo"})"), std::nullopt));
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(ids_of(run(store.items("agent"))), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(lists(), 2u);

  // ... and does not make the list fresher than its fetch.
  clock_now += 15s;
  (void)run(store.items("agent"));
  // The 15s run from the second fetch. If the write had restarted them, this read could not be
  // told from one that is still fresh, and changes made elsewhere would stay hidden for longer.
  EXPECT_EQ(lists(), 3u);
}

TEST_F(Store, AFailedFetchAnswersTheOldListAndTriesAgainNextTime) {
  seed(R"({"kind":"agent","item_id":"a1","name":"Ada","data":{}})");
  EXPECT_EQ(run(store.items("agent")).size(), 1u);
  clock_now += 20s;

  log::Capture capture;
  cloud.fail({.path_prefix = "/api/v1/configs", .status = 503});
  // The failed fetch gives back the old list but does not renew its age, so the next read asks
  // again although the clock has not moved. That makes three list requests: the first, the refused
  // one and the one that shows a2.
  EXPECT_EQ(ids_of(run(store.items("agent"))), std::vector<std::string>{"a1"});
  // The two codes differ on purpose in this check: the store reports the cloud as unreachable to
  // its callers, while the log keeps the actual reason, refused.
  EXPECT_EQ(store.last_error(), CloudErrorCode::unreachable);
  ASSERT_EQ(capture.named("cloud_items_unavailable").size(), 1u);
  EXPECT_EQ(capture.named("cloud_items_unavailable")[0].field("reason"), "refused");

  seed(R"({"kind":"agent","item_id":"a2","name":"Bo","data":{}})");
  EXPECT_EQ(ids_of(run(store.items("agent"))), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(store.last_error(), std::nullopt);
  EXPECT_EQ(lists(), 3u);

  // items_now never answers stale data: the error comes back and nothing changes.
  clock_now += 20s;
  cloud.fail({.path_prefix = "/api/v1/configs", .status = 503});
  auto now = run(store.items_now("agent"));
  ASSERT_FALSE(now.has_value());
  EXPECT_EQ(now.error().status, 503);
  // The failure went to the caller, so it is not also kept as the store's last error.
  EXPECT_EQ(store.last_error(), std::nullopt);
}

// Five failures in a row give two log lines, because a line is written when the reason changes and
// not for each attempt.
TEST_F(Store, AFailureThatGoesOnIsLoggedOncePerChange) {
  log::Capture capture;
  const auto logged = [&] {
    std::vector<std::string> reasons;
    for (const auto& line : capture.named("cloud_items_unavailable")) reasons.push_back(line.field("reason"));
    return reasons;
  };
  cloud.fail({.status = 401, .times = 3});
  for (int i = 0; i < 3; ++i) (void)run(store.items("agent"));
  store.forget();  // as a change heard from elsewhere would
  cloud.fail({.status = 503, .times = 2});
  for (int i = 0; i < 2; ++i) (void)run(store.items("agent"));
  EXPECT_EQ(logged(), (std::vector<std::string>{"signed_out", "refused"}));

  (void)run(store.items("agent"));  // a fetch that gets through ends the failure
  clock_now += 20s;
  cloud.fail({.status = 503});
  (void)run(store.items("agent"));
  // The same reason is logged again once a good fetch has come in between. The seven list requests
  // are three with 401, two with 503, the good one and the last failure.
  EXPECT_EQ(logged(), (std::vector<std::string>{"signed_out", "refused", "refused"}));
  EXPECT_EQ(lists(), 7u);
}

TEST_F(Store, SignedOutIsAProblemOnlyWhereItemsWereSeen) {
  struct Case {
    std::optional<std::string_view> seen;  // JSON of the stored flag
    std::optional<CloudErrorCode> want;
  };
  // Just a stored JSON true makes being signed out an error. The text "true" does not count, nor
  // does an absent flag, so a desktop that has not used the cloud reports no problem.
  const Case kCases[] = {{std::nullopt, std::nullopt},
                         {"false", std::nullopt},
                         {"true", CloudErrorCode::signed_out},
                         {"\"true\"", std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seen.value_or("absent"));
    // A null stands for the absent flag, which clears what the previous row stored.
    ASSERT_TRUE(settings::set_field(*db, "cloud_items_seen", c.seen ? parse(*c.seen) : Json()).has_value());
    attach(store);  // a new client reads the flag afresh
    cloud.fail({.status = 401});
    EXPECT_TRUE(run(store.items("agent")).empty());
    EXPECT_EQ(store.last_error(), c.want);
  }
}

// Follows the stored flag through its changes: a write sets it, a fetched list sets or clears it
// depending on whether any item is left.
TEST_F(Store, TheSeenFlagFollowsFetchesAndWrites) {
  (void)run(store.items("agent"));
  EXPECT_EQ(seen_setting(), std::nullopt);  // never seen, and still not seen: nothing to write
  ASSERT_TRUE(run(store.put("agent", "a1", "Ada", Json::object(), std::nullopt)).has_value());
  // The write alone is enough; no list was fetched between it and this check.
  EXPECT_EQ(seen_setting(), Json(true));
  EXPECT_TRUE(store.knows_of_items());

  cloud.delete_item_as("other-desktop", "agent", "a1");
  clock_now += 20s;
  EXPECT_TRUE(run(store.items("agent")).empty());
  EXPECT_EQ(seen_setting(), Json(false));
  seed(R"({"kind":"task","item_id":"t1","name":"Plan","data":{}})");
  clock_now += 20s;
  (void)run(store.items("agent"));  // items of any kind count
  EXPECT_EQ(seen_setting(), Json(true));

  // An equal value is not written again: a change made behind the store's back stays.
  ASSERT_TRUE(settings::set_field(*db, "cloud_items_seen", Json("kept")).has_value());
  store.remember(true);
  // The store compares with the value it holds in memory, which is already true, so it does not
  // touch the database.
  EXPECT_EQ(seen_setting(), Json("kept"));
}

// A store without a client treats reads as finding nothing, while calls that must report a result
// fail with one common error. None of them may reach the cloud.
TEST_F(Store, WithoutAClientReadsAreEmptyAndWritesRefused) {
  CloudStore bare(db);
  EXPECT_FALSE(bare.enabled());
  EXPECT_TRUE(run(bare.items("agent")).empty());
  EXPECT_EQ(run(bare.find("agent", "a1", std::nullopt)), std::nullopt);
  // Nothing to update is a success without a value, not an error, the same answer as for an
  // unknown id.
  EXPECT_EQ(run(bare.update_fresh("agent", "a1", [](const Json&) { return Fields{}; })).value(), std::nullopt);
  EXPECT_EQ(bare.last_error(), std::nullopt);

  std::vector<CloudError> errors = {
      run(bare.put("agent", "a1", "Ada", Json::object(), std::nullopt)).error(),
      run(bare.items_now("agent")).error(),
      run(bare.put_many({})).error(),
      run(bare.remove("agent", "a1")).error(),
      run(bare.put_file("x")).error(),
      run(bare.get_file(testing::sha256_hex("x"))).error(),
      bare.require().error(),
  };
  for (const auto& e : errors) {
    EXPECT_EQ(e.code, CloudErrorCode::signed_out);
    EXPECT_EQ(e.text(), kNoClientText);
  }
  auto upload = run(bare.upload_image(std::string(kPngUrl)));
  ASSERT_FALSE(upload.has_value());
  // An upload can also fail because of the picture itself, so it has an error type of its own and
  // is compared after the conversion to an API answer.
  const ApiError answered = ApiError::from(upload.error());
  EXPECT_EQ(answered.status, 401);
  EXPECT_EQ(answered.detail, kNoClientText);
  EXPECT_EQ(run(bare.image_data_url(testing::sha256_hex(kPng))), std::nullopt);
  // Deleting pictures and files gives no result back, so the request count below is what shows
  // that nothing was sent.
  run(bare.delete_asset(testing::sha256_hex(kPng)));
  run(bare.delete_file(testing::sha256_hex(kPng)));
  EXPECT_EQ(cloud.request_count(), 0u);
}

TEST_F(Store, FindMatchesTheIdOrTheNameInListOrder) {
  seed(R"({"kind":"agent","item_id":"a1","name":"Ada","data":{}})");
  seed(R"({"kind":"agent","item_id":"a2","name":"Bo","data":{}})");
  seed(R"({"kind":"agent","item_id":"a3","name":"Bo","data":{}})");
  seed(R"({"kind":"task","item_id":"a4","name":"Cy","data":{}})");
  struct Case {
    std::optional<std::string> id, name;
    std::optional<std::string> want;
  };
  // An item matches by id or by name, and the first match in the list wins. Asking for id a3 with
  // the name Bo therefore gives a2, which stands earlier and has that name. An id is not tried as
  // a name, and a4 is not found because it is a task.
  const Case kCases[] = {
      {"a3", std::nullopt, "a3"},
      {std::nullopt, "Bo", "a2"},
      {"a3", "Bo", "a2"},
      {"zz", "Ada", "a1"},
      {"a4", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"Ada", std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id.value_or("-") + "/" + c.name.value_or("-"));
    auto found = run(store.find("agent", c.id, c.name));
    EXPECT_EQ(found ? json::string_at(*found, "item_id") : std::nullopt, c.want);
  }
}

TEST_F(Store, WritesAreConditionalOnTheRevisionAndAConflictDropsTheCache) {
  const Json a1 = seed(R"({"kind":"agent","item_id":"a1","name":"Ada","data":{"N":1}})");
  const std::int64_t r1 = a1["revision"].get<std::int64_t>();
  (void)run(store.items("agent"));

  auto saved = run(store.put("agent", "a1", "Ada", parse(R"({"N":2})"), r1));
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  // The revision is sent in quotes, as HTTP wants it for an entity tag. The kind and the id are in
  // the path, so the body has just the name and the data.
  EXPECT_EQ(last().headers.get("If-Match"), "\"" + std::to_string(r1) + "\"");
  EXPECT_EQ(last().body, R"({"name":"Ada","data":{"N":2}})");

  // Uses r1 a second time, although the first write has already replaced that revision; this
  // stands for a writer who has not seen the newer copy.
  auto stale = run(store.put("agent", "a1", "Ada", parse(R"({"N":3})"), r1));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, CloudErrorCode::conflict);
  EXPECT_EQ(stale.error().text(), CloudError::kConflictText);
  EXPECT_EQ(ApiError::from(stale.error()).status, 409);
  const std::size_t before = lists();
  EXPECT_EQ(run(store.items("agent"))[0]["data"]["N"], 2);
  EXPECT_EQ(lists(), before + 1);  // the conflict dropped the list
}

TEST_F(Store, UpdateRowStampsTheTimeAndWritesWithoutRevisionWhenItHasNone) {
  // The item has no revision, and its data is a text where an object is expected.
  const Json item = parse(R"({"kind":"agent","item_id":"a1","name":"Ada","data":"{\"N\":1}"})");
  auto saved = run(store.update_row(item, {{"A", 1}, {"UPDATED_AT", "old"}, {"A", 2}}, std::nullopt));
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_FALSE(last().headers.contains("If-Match"));
  const Json& data = (*saved)["data"];
  // The two members are A and UPDATED_AT. Of the repeated A the later value wins, and the time
  // given by the caller is replaced by the current one.
  EXPECT_EQ(data.size(), 2u);  // the text data was not read
  EXPECT_EQ(data["A"], 2);
  const std::string stamp = data["UPDATED_AT"].get<std::string>();
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_NE(stamp, "old");
  EXPECT_EQ((*saved)["name"], "Ada");

  // Without fields the data stays as it was, apart from the time, and just the name changes. This
  // time the item has a revision, so the write is conditional.
  auto renamed = run(store.update_row(*saved, {}, "Ada L."));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(last().headers.get("If-Match"), "\"" + std::to_string((*saved)["revision"].get<std::int64_t>()) + "\"");
  EXPECT_EQ((*renamed)["name"], "Ada L.");
  EXPECT_EQ((*renamed)["data"]["A"], 2);
}

TEST_F(Store, UpdateFreshRetriesOnceWithTheCloudsCopy) {
  seed(R"({"kind":"task","item_id":"t1","name":"Plan","data":{"RUNS":1}})");
  (void)run(store.items("task"));
  // Written directly to the fake cloud, so the cached copy still has RUNS 1 and an outdated
  // revision.
  seed(R"({"kind":"task","item_id":"t1","name":"Plan","data":{"RUNS":5}})");  // elsewhere, unseen here

  std::vector<Json> seen;
  // Called once for each attempt, so it has to work from the item it is given and not from an
  // earlier result.
  auto bump = [&seen](const Json& item) {
    seen.push_back(item["data"]["RUNS"]);
    return Fields{{"RUNS", item["data"]["RUNS"].get<int>() + 1}};
  };
  auto updated = run(store.update_fresh("task", "t1", bump));
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  ASSERT_TRUE(updated->has_value());
  // The first attempt turns 1 into 2 and meets the conflict; the second starts from the cloud's 5
  // and stores 6. Sending the first result again would have lost the runs counted elsewhere.
  EXPECT_EQ(seen, (std::vector<Json>{1, 5}));
  EXPECT_EQ((**updated)["data"]["RUNS"], 6);
  EXPECT_EQ(cloud.item("task", "t1").value()["data"]["RUNS"], 6);
  EXPECT_EQ(count("PUT", "/api/v1/configs/task/t1"), 2u);

  EXPECT_EQ(run(store.update_fresh("task", "nope", bump)).value(), std::nullopt);
}

TEST_F(Store, RemoveUsesTheCachedRevisionAndForgetsTheItem) {
  const Json a1 = seed(R"({"kind":"agent","item_id":"a1","name":"Ada","data":{}})");
  seed(R"({"kind":"agent","item_id":"a2","name":"Bo","data":{}})");

  // Nothing cached yet: no revision to send.
  ASSERT_TRUE(run(store.remove("agent", "a2")).has_value());
  EXPECT_FALSE(last().headers.contains("If-Match"));

  EXPECT_EQ(ids_of(run(store.items("agent"))), std::vector<std::string>{"a1"});
  ASSERT_TRUE(run(store.remove("agent", "a1")).has_value());
  EXPECT_EQ(last().headers.get("If-Match"), "\"" + std::to_string(a1["revision"].get<std::int64_t>()) + "\"");
  const std::size_t before = lists();
  EXPECT_TRUE(run(store.items("agent")).empty());
  // The item was taken out of the cached list, so the empty answer needs no new fetch.
  EXPECT_EQ(lists(), before);

  // A stale revision: the conflict, and the cache is dropped.
  seed(R"({"kind":"agent","item_id":"a3","name":"Cy","data":{}})");
  clock_now += 20s;
  (void)run(store.items("agent"));
  // Changes the item after the list was fetched, which leaves the cached revision behind the
  // cloud's.
  seed(R"({"kind":"agent","item_id":"a3","name":"Cy","data":{"X":1}})");
  auto stale = run(store.remove("agent", "a3"));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, CloudErrorCode::conflict);
  EXPECT_TRUE(cloud.item("agent", "a3").has_value());
  (void)run(store.items("agent"));
  // One fetch came from the 20s that passed, the other from the conflict.
  EXPECT_EQ(lists(), before + 2);
}

TEST_F(Store, PutManyKeepsTheCacheInStep) {
  seed(R"({"kind":"task","item_id":"t1","name":"Old","data":{}})");
  (void)run(store.items("task"));
  auto stored = run(store.put_many({parse(R"({"kind":"task","item_id":"t1","name":"New","data":{}})"),
                                    parse(R"({"kind":"task","item_id":"t2","name":"Two","data":{}})")}));
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  EXPECT_EQ(stored->size(), 2u);
  const auto tasks = run(store.items("task"));
  // A stored item replaces the cached one with the same kind and id in its place, and a new one
  // goes to the end, so t1 stays first under its new name.
  EXPECT_EQ(ids_of(tasks), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(tasks[0]["name"], "New");
  EXPECT_EQ(lists(), 1u);
}

TEST_F(Store, AnswersThatAreNotItemsAreNeverCached) {
  seed(R"({"kind":"agent","item_id":"a1","name":"Ada","data":{}})");
  (void)run(store.items("agent"));

  // Answers with success but without an item. The store must not take the status as proof that the
  // write went through, or it would cache an item it has not received.
  cloud.fail({.method = "PUT", .status = 200});
  auto empty = run(store.put("agent", "a2", "Bo", Json::object(), std::nullopt));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, CloudErrorCode::refused);
  EXPECT_EQ(empty.error().text(), cloud_configs::kUnexpectedText);
  EXPECT_EQ(ids_of(run(store.items("agent"))), std::vector<std::string>{"a1"});

  clock_now += 20s;
  cloud.fail({.method = "GET", .status = 200, .body = R"({"items":[null,{"kind":"agent","item_id":"a9"}]})"});
  // The broken list is thrown away as a whole instead of keeping a9 from it, and the fetch counts
  // as failed, so the old list answers.
  EXPECT_EQ(ids_of(run(store.items("agent"))), std::vector<std::string>{"a1"});
  EXPECT_EQ(store.last_error(), CloudErrorCode::unreachable);
}

TEST_F(Store, RemoteChangesDropTheCacheAndReachTheListener) {
  std::vector<std::vector<Json>> heard;
  store.set_change_listener([&heard](const std::vector<Json>& changes) { heard.push_back(changes); });
  (void)run(store.items("agent"));
  // An empty list of changes does not mean that nothing happened: it still drops the cache and
  // reaches the listener.
  store.apply_remote({});
  store.apply_remote({parse(R"({"kind":"agent","item_id":"a1"})")});
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_TRUE(heard[0].empty());
  EXPECT_EQ(heard[1].at(0)["item_id"], "a1");
  (void)run(store.items("agent"));
  // Both calls dropped the list, but dropping sends nothing by itself; the next read makes the one
  // new fetch.
  EXPECT_EQ(lists(), 2u);
}

TEST(CloudStoreHelpers, ParseImageTakesOnlyTheFourPictureTypesInCanonicalBase64) {
  struct Case {
    std::string_view url;
    bool ok;
  };
  // The type has to match exactly, in small letters and without parameters; an empty payload is
  // allowed. The row with stray bits differs in its last character: o is 40, or 101000, and its
  // two unused bits are zero, while p is 41, or 101001, and sets one of them. Both would decode to
  // the same bytes, so just the first is accepted.
  const Case kCases[] = {
      {kPngUrl, true},
      {"data:image/jpeg;base64,/9j/", true},
      {"data:image/gif;base64,R0lGODlh", true},
      {"data:image/webp;base64,UklGRg==", true},
      {"data:image/png;base64,", true},
      {"data:image/svg+xml;base64,PHN2Zz4=", false},
      {"data:image/PNG;base64,iVBORw0KGgo=", false},
      {"data:image/png;charset=x;base64,iVBORw0KGgo=", false},
      {"data:image/png;base64,iVBORw0KGgo", false},    // padding missing
      {"data:image/png;base64,iVBORw0K Ggo=", false},  // a blank
      {"data:image/png;base64,iVBORw0KGgp=", false},   // stray bits
      {"data:image/png;base64,iVBO=w0K", false},
      {"image/png;base64,iVBORw0KGgo=", false},
      {"data:image/png,iVBORw0KGgo=", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto image = parse_image(c.url);
    EXPECT_EQ(image.has_value(), c.ok);
    if (!image) {
      // The sentence is the same whatever was wrong with the picture.
      EXPECT_EQ(image.error(), kBadPictureText);
    }
  }
  auto png = parse_image(kPngUrl);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->media_type, "image/png");
  EXPECT_EQ(png->bytes, kPng);
}

TEST_F(Store, PicturesGoUpOnceAndComeBackAsDataUrls) {
  const std::string id = testing::sha256_hex(kPng);
  auto uploaded = run(store.upload_image(std::string(kPngUrl)));
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().cloud.text();
  EXPECT_EQ(*uploaded, id);
  EXPECT_EQ(cloud.asset(id).value().content_type, "image/png");
  EXPECT_EQ(run(store.upload_image(std::string(kPngUrl))).value(), id);
  // The store remembers what it has uploaded, so the second call gives the id back without another
  // request.
  EXPECT_EQ(count("PUT", "/api/v1/assets"), 1u);

  auto bad = run(store.upload_image("data:image/svg+xml;base64,PHN2Zz4="));
  ASSERT_FALSE(bad.has_value());
  const ApiError refused = ApiError::from(bad.error());
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.detail, kBadPictureText);

  // Another desktop: downloads it once.
  CloudStore other(db);
  attach(other);
  EXPECT_EQ(run(other.image_data_url(id)), std::string(kPngUrl));
  EXPECT_EQ(run(other.image_data_url(id)), std::string(kPngUrl));
  EXPECT_EQ(count("GET", "/api/v1/assets/" + id), 1u);

  run(other.delete_asset(id));
  EXPECT_FALSE(cloud.asset(id).has_value());
  log::Capture capture;
  cloud.fail({.method = "DELETE", .status = 500});
  // A failed delete is written to the log and not returned, so the caller goes on as if it had
  // worked.
  run(other.delete_asset(id));
  ASSERT_EQ(capture.named("cloud_asset_delete_failed").size(), 1u);
  EXPECT_EQ(capture.named("cloud_asset_delete_failed")[0].field("reason"), "refused");
}

TEST_F(Store, OnlyTheAskedForPictureBecomesADataUrl) {
  const std::string id = testing::sha256_hex(kPng);
  // Filled up to exactly the permitted number of bytes, and the next one is a single byte longer.
  // The store cannot know that the filling is no real picture: it checks type, size and hash.
  const std::string largest = std::string(kPng) + std::string(cloud_configs::kMaxPictureBytes - kPng.size(), 'p');
  const std::string larger = largest + "p";
  const std::string largest_id = testing::sha256_hex(largest);
  const std::string larger_id = testing::sha256_hex(larger);
  struct Case {
    std::string_view name;
    std::string asked;
    testing::Blob served;
    std::optional<std::string> want;
  };
  // The served type is compared without regard to case and without what follows the semicolon, and
  // the data URL is built with the plain form, image/png. In the row with other bytes the type is
  // right, but the hash does not match the id.
  const Case kCases[] = {
      {"as uploaded", id, {std::string(kPng), "image/png"}, std::string(kPngUrl)},
      {"type written loosely", id, {std::string(kPng), "Image/PNG; q=1"}, std::string(kPngUrl)},
      {"html", id, {std::string(kPng), "text/html"}, std::nullopt},
      {"svg", id, {std::string(kPng), "image/svg+xml"}, std::nullopt},
      {"no type", id, {std::string(kPng), ""}, std::nullopt},
      {"other bytes", id, {"<script>", "image/png"}, std::nullopt},
      {"not an id", "../configs/agent/x", {std::string(kPng), "image/png"}, std::nullopt},
      {"the largest picture", largest_id, {largest, "image/png"}, "data:image/png;base64," + base64::encode(largest)},
      {"one byte larger", larger_id, {larger, "image/png"}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Puts the bytes under the asked id whatever their hash is, which an upload could not do.
    cloud.set_asset(c.asked, c.served);
    // A new store for each row, as several rows use the same id and a kept picture would answer
    // for the later ones.
    CloudStore fresh(db);
    attach(fresh);
    log::Capture capture;
    EXPECT_EQ(run(fresh.image_data_url(c.asked)), c.want);
    EXPECT_EQ(capture.named("cloud_asset_unreadable").size(), c.want ? 0u : 1u);
  }
  // The id that is no hash is refused before a request is made, so the fake cloud was not asked
  // for it even in encoded form.
  EXPECT_EQ(count("GET", "/api/v1/assets/..%2Fconfigs%2Fagent%2Fx"), 0u);
}

TEST_F(Store, SkillFilesAreCheckedAgainstTheirIds) {
  const std::string content = "# Tidy\n";
  auto id = run(store.put_file(content));
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(*id, testing::sha256_hex(content));
  EXPECT_EQ(run(store.get_file(*id)).value(), content);

  // Replaces the content but keeps the id, so the hash of the download no longer matches and the
  // store refuses it.
  cloud.set_file(*id, {"# Something else\n", "application/octet-stream"});
  auto wrong = run(store.get_file(*id));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, CloudErrorCode::refused);
  EXPECT_EQ(wrong.error().text(), kWrongFileText);

  run(store.delete_file(*id));
  EXPECT_FALSE(cloud.file(*id).has_value());
  log::Capture capture;
  // The fault stays until it is cleared, so a repeated request fails as well. A dropped connection
  // is logged as unreachable, in contrast to the refused status in the picture test.
  cloud.fail({.drop = true, .times = -1});
  run(store.delete_file(*id));
  cloud.clear_faults();
  ASSERT_EQ(capture.named("cloud_file_delete_failed").size(), 1u);
  EXPECT_EQ(capture.named("cloud_file_delete_failed")[0].field("reason"), "unreachable");
}

// Item ids may be any text and are encoded into one segment of the path; ids of pictures and files
// have to be hashes, and others are turned away.
TEST_F(Store, TraversalIdsNeverBecomePaths) {
  seed(R"({"kind":"agent","item_id":"x","name":"X","data":{}})");
  const std::string traversal = "../configs/agent/x";
  (void)run(store.remove("agent", traversal));
  (void)run(store.put("task", traversal, "T", Json::object(), std::nullopt));
  run(store.delete_asset(traversal));
  run(store.delete_file(traversal));
  EXPECT_EQ(run(store.get_file(traversal)).error().text(), cloud_configs::kBadIdText);

  // The delete was aimed at a path that would lead to this item if the dots and slashes were sent
  // as they are.
  EXPECT_TRUE(cloud.item("agent", "x").has_value());
  for (const auto& request : cloud.requests()) {
    SCOPED_TRACE(request.target);
    EXPECT_EQ(request.target.find("/../"), std::string::npos);
    EXPECT_FALSE(request.path.ends_with("/configs/agent/x"));
  }
  // The fake cloud decodes the segment back to the same text, so the encoding loses nothing.
  EXPECT_EQ(cloud.item("task", traversal).value()["item_id"], traversal);
}

TEST(CloudStoreHelpers, ConfigOfAcceptsAnObjectOrItsText) {
  struct Case {
    std::string_view object, want;
  };
  // A text is parsed first, and the result has to be an object as well, so "[1]" gives {} just
  // like a number, a null or a missing member. The last row has an array on the outside, where
  // there is no member to look for.
  constexpr Case kCases[] = {
      {R"({"CONFIG":{"a":1}})", R"({"a":1})"},
      {R"({"CONFIG":"{\"a\":1}"})", R"({"a":1})"},
      {R"({"CONFIG":"[1]"})", "{}"},
      {R"({"CONFIG":""})", "{}"},
      {R"({"CONFIG":5})", "{}"},
      {R"({"CONFIG":null})", "{}"},
      {R"({"CONFIG":"not json"})", "{}"},
      {R"({})", "{}"},
      {R"([1])", "{}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.object);
    EXPECT_EQ(json::dump(config_of(parse(c.object), "CONFIG")), c.want);
  }
}

TEST(CloudStoreHelpers, KeyAndNow) {
  EXPECT_EQ(key(parse(R"({"kind":"agent","item_id":"a1"})")), std::make_pair(std::string("agent"), std::string("a1")));
  // A member that is missing or is no text gives an empty string, so an odd item has a key too.
  EXPECT_EQ(key(parse(R"({"kind":5})")), std::make_pair(std::string(), std::string()));
  const std::string stamp = now();
  // The form is YYYY-MM-DD HH:MM:SS, 19 characters long.
  ASSERT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[10], ' ');
  EXPECT_EQ(stamp[13], ':');
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  // Compares the year alone, as the seconds may differ between the two readings of the clock. The
  // time is in UTC, so the result does not depend on the machine's time zone.
  EXPECT_EQ(stamp.substr(0, 4), std::to_string(utc.tm_year + 1900));
}

TEST(CloudStoreWiring, AnOpenedBackendHasAStoreThatIsSignedOut) {
  testing::TempDir dir;
  auto app = App::open(Options{.data_dir = dir.path(), .cloud_url = "http://127.0.0.1:9", .start_background = false});
  ASSERT_TRUE(app.has_value()) << app.error().message;
  CloudStore& store = (*app)->state()->cloud_store;
  // Differs from the store without a client above: a client is there, but without a signed-in
  // person it has no token, so the write fails with the same code as signed out.
  EXPECT_TRUE(store.enabled());
  EXPECT_NE(store.data_client(), nullptr);
  auto put = run(store.put("agent", "a1", "Ada", Json::object(), std::nullopt));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().code, CloudErrorCode::signed_out);
  EXPECT_EQ(ApiError::from(put.error()).status, 401);
  EXPECT_TRUE(run(store.items("agent")).empty());
  EXPECT_EQ(store.last_error(), std::nullopt);  // never saw items: not a problem to report
}

}  // namespace
}  // namespace quorvia::cloud_store
