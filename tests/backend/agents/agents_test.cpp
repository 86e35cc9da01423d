/*
 * Checks how a cloud item becomes the agent record one desktop works with, and how listing, saving
 * and adoption treat that record. The first tests feed literal JSON to plain functions and compare
 * dumped text, so member order counts as well as content. The fixture tests then join a fake
 * cloud, a local database and a store: a test seeds the cloud or parks settings in the database,
 * runs a coroutine to its end, and often reads the cloud directly to see what was written. The
 * last tests cover which saved passwords a config may keep and the limits on home ids and names.
 */
#include "backend/agents/agents.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/agents/agent_fields.hpp"
#include "backend/api/agents.hpp"
#include "backend/cloud/cloud_configs.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/credentials.hpp"
#include "backend/core/settings.hpp"
#include "backend/crypto/fernet.hpp"
#include "backend/databases/postgres_tools.hpp"
#include "backend/net/http.hpp"
#include "backend/store/db.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/support/cloud_store_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::agents {
namespace {

using testing::kPng;
using testing::kPngUrl;

Json parse(std::string_view text) { return json::parse(text).value(); }

// Blocks until the coroutine has finished, so the checks that follow see its effects. An awaitable
// can only be moved, hence the parameter by value and the std::move.
template <typename T>
T run(asio::awaitable<T> op) {
  return runtime::block_on(std::move(op));
}

// ---- the record, without the cloud ----

TEST(AgentRecord, ReadsAnItemAsThisDesktopSeesIt) {
  struct Case {
    std::string_view item, want_name, want_config;
  };
  // AGENT_NAME wins over the item's own name, and with neither the name is empty. CONFIG may be an
  // object or a text holding one; an array, a number, broken text or a missing member gives {}. In
  // the case with two devices, folders "/a" goes because desk-a has none, browser "old" gives way
  // to "mac", and the entry's label "no" is ignored.
  const Case cases[] = {
      {R"({"name":"n","data":{"AGENT_NAME":"ada","CONFIG":"{\"label\":\"A\"}"}})", "ada", R"({"label":"A"})"},
      {R"({"name":"bob","data":{"CONFIG":{"label":"B"}}})", "bob", R"({"label":"B"})"},
      {R"({"data":{}})", "", "{}"},
      {R"({"name":"x","data":{"CONFIG":"[1,2]"}})", "x", "{}"},
      {R"({"name":"x","data":{"CONFIG":"not json"}})", "x", "{}"},
      {R"({"name":"x","data":{"CONFIG":7}})", "x", "{}"},
      {R"({"name":"x"})", "x", "{}"},
      // Device-bound keys come only from this desktop's entry; other keys of the entry are ignored.
      {R"({"name":"x","data":{"CONFIG":"{\"folders\":[\"/a\"],\"label\":\"L\",\"browser\":\"old\"}",
          "DEVICES":{"desk-a":{"label":"no","browser":"mac"},"desk-b":{"folders":["/b"]}}}})",
       "x", R"({"label":"L","browser":"mac"})"},
      {R"({"name":"x","data":{"CONFIG":"{}","DEVICES":{"desk-b":{"folders":["/b"]}}}})", "x", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    const Agent agent = from_cloud(parse(c.item), "desk-a");
    EXPECT_EQ(agent.name, c.want_name);
    EXPECT_EQ(json::dump(agent.config), c.want_config);
    EXPECT_EQ(agent.location, "cloud");
  }
  // An empty install id reads the member named by the empty text.
  EXPECT_EQ(json::dump(from_cloud(parse(R"({"data":{"DEVICES":{"":{"browser":"b"}}}})"), "").config),
            R"({"browser":"b"})");
}

TEST(AgentRecord, DetailAndListRowKeepTheirShape) {
  const Agent agent = from_cloud(parse(R"({"item_id":"i1","name":"ada","data":{"AGENT_NAME":"ada",
        "CONFIG":"{\"creator\":\"x\",\"label\":5,\"description\":\"d\",\"home\":\"h\"}",
        "DESCRIPTION":"Helps","CREATOR_NAME":"Ada","CREATED_AT":"2026-01-02 03:04:05","UPDATED_AT":"plain"},
        "revision":12})"),
                                 "desk-a");
  // The creator inside CONFIG is left out, and DESCRIPTION's "Helps" replaces the inner "d". A
  // time gets a "T" between date and hour, while "plain", which is no time, passes through
  // unchanged.
  EXPECT_EQ(json::dump(agent.detail()),
            R"({"id":"i1","agent_name":"ada","config":{"home":"h","label":5,"description":"Helps"},"creator":"",)"
            R"("creator_name":"Ada","description":"Helps","created_at":"2026-01-02T03:04:05","updated_at":"plain",)"
            R"("location":"cloud","revision":12})");
  EXPECT_EQ(json::dump(agent.list_row()),
            R"({"agent_name":"ada","updated_at":"plain","label":5,"category_id":null,"avatar":null,"home":"h",)"
            R"("location":"cloud"})");
  // The two JSON forms pass the number 5 on as stored; label() answers with text, so a label of
  // another type reads as empty.
  EXPECT_EQ(agent.label(), "");
}

TEST(AgentRecord, NameRule) {
  const std::string thirty(30, 'a');
  for (const std::string good : {"a", "ab-c_9", thirty.c_str()}) EXPECT_TRUE(valid_name(good)) << good;
  const std::string thirty_one(31, 'a');
  // One broken rule after another: empty, an uppercase letter, a digit or dash in front, a space,
  // a letter outside ASCII, and 31 characters where 30 is the limit.
  for (const std::string bad : {"", "Ada", "1a", "-a", "a b", "caf\xc3\xa9", thirty_one.c_str()}) {
    EXPECT_FALSE(valid_name(bad)) << bad;
  }
}

TEST(AgentRecord, SplitAndDeviceEntries) {
  auto [shared, device] = split(parse(R"({"label":"L","folders":[1],"home":"h","browser":"b"})"));
  EXPECT_EQ(json::dump(shared), R"({"label":"L","home":"h"})");
  EXPECT_EQ(json::dump(device), R"({"folders":[1],"browser":"b"})");

  const Json item = parse(R"({"data":{"DEVICES":{"desk-a":{"browser":"x"},"desk-b":{"folders":[2]}}}})");
  // An empty device part removes the desktop's entry instead of storing an empty one; the entries
  // of other desktops stay.
  EXPECT_EQ(json::dump(devices_with(&item, "desk-a", Json::object())), R"({"desk-b":{"folders":[2]}})");
  EXPECT_EQ(json::dump(devices_with(&item, "desk-c", parse(R"({"browser":"y"})"))),
            R"({"desk-a":{"browser":"x"},"desk-b":{"folders":[2]},"desk-c":{"browser":"y"}})");
  EXPECT_EQ(json::dump(devices_with(nullptr, "k", Json::object())), "{}");
  EXPECT_EQ(json::dump(devices_with(nullptr, "k", parse(R"({"browser":"y"})"))), R"({"k":{"browser":"y"}})");
}

TEST(AgentRecord, BrowserOf) {
  struct Case {
    std::string_view config, want;
  };
  // Only a real false switches the browser off: the text "no" does not, and neither does a missing
  // browser_access. A browser that is not text counts as none.
  const Case cases[] = {
      {R"({"browser_access":false,"browser":"mac"})", ""},
      {R"({"browser":"  mac \t"})", "mac"},
      {R"({"browser_access":"no","browser":"mac"})", "mac"},
      {R"({"browser_access":true,"browser":7})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_of(parse(c.config)), c.want) << c.config;
}

// ---- against the fake cloud ----

class Agents : public testing::CloudStoreTest {
 protected:
  fernet::Fernet key = fernet::Fernet::from_key(fernet::Fernet::generate_key()).value();

  // The base class runs first because the database is written to right after. From here on
  // "desk-a" in an item means this desktop, and other device names are foreign ones.
  void SetUp() override {
    CloudStoreTest::SetUp();
    ASSERT_TRUE(settings::set_field(*db, "install_id", Json("desk-a")).has_value());
  }
  // Attaches the store again with a token source that always fails, so the error comes from asking
  // for a token and not from the cloud.
  void sign_out() {
    attach(store, []() -> asio::awaitable<cloud_configs::TokenResult> {
      co_return std::unexpected(
          CloudError::failure(CloudErrorCode::signed_out, "Sign in to use what is in Quorvia Cloud."));
    });
  }

  // Reads the fake cloud itself, past the store, so it shows what was really written. The item
  // must exist, as value() is used without a check.
  Json data_of(std::string_view kind, std::string_view id) { return cloud.item(kind, id).value()["data"]; }
  void park(std::string_view upload) {
    ASSERT_TRUE(settings::set_field(*db, kPendingField, parse(upload)).has_value());
  }
  [[nodiscard]] Json parked() { return settings::get(*db).value()[std::string(kPendingField)]; }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& a : run(list_all(*db, store))) out.push_back(a.name);
    return out;
  }
};

TEST_F(Agents, TheBuiltinAgentAnswersBeforeAnyItemExists) {
  // With config requests answered by 503, the built-in agent has to come from what this desktop
  // knows itself, while an unknown name gives no value.
  cloud.fail({.path_prefix = "/api/v1/configs", .status = 503, .times = -1});
  EXPECT_EQ(names(), std::vector<std::string>{"quorvia"});
  EXPECT_FALSE(run(get_any(*db, store, "ada")).has_value());
  const Agent builtin = run(get_any(*db, store, "quorvia")).value();
  EXPECT_EQ(json::dump(builtin.detail()),
            R"({"id":"quorvia","agent_name":"quorvia","config":{"label":"Quorvia","browser_access":false},)"
            R"("creator":"","creator_name":"","description":"","created_at":null,"updated_at":null,"location":"cloud",)"
            R"("revision":null})");
  EXPECT_EQ(run(quorvia(*db, store)).name, "quorvia");
  // A name that differs only in case is a plain cloud lookup.
  EXPECT_FALSE(run(get_any(*db, store, "Quorvia")).has_value());
}

TEST_F(Agents, TheFallbackShowsParkedSettings) {
  // Both members are checked on their own: a config that is no object leaves the defaults in
  // place, and a description that is no text counts as none.
  park(R"({"config":"text","description":7})");
  EXPECT_EQ(json::dump(fallback(*db).config), R"({"label":"Quorvia","browser_access":false})");
  EXPECT_FALSE(fallback(*db).description.has_value());
  park(R"({"config":{"label":"Mine"},"description":"Old"})");
  // A usable parked config replaces the defaults as a whole, so browser_access is gone and not
  // merged in.
  EXPECT_EQ(json::dump(fallback(*db).config), R"({"label":"Mine"})");
  EXPECT_EQ(fallback(*db).description, "Old");
}

TEST_F(Agents, ListIsSortedByBytesAndHoldsTheCloudBuiltinOnce) {
  for (const auto name : {"zed", "quorvia", "a_b", "a1", "a-b", "a"}) {
    seed(fmt::format(R"({{"kind":"agent","item_id":"id-{0}","name":"{0}","data":{{"AGENT_NAME":"{0}"}}}})", name));
  }
  seed(R"({"kind":"task","item_id":"t","name":"task","data":{}})");
  // The shorter "a" comes first, then the second byte decides: '-' (0x2d), '1' (0x31), '_' (0x5f).
  // The built-in agent takes its place by name and is not added a second time from the fallback.
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "a-b", "a1", "a_b", "quorvia", "zed"}));
  EXPECT_EQ(run(get_any(*db, store, "quorvia"))->item_id, "id-quorvia");
}

TEST_F(Agents, SavingTheBuiltinCreatesItsItemOnce) {
  // The built-in agent may be saved without an item: this first save creates one, under the same
  // id "quorvia" that the fallback shows.
  ASSERT_TRUE(run(save_any(*db, store, "quorvia", std::nullopt, parse(R"({"label":"Q"})"))).has_value());
  const Json data = data_of("agent", "quorvia");
  EXPECT_EQ(data["AGENT_NAME"], "quorvia");
  EXPECT_EQ(data["CONFIG"], R"({"label":"Q"})");
  EXPECT_TRUE(data["DESCRIPTION"].is_null());
  EXPECT_EQ(data["DEVICES"], Json::object());
  EXPECT_EQ(data["CREATED_AT"], data["UPDATED_AT"]);
  EXPECT_EQ(run(get_any(*db, store, "quorvia"))->label(), "Q");

  // Another name without an item is refused and nothing is written.
  const auto puts = count_under("PUT", "/api/v1/configs");
  auto missing = run(save_any(*db, store, "ada", std::nullopt, Json::object()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, AgentErrorCode::not_found);
  EXPECT_EQ(api::agent_error(missing.error()).status, 404);
  EXPECT_EQ(missing.error().detail, "Agent 'ada' not found");
  EXPECT_EQ(count_under("PUT", "/api/v1/configs"), puts);
}

TEST_F(Agents, AFailedListReadNeverCreatesTheBuiltinBlindly) {
  seed(R"({"kind":"agent","item_id":"quorvia","name":"quorvia",
           "data":{"AGENT_NAME":"quorvia","CONFIG":"{\"label\":\"Shared\"}","DEVICES":{"desk-b":{"browser":"b"}}}})");
  // Both reads fail: the cloud's error comes back and nothing is written.
  cloud.fail({.path_prefix = "/api/v1/configs", .status = 503, .times = 2});
  auto failed = run(save_any(*db, store, "quorvia", std::nullopt, parse(R"({"label":"Mine"})")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(api::agent_error(failed.error()).status, 502);
  // After reads that failed, a missing item cannot be told from an unreachable one. A create at
  // this point could wipe out the shared label and desk-b's entry.
  EXPECT_EQ(count_under("PUT", "/api/v1/configs"), 0u);

  // Only the cached read fails: the fresh read finds the item, which is updated on its revision.
  cloud.fail({.method = "GET", .path_prefix = "/api/v1/configs", .status = 503});
  ASSERT_TRUE(run(save_any(*db, store, "quorvia", std::nullopt, parse(R"({"label":"Mine","browser":"a"})"))));
  // If-Match ties the write to the revision that was read, so this was an update and not a create.
  EXPECT_TRUE(cloud.requests().back().headers.get("If-Match").has_value());
  EXPECT_EQ(json::dump(data_of("agent", "quorvia")["DEVICES"]),
            R"({"desk-b":{"browser":"b"},"desk-a":{"browser":"a"}})");
}

TEST_F(Agents, SavingKeepsOtherDesktopsAndAnswersStaleWrites) {
  seed(R"({"kind":"agent","item_id":"i1","name":"ada",
           "data":{"AGENT_NAME":"ada","CONFIG":"{}","DESCRIPTION":"Old","DEVICES":{"desk-a":{"folders":["/a"]},"desk-b":{"folders":["/b"]}}}})");
  // The new settings replace desk-a's entry as a whole, so folders "/a" goes with this save.
  // Passing no description clears the old one at this level; a caller that wants to keep it has to
  // pass it.
  ASSERT_TRUE(run(save_any(*db, store, "ada", std::nullopt,
                           parse(R"({"label":"A","postgres_databases":[{"name":"db","password":"secret"}]})"))));
  Json data = data_of("agent", "i1");
  EXPECT_EQ(data["CONFIG"], R"({"label":"A"})");
  EXPECT_TRUE(data["DESCRIPTION"].is_null());
  // A password never travels in the item.
  EXPECT_EQ(json::dump(data["DEVICES"]),
            R"({"desk-a":{"postgres_databases":[{"name":"db"}]},"desk-b":{"folders":["/b"]}})");

  // No device settings: this desktop's entry goes, the other stays.
  ASSERT_TRUE(run(save_any(*db, store, "ada", "New", parse(R"({"label":"A"})"))));
  EXPECT_EQ(json::dump(data_of("agent", "i1")["DEVICES"]), R"({"desk-b":{"folders":["/b"]}})");

  // Another desktop changes the item after this one read it.
  seed(R"({"kind":"agent","item_id":"i1","name":"ada","data":{"AGENT_NAME":"ada","CONFIG":"{\"label\":\"B\"}"}})");
  // The store still holds the copy from the save before, so this write names an older revision and
  // is turned down.
  auto stale = run(save_any(*db, store, "ada", std::nullopt, parse(R"({"label":"C"})")));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, AgentErrorCode::cloud);
  EXPECT_EQ(api::agent_error(stale.error()).status, 409);
  EXPECT_EQ(stale.error().detail, "This was changed on another device. Reload it and try again.");
  EXPECT_EQ(data_of("agent", "i1")["CONFIG"], R"({"label":"B"})");
  // The conflict dropped the cache: the next save is based on the present item.
  EXPECT_TRUE(run(save_any(*db, store, "ada", std::nullopt, parse(R"({"label":"C"})"))).has_value());
}

TEST_F(Agents, PicturesGoToCloudAssets) {
  const std::string id = testing::sha256_hex(kPng);
  Json config = parse(fmt::format(R"({{"avatar":"{}"}})", kPngUrl));
  const Json previous = parse(R"({"avatar":"asset:old"})");
  // Rewrites the config in place, from a data URL to an asset reference named by the hash of the
  // picture's bytes. The result is the id of the picture that was replaced, without its "asset:"
  // prefix.
  auto old = run(store_avatar(store, config, &previous));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, "old");
  EXPECT_EQ(config["avatar"], "asset:" + id);
  ASSERT_TRUE(cloud.asset(id).has_value());

  Agent agent;
  agent.config = config;
  EXPECT_EQ(run(with_avatar(store, agent)).config["avatar"], kPngUrl);
  agent.config["avatar"] = "asset:" + std::string(64, 'e');  // the cloud has no such picture
  // A picture that cannot be found leaves the reference as it is, so showing an agent does not
  // fail over its avatar.
  EXPECT_EQ(run(with_avatar(store, agent)).config["avatar"], agent.config["avatar"]);

  Json same = config;
  // The call succeeds, but the inner value is empty: the picture is the same as before, so none
  // was replaced.
  EXPECT_FALSE(run(store_avatar(store, same, &config)).value().has_value());
  Json bmp = parse(R"({"avatar":"data:image/bmp;base64,AAAA"})");
  auto refused = run(store_avatar(store, bmp, nullptr));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, AgentErrorCode::bad_picture);
  EXPECT_EQ(api::agent_error(refused.error()).status, 422);
  EXPECT_EQ(refused.error().detail, "The picture must be a PNG, JPEG, WebP or GIF image.");
}

// ---- adopting the parked settings ----

TEST_F(Agents, AdoptionCreatesTheBuiltinFromParkedSettings) {
  EXPECT_TRUE(run(adopt_pending(*db, store, key)));  // nothing parked
  EXPECT_EQ(cloud.request_count(), 0u);

  park(fmt::format(R"({{"config":{{"label":"Old","avatar":"{}","folders":["/f"],
      "postgres_databases":[{{"name":"pg","host":"h","database":"d","user":"u","password":"pw"}}]}},"description":"Was"}})",
                   kPngUrl));
  log::Capture logs;
  EXPECT_TRUE(run(adopt_pending(*db, store, key)));
  const Json data = data_of("agent", "quorvia");
  // The picture has become an asset reference, and the folders and connections have left CONFIG
  // for the desktop's own entry.
  EXPECT_EQ(data["CONFIG"], fmt::format(R"({{"label":"Old","avatar":"asset:{}"}})", testing::sha256_hex(kPng)));
  EXPECT_EQ(data["DESCRIPTION"], "Was");
  const Json entry = data["DEVICES"]["desk-a"];
  EXPECT_EQ(entry["folders"], parse(R"(["/f"])"));
  const Json connection = entry["postgres_databases"][0];
  // The password has moved to the local credential store; the connection keeps only the id that
  // leads to it.
  EXPECT_FALSE(connection.contains("password"));
  credentials::Store secrets(*db, key);
  EXPECT_EQ(secrets.secret(connection["password_id"].get<std::string>()).value()->value, "pw");
  EXPECT_TRUE(parked().is_null());
  EXPECT_EQ(logs.named("agent_settings_adopted").size(), 1u);
  // Done once: a later run has nothing to do.
  const auto requests = cloud.request_count();
  EXPECT_TRUE(run(adopt_pending(*db, store, key)));
  EXPECT_EQ(cloud.request_count(), requests);
}

TEST_F(Agents, AdoptionPrefersTheProfileAndNeverOverwritesTheCloud) {
  // The profile has the same id as the built-in agent but another kind, so the two items can exist
  // side by side.
  seed(R"({"kind":"profile","item_id":"quorvia","name":"p","data":{"config":{"label":"Profile","folders":["/p"]}}})");
  park(R"({"config":{"label":"Parked","folders":["/f"]}})");
  EXPECT_TRUE(run(adopt_pending(*db, store, key)));
  Json data = data_of("agent", "quorvia");
  // The sources are divided by kind of setting: the shared label comes from the profile, while the
  // device-bound folders come from the parked copy, "/f" and not the profile's "/p".
  EXPECT_EQ(data["CONFIG"], R"({"label":"Profile"})");
  EXPECT_EQ(json::dump(data["DEVICES"]), R"({"desk-a":{"folders":["/f"]}})");

  // The item exists and holds this desktop's entry (even null): nothing is written, the field is cleared.
  cloud.put_item_as("other-desktop", parse(R"({"kind":"agent","item_id":"quorvia","name":"quorvia",
      "data":{"CONFIG":"{\"label\":\"Cloud\"}","DEVICES":{"desk-a":null}}})"));
  // The item was changed without going through the store, so the store's copy is dropped and
  // adoption has to read the cloud again.
  store.forget();
  park(R"({"config":{"label":"Parked","browser":"b"}})");
  const auto puts = count_under("PUT", "/api/v1/configs");
  EXPECT_TRUE(run(adopt_pending(*db, store, key)));
  EXPECT_EQ(count_under("PUT", "/api/v1/configs"), puts);
  EXPECT_TRUE(parked().is_null());

  // No entry for this desktop: only the parked device settings are written; the label stays the cloud's.
  cloud.put_item_as("other-desktop", parse(R"({"kind":"agent","item_id":"quorvia","name":"quorvia",
      "data":{"CONFIG":"{\"label\":\"Cloud\"}","DEVICES":{"desk-b":{}}}})"));
  store.forget();
  park(R"({"config":{"label":"Parked","browser":"b"}})");
  EXPECT_TRUE(run(adopt_pending(*db, store, key)));
  data = data_of("agent", "quorvia");
  EXPECT_EQ(data["CONFIG"], R"({"label":"Cloud"})");
  EXPECT_EQ(json::dump(data["DEVICES"]), R"({"desk-b":{},"desk-a":{"browser":"b"}})");
}

TEST_F(Agents, AdoptionKeepsTheSettingsWhenItCannotFinish) {
  // Written in the form dump() gives, so the parked field can be compared as text to show that a
  // failed run left it alone.
  const std::string upload = R"({"config":{"label":"Parked"},"description":null})";
  park(upload);
  {  // Unreachable at the first fetch: silent.
    log::Capture logs;
    cloud.fail({.path_prefix = "/api/v1/configs", .status = 503});
    // False means the settings are still parked and a later run has to try again.
    EXPECT_FALSE(run(adopt_pending(*db, store, key)));
    EXPECT_TRUE(logs.named("agent_settings_adopt_failed").empty());
    EXPECT_EQ(json::dump(parked()), upload);
    EXPECT_EQ(fallback(*db).label(), "Parked");
  }
  {  // Signed out on a desktop that never saw cloud items: fails at the write, with the sentence.
    sign_out();
    log::Capture logs;
    EXPECT_FALSE(run(adopt_pending(*db, store, key)));
    const auto failed = logs.named("agent_settings_adopt_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("error"), "Sign in to use what is in Quorvia Cloud.");
    EXPECT_EQ(json::dump(parked()), upload);
  }
  {  // A picture that is not one of the four types.
    // Gives the store a working token source back; otherwise this part would fail on the sign-in
    // and never reach the picture.
    attach(store);
    park(R"({"config":{"avatar":"data:image/svg+xml;base64,AAAA"}})");
    log::Capture logs;
    EXPECT_FALSE(run(adopt_pending(*db, store, key)));
    ASSERT_EQ(logs.named("agent_settings_adopt_failed").size(), 1u);
    EXPECT_EQ(logs.named("agent_settings_adopt_failed")[0].field("error"),
              "The picture must be a PNG, JPEG, WebP or GIF image.");
    // The picture is dealt with before the item is written, so a refusal leaves no half-made agent
    // in the cloud.
    EXPECT_FALSE(cloud.item("agent", "quorvia").has_value());
  }
}

// ---- passwords ----

TEST(AgentPasswords, SavedPasswordsStayWithTheirServer) {
  const Json previous = parse(R"({"postgres_databases":[
      {"name":"a","host":"h","database":"d","user":"u","password_id":"p1"},
      {"name":"b","host":"h","database":"d","user":"u","password_id":"p2"}]})");
  Json config = parse(R"({"postgres_databases":[
      {"name":"a","host":"h","database":"d","user":"u","password_id":"p1"},
      {"name":"b","host":"elsewhere","database":"d","user":"u","password_id":"p2"},
      {"name":"c","host":"h","database":"d","user":"u","password_id":"not-mine"}]})");
  // Changes config in place. An id stays only where the previous config held it for the same
  // server: "b" loses p2 because its host changed, and "c" loses an id the previous config never
  // had.
  postgres_tools::keep_owned_password_ids(config, &previous);
  EXPECT_EQ(config["postgres_databases"][0]["password_id"], "p1");
  EXPECT_FALSE(config["postgres_databases"][1].contains("password_id"));
  EXPECT_FALSE(config["postgres_databases"][2].contains("password_id"));
  // Has to follow the step above: p2 counts as dropped because it was just taken out of config.
  // "not-mine" is not listed, as it was never in the previous config.
  EXPECT_EQ(postgres_tools::dropped_passwords(&previous, &config), std::vector<std::string>{"p2"});
  EXPECT_EQ(postgres_tools::dropped_passwords(&previous, nullptr), (std::vector<std::string>{"p1", "p2"}));
}

TEST(AgentHome, HomeSettingsAreChecked) {
  const auto accents = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\xc3\xa9";
    return out;
  };
  struct Case {
    std::string id;
    bool valid;
  };
  const Case ids[] = {{"cloud", true},
                      {"", true},
                      {std::string(64, 'a'), true},
                      {std::string(65, 'a'), false},
                      {"a b", false},
                      {"caf\xc3\xa9", false},
                      {"A-z_09", true}};
  for (const auto& c : ids) EXPECT_EQ(valid_home(c.id), c.valid) << c.id;

  struct NameCase {
    Json given;
    std::optional<std::string> want;
  };
  // Null is accepted and reads as an empty name. Spaces around a name are cut off, but a line
  // break is refused even at the end, where trimming might have hidden it.
  const NameCase names[] = {
      {nullptr, ""},
      {"  Studio  ", "Studio"},
      {"Stu\ndio", std::nullopt},
      {"Studio\n", std::nullopt},
      {std::string(100, 'x'), std::string(100, 'x')},
      {std::string(101, 'x'), std::nullopt},
      {accents(100), accents(100)},  // characters are counted, not bytes
      {accents(101), std::nullopt},
      {3, std::nullopt},
  };
  for (const auto& c : names) {
    // The replace handler keeps dump() from throwing on bytes that are not valid UTF-8, so the
    // trace itself cannot break the test.
    SCOPED_TRACE(c.given.dump(-1, ' ', false, Json::error_handler_t::replace));
    auto got = check_home_name(c.given);
    if (c.want) {
      EXPECT_EQ(got.value_or("<failed>"), *c.want);
    } else {
      // ASSERT and not EXPECT, because error() may only be read when there is no value.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), kBadHomeName);
    }
  }
}

}  // namespace
}  // namespace quorvia::agents
