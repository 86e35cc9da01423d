/*
 * Tests the routes about the app itself: health, identity, local users, settings, the tool
 * catalog, the sidebar's order and bookmark suggestions. Each test has its own folder and opens
 * its app at the first request, or earlier when it needs the app's state beforehand. The cloud
 * address points to a closed port, so a cloud call fails quickly and nothing depends on the
 * network. Browsers are played by fake probes that a test pairs with the app's state, after which
 * requests reach them as they would a real one. Many checks read a value back through a second
 * request, to see what was stored and not just what was answered.
 */
#include "backend/api/system.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sqlite3.h>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/browser/probe.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/settings.hpp"
#include "backend/docker/docker_tools.hpp"
#include "backend/tools/tools.hpp"
#include "tests/peers/fake_probe.hpp"
#include "tests/peers/postgres_server.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::api::system {
namespace {

// `call` is the base of the helpers: `call_json` adds the status check and the parsing, and
// `error` turns the result into compact text to compare with `detail`.
class SystemRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A cloud address where nothing listens: every cloud call fails at once.
    testing::SilentPostgres closed;
    // Only the number is kept. `closed` goes away when SetUp ends, so the port has no listener by
    // the time the app uses it.
    cloud_port_ = closed.port();
  }
  // Separate from SetUp so that a test can choose the moment. A test that needs `app_->state()`
  // before its first request has to call this itself.
  void open() {
    app_ = testing::open_local_app(
        dir_, {.recordings_dir = dir_ / "recordings", .cloud_url = "http://127.0.0.1:" + std::to_string(cloud_port_)});
    ASSERT_TRUE(app_);
  }

  Reply call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    // Opens the app once; later calls in the same test keep using it, and with it what earlier
    // calls stored.
    if (!app_) open();
    return runtime::block_on(app_->request(std::move(method), std::move(target), std::move(body).value_or("")));
  }
  // A wrong status is reported with the body but does not end the test, and a body that does not
  // parse becomes null.
  Json call_json(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                 std::uint16_t want = 200) {
    const Reply reply = call(std::move(method), std::move(target), std::move(body));
    EXPECT_EQ(reply.status, want) << reply.body;
    return json::parse(reply.body).value_or(Json(nullptr));
  }
  // The whole error body, compact.
  std::string error(std::string method, std::string target, std::optional<std::string> body, std::uint16_t want) {
    return json::dump(call_json(std::move(method), std::move(target), std::move(body), want));
  }
  // Built by the JSON writer and not by hand, so quotes inside a sentence are escaped as they are
  // in a reply.
  static std::string detail(std::string_view sentence) { return json::dump(Json{{"detail", sentence}}); }

  testing::TempDir dir_;
  std::uint16_t cloud_port_ = 0;
  std::shared_ptr<App> app_;
};

// Six digits of a second and no time zone: `FullMatch` has to cover the whole text, so a "Z" at
// the end would not pass.
const RE2 kTimestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})");

TEST_F(SystemRoutesTest, HealthReadinessAndLiveness) {
  const Json health = call_json("GET", "/health");
  ASSERT_TRUE(health.is_object());
  // Collected in the order they come, so the comparison also fixes the order of the keys.
  std::vector<std::string> keys;
  for (const auto& [k, v] : health.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "version", "timestamp", "checks"}));
  EXPECT_EQ(health["status"], "healthy");
  EXPECT_EQ(health["version"], "1.0.0");
  // The plain health reply keeps the key but checks nothing; the checks belong to the readiness
  // route.
  EXPECT_TRUE(health["checks"].is_null());
  EXPECT_TRUE(RE2::FullMatch(health["timestamp"].get<std::string>(), kTimestamp)) << health["timestamp"];

  Json ready = call_json("GET", "/health/ready");
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(json::dump(ready["checks"]), R"({"database":true,"auth":true})");
  EXPECT_EQ(call("GET", "/health/live").body, R"({"status":"alive"})");

  // Every statement of the connection is interrupted from now on: the database is unusable.
  app_->state()->db->with([](db::Conn& conn) {
    // SQLite calls this handler as a statement runs, here after about each step, and a result
    // other than zero interrupts the statement. The file stays intact, so the database can be made
    // usable again below.
    sqlite3_progress_handler(
        conn.handle(), 1, [](void*) { return 1; }, nullptr);
  });
  // Readiness now fails with 503 and names the database, while "auth" stays true: each check is
  // reported by itself.
  ready = call_json("GET", "/health/ready", std::nullopt, 503);
  EXPECT_EQ(ready["status"], "not_ready");
  EXPECT_EQ(json::dump(ready["checks"]), R"({"database":false,"auth":true})");
  // Plain health still answers 200, as it does not ask whether the database works.
  EXPECT_EQ(call("GET", "/health").status, 200);
  // Takes the handler off again, so that closing the app can use the database as usual.
  app_->state()->db->with([](db::Conn& conn) { sqlite3_progress_handler(conn.handle(), 0, nullptr, nullptr); });
}

TEST_F(SystemRoutesTest, IdentityAndSystemFacts) {
  const Json me = call_json("GET", "/api/v1/config/users/me");
  // The time cannot be known beforehand, so the reply's own value goes into the expected text,
  // twice, as both times must be equal. A missing key gives an empty text, which the pattern check
  // below refuses.
  const std::string at = me.value("created_at", "");
  EXPECT_EQ(json::dump(me), fmt::format(R"({{"user_id":"local-owner","email":"{}","user_role":"AGENT_ADMIN",)"
                                        R"("auth_provider":{{}},"additional_attributes":{{}},"created_at":"{}",)"
                                        R"("updated_at":"{}"}})",
                                        kOwnerEmail, at, at));
  EXPECT_TRUE(RE2::FullMatch(at, kTimestamp)) << at;
  // "me" is a literal segment and wins over the route for a user's id. Were it taken as an id,
  // these two methods would reach the change and the deletion of a user.
  for (const char* method : {"PUT", "DELETE"}) {
    EXPECT_EQ(
        call(method, "/api/v1/config/users/me", method == std::string("PUT") ? R"({"user_role":"AGENT_READER"})" : "")
            .status,
        405);
  }

  // The database sits in the "data" folder of the directory, while the recordings path is the one
  // passed in `open`.
  const Json facts = call_json("GET", "/api/v1/config/system");
  EXPECT_EQ(json::dump(facts), json::dump(Json{{"version", "1.0.0"},
                                               {"database_path", (dir_ / "data" / "quorvia.db").string()},
                                               {"recordings_path", (dir_ / "recordings").string()}}));
}

TEST_F(SystemRoutesTest, LocalUsersAreCreatedListedChangedAndDeleted) {
  const std::string kRole = detail("user_role must be one of ['AGENT_ADMIN', 'AGENT_EDITOR', 'AGENT_READER']");
  const std::string kSubject = detail("'provider_subject' is required.");
  struct Refusal {
    std::string_view body;
    std::string want;
  };
  // The subject is checked before the role: the third body has both faults and gets the sentence
  // about the subject. A number as subject is answered like a missing one, and roles have to match
  // in case.
  for (const Refusal& r : std::vector<Refusal>{
           {R"({"provider_subject":"","user_role":"AGENT_ADMIN"})", kSubject},
           {R"({"provider_subject":5,"user_role":"AGENT_ADMIN"})", kSubject},
           {R"({"user_role":"nope"})", kSubject},
           {R"({"provider_subject":"s","user_role":"agent_admin"})", kRole},
           {R"({"provider_subject":"s"})", kRole},
       }) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(error("POST", "/api/v1/config/users", std::string(r.body), 422), r.want);
  }

  // Three users for the order check below: one without an e-mail, one starting with an upper-case
  // letter and one starting with a lower-case letter.
  const Json plain =
      call_json("POST", "/api/v1/config/users", R"({"provider_subject":"a","user_role":"AGENT_READER"})", 201);
  const Json mailed = call_json("POST", "/api/v1/config/users",
                                R"({"provider_subject":"b","user_role":"AGENT_EDITOR","email":"Zed@x"})", 201);
  const Json lower = call_json("POST", "/api/v1/config/users",
                               R"({"provider_subject":"c","user_role":"AGENT_ADMIN","email":"al@x"})", 201);
  EXPECT_TRUE(plain["email"].is_null());
  // The subject identifies the account at its provider and is not given back in the reply.
  EXPECT_FALSE(plain.contains("provider_subject"));
  // 36 is the length of a UUID written with its hyphens.
  EXPECT_EQ(plain["user_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(plain["created_at"], plain["updated_at"]);
  EXPECT_NE(plain["created_at"].get<std::string>().find('T'), std::string::npos);
  // The other fields differ, so it is the subject alone that makes this a conflict.
  EXPECT_EQ(
      error("POST", "/api/v1/config/users", R"({"provider_subject":"a","user_role":"AGENT_ADMIN","email":"o@x"})", 409),
      detail("A user with this provider_subject already exists."));

  // No e-mail first, then byte order (upper case before lower case).
  Json rows = call_json("GET", "/api/v1/config/users")["rows"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["user_id"], plain["user_id"]);
  // "Zed@x" stands before "al@x" because Z is byte 0x5A and a is 0x61. An order that ignored case
  // would swap these two rows.
  EXPECT_EQ(rows[1]["user_id"], mailed["user_id"]);
  EXPECT_EQ(rows[2]["user_id"], lower["user_id"]);

  const std::string mailed_path = "/api/v1/config/users/" + mailed["user_id"].get<std::string>();
  const Json changed = call_json("PUT", mailed_path, R"({"user_role":"AGENT_ADMIN","provider_subject":"zz"})");
  EXPECT_EQ(changed["user_role"], "AGENT_ADMIN");
  EXPECT_TRUE(changed["email"].is_null());  // a body without an e-mail clears it
  EXPECT_EQ(error("PUT", "/api/v1/config/users/unknown", R"({"user_role":"AGENT_ADMIN"})", 404),
            detail("No such user"));
  // The body is checked before the user is looked up: with a bad role even an unknown id gets 422,
  // and only a valid one gets as far as the 404.
  EXPECT_EQ(error("PUT", "/api/v1/config/users/unknown", R"({"user_role":"x"})", 422), kRole);

  const Reply removed = call("DELETE", mailed_path);
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  // A second deletion finds nothing and says so with a 404.
  EXPECT_EQ(error("DELETE", mailed_path, std::nullopt, 404), detail("No such user"));
  EXPECT_EQ(call_json("GET", "/api/v1/config/users")["rows"].size(), 2u);
}

TEST_F(SystemRoutesTest, SettingsAreCheckedBeforeAnythingIsWritten) {
  const std::string path = "/api/v1/config/system-settings";
  // Taken before the refusals, to be compared with the stored settings after them.
  const Json before = call_json("GET", path);
  // The number of settings in the reply: a new setting means changing it here too.
  ASSERT_EQ(before.size(), 16u);
  EXPECT_EQ(before["install_id"].get<std::string>().size(), 32u);

  const std::string forward =
      detail("The forwarding domain must be a domain, like mcp.example.com, or its https:// address.");
  struct Refusal {
    std::string_view body;
    std::string want;
  };
  // A port must be a whole number from 1024 to 65535; 1023 and 65536 lie just outside. 8790.0 and
  // 8.79e3 have a fitting value but are written as fractions, and "8790" is a text, so these are
  // refused as well. One body pairs a valid `welcome_seen` with a bad language: if fields were
  // written one by one as they are checked, the first would remain stored, which the comparison
  // after the loop would show.
  for (const Refusal& r : std::vector<Refusal>{
           {"[1]", detail("Expected an object.")},
           {R"({"language":"de"})", detail("'language' has an invalid value.")},
           {R"({"mcp_local_port":1023})", detail("'mcp_local_port' has an invalid value.")},
           {R"({"mcp_local_port":65536})", detail("'mcp_local_port' has an invalid value.")},
           {R"({"mcp_local_port":8790.0})", detail("'mcp_local_port' has an invalid value.")},
           {R"({"mcp_local_port":8.79e3})", detail("'mcp_local_port' has an invalid value.")},
           {R"({"mcp_local_port":"8790"})", detail("'mcp_local_port' has an invalid value.")},
           {R"({"mcp_local_port":-1})", detail("'mcp_local_port' has an invalid value.")},
           {R"({"telemetry_enabled":"false"})", detail("'telemetry_enabled' has an invalid value.")},
           {R"({"auth_choice":1})", detail("'auth_choice' has an invalid value.")},
           {R"({"welcome_seen":true,"language":"xx"})", detail("'language' has an invalid value.")},
           {R"({"mcp_local_forward":5})", forward},
           {R"({"mcp_local_forward":"not a domain"})", forward},
       }) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(error("PUT", path, std::string(r.body), 422), r.want);
  }
  EXPECT_EQ(json::dump(call_json("GET", path)), json::dump(before));  // nothing was written

  const Json after = call_json(
      "PUT", path,
      R"({"language":"zh-TW","mcp_local_port":1024,"telemetry_enabled":null,"install_id":"x",)"
      R"("onboarding_completed":true,"unknown":1,"mcp_local_forward":" Mcp.Example.com/ ","welcome_seen":true})");
  EXPECT_EQ(after["language"], "zh-TW");
  EXPECT_EQ(after["mcp_local_port"], 1024);
  EXPECT_EQ(after["telemetry_enabled"], before["telemetry_enabled"]);
  EXPECT_EQ(after["install_id"], before["install_id"]);
  EXPECT_EQ(after["onboarding_completed"], before["onboarding_completed"]);
  EXPECT_EQ(after["mcp_local_forward"], "https://mcp.example.com");
  EXPECT_EQ(after["welcome_seen"], true);
  EXPECT_FALSE(after.contains("unknown"));
  EXPECT_EQ(json::dump(call_json("GET", path)), json::dump(after));

  // 65535 is the highest port allowed. A forwarding address of blanks counts as empty and clears
  // the one stored before, and an empty language is accepted too.
  EXPECT_EQ(call_json("PUT", path, R"({"mcp_local_port":65535,"language":"","mcp_local_forward":"   "})")
                .value("mcp_local_forward", "?"),
            "");
  // An empty object is a valid save that changes nothing, so the reply equals what a read gives.
  EXPECT_EQ(json::dump(call_json("PUT", path, "{}")), json::dump(call_json("GET", path)));

  // The shared settings wait in the outbox for the cloud; the MCP ones do not.
  const auto waiting = app_->state()->db->with([](db::Conn& conn) {
    return conn.scalar_int("SELECT COUNT(*) FROM config_CLOUD_OUTBOX WHERE TBL = 'settings'");
  });
  // Two levels: the query itself may fail, and a query that works may still have no value.
  ASSERT_TRUE(waiting && waiting->has_value());
  // Several saves were accepted by now, yet one row waits: the outbox does not grow with each save
  // of the settings.
  EXPECT_EQ(**waiting, 1);

  // This is the way to set the flag that the settings route ignored above. Doing it twice gives
  // the same answer.
  EXPECT_EQ(call("POST", "/api/v1/config/onboarding/complete").body, R"({"onboarding_completed":true})");
  EXPECT_EQ(call("POST", "/api/v1/config/onboarding/complete").body, R"({"onboarding_completed":true})");
  EXPECT_EQ(call_json("GET", path)["onboarding_completed"], true);
}

TEST_F(SystemRoutesTest, ToolCatalogMcpStatusAndUpdateCheck) {
  const Json catalog = call_json("GET", "/api/v1/config/tools");
  ASSERT_EQ(catalog["packs"].size(), 4u);
  std::vector<std::string> packs;
  std::vector<std::string> changing;
  for (const auto& pack : catalog["packs"]) {
    packs.push_back(pack["pack"]);
    std::string previous;
    for (const auto& tool : pack["tools"]) {
      // `previous` starts empty for each pack, and the empty text sorts before any name, so the
      // first tool passes. The tools of a pack have to be in ascending order.
      EXPECT_LE(previous, tool["name"].get<std::string>());
      previous = tool["name"];
      EXPECT_EQ(tool["description"].get<std::string>().find('\n'), std::string::npos);
      // The key is there only for a tool that changes something; for the others it is left out and
      // not set to false.
      if (tool.contains("changes")) {
        EXPECT_EQ(tool["changes"], true);
        changing.push_back(tool["name"]);
      }
    }
  }
  EXPECT_EQ(packs, (std::vector<std::string>{"browser", "devtools", "sqlite", "docker"}));
  EXPECT_FALSE(catalog["packs"][0]["tools"].empty());
  EXPECT_EQ(catalog["packs"][2]["tools"].size(), 3u) << "the SQLite tools";
  EXPECT_EQ(catalog["packs"][3]["tools"].size(), 17u) << "the Docker tools";
  Json first = Json::object();
  // The expected text comes from the tool's own description by way of `summary_of`, so rewording
  // the tool does not break the test. The object has no "changes" key, which shows that inspecting
  // a container counts as reading.
  first["name"] = "docker_container_inspect";
  first["description"] = tools::summary_of(docker_tools::find("docker_container_inspect")->description);
  EXPECT_EQ(catalog["packs"][3]["tools"][0].dump(), first.dump());
  // Collected across the packs, so this also says that no browser, devtools or SQLite tool is
  // marked as changing something.
  EXPECT_EQ(changing,
            (std::vector<std::string>{"docker_container_remove", "docker_image_remove", "docker_pull", "docker_restart",
                                      "docker_run", "docker_start", "docker_stop", "docker_write_file"}));

  EXPECT_EQ(call("GET", "/api/v1/config/mcp-local").body, R"({"url":"","base":"","local":"","error":""})");

  const std::string base = "http://127.0.0.1:" + std::to_string(cloud_port_);
  // An update server that does not answer is no error for the page: the status is 200, "checked"
  // is false and no newer version is named.
  const Json unreachable = call_json("GET", "/api/v1/config/update");
  EXPECT_EQ(json::dump(unreachable), R"({"enabled":true,"checked":false,"current_version":"1.0.0","latest_version":"",)"
                                     R"("update_available":false,"url":")" +
                                         base + R"("})");
  // Written straight to the database and not through the route. The next request sees it, so the
  // setting is read anew and needs no restart.
  ASSERT_TRUE(settings::set_field(*app_->state()->db, "update_check_enabled", false));
  EXPECT_EQ(call_json("GET", "/api/v1/config/update")["enabled"], false);
}

TEST_F(SystemRoutesTest, SidebarOrderIsNormalisedStoredAndAnswered) {
  const std::string scope_error = detail("Unknown scope. Expected one of: tasks.");
  // No scope, a scope in the wrong case and an unknown one get the same answer, for reading and
  // for writing.
  for (const char* target : {"/agent/nav_order", "/agent/nav_order?scope=Tasks", "/agent/nav_order?scope=tools"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(error("GET", target, std::nullopt, 422), scope_error);
    EXPECT_EQ(error("PUT", target, R"({"order":{}})", 422), scope_error);
  }
  // Naming the scope twice is refused even though both values are right, and with 400, unlike the
  // 422 of a wrong scope.
  EXPECT_EQ(call("GET", "/agent/nav_order?scope=tasks&scope=tasks").status, 400);
  EXPECT_EQ(call("GET", "/agent/nav_order?scope=tasks").body, R"({"scope":"tasks","order":{}})");

  // In "root", the first entry stays but loses its "t", the second repeats the id "a", and the
  // third has a "k" that is not accepted. "empty" has no entries and "bad" is no list, so both
  // keys go. One entry with "k" and "id" is left.
  const std::string put = R"({"order":{"root":[{"k":"i","id":"a","t":0},{"k":"i","id":"a"},{"k":"x","id":"b"}],)"
                          R"("empty":[],"bad":5}})";
  const std::string want = R"({"scope":"tasks","order":{"root":[{"k":"i","id":"a"}]}})";
  EXPECT_EQ(call("PUT", "/agent/nav_order?scope=tasks", put).body, want);
  EXPECT_EQ(call("GET", "/agent/nav_order?scope=tasks").body, want);
  // A body without a usable "order" is no error. It stores an empty order, which replaces the one
  // saved just before.
  EXPECT_EQ(call("PUT", "/agent/nav_order?scope=tasks", R"({"other":1})").body, R"({"scope":"tasks","order":{}})");
  EXPECT_EQ(call("PUT", "/agent/nav_order?scope=tasks", R"({"order":[1]})").body, R"({"scope":"tasks","order":{}})");
}

TEST_F(SystemRoutesTest, ALanguageChangeIsSentToConnectedBrowsersOnce) {
  // The probe has to be paired before the first request, so the app is opened by hand here.
  open();
  testing::FakeProbe chrome("chrome");
  chrome.pair(app_->state()->probes);
  ASSERT_EQ(call("PUT", "/api/v1/config/system-settings", R"({"welcome_seen":true})").status, 200);
  ASSERT_EQ(call("PUT", "/api/v1/config/system-settings", R"({"language":"ja"})").status, 200);
  // Waits for the messages to reach the probe before they are counted; the save's reply alone does
  // not show that they have.
  ASSERT_TRUE(chrome.wait_configures(2));
  const auto sent = chrome.configures();
  // The pairing and both saves together bring two messages, and the second carries the new
  // language. The save of `welcome_seen` must not add one in between.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::dump(sent[1]), R"({"language":"ja","theme":"","extension_version":"0.1.0"})");
}

TEST_F(SystemRoutesTest, BookmarkSuggestionsComeFromTheChosenBrowser) {
  // The order of the checks shows here: the machine is empty as well, but the unknown kind is
  // answered first.
  EXPECT_EQ(error("GET", "/api/v1/config/bookmark-suggestions?kind=nope&machine=", std::nullopt, 404),
            detail("No such kind of site."));
  EXPECT_EQ(error("GET", "/api/v1/config/bookmark-suggestions?kind=news", std::nullopt, 409),
            detail("Choose a browser first: bookmarks are read from it."));
  // A missing kind is a 400, while a missing machine is the 409 above, with a sentence the person
  // can act on.
  EXPECT_EQ(call("GET", "/api/v1/config/bookmark-suggestions?machine=m").status, 400);
  EXPECT_EQ(error("GET", "/api/v1/config/bookmark-suggestions?kind=website&machine=gone", std::nullopt, 502),
            detail(probe::no_such_machine("gone")));

  // What becomes of these: the first is trimmed, the second has the same address once the first is
  // trimmed, the ftp address is no web page, the long title is cut to 1000 characters, the one
  // without a title takes its address as description, and the number is skipped. The 40 plain ones
  // push the list over its limit.
  Json bookmarks = Json::array();
  bookmarks.push_back(Json{{"url", " https://a.example/ "}, {"title", " First "}, {"folder", ""}});
  bookmarks.push_back(Json{{"url", "https://a.example/"}, {"title", "Again"}, {"folder", ""}});
  bookmarks.push_back(Json{{"url", "ftp://files.example/"}, {"title", "Files"}});
  bookmarks.push_back(Json{{"url", "https://b.example/"}, {"title", std::string(1500, 'x')}});
  bookmarks.push_back(Json{{"url", "https://c.example/"}});
  bookmarks.push_back(5);
  for (int i = 0; i < 40; ++i)
    bookmarks.push_back(Json{{"url", fmt::format("https://n{}.example/", i)}, {"title", "n"}});
  testing::FakeProbe desk("desk");
  // The answer is set before pairing, so the probe has it ready when the request comes.
  desk.answer_ok(Json{{"bookmarks", bookmarks}});
  if (!app_) open();
  desk.pair(app_->state()->probes);
  const Json answer = call_json("GET", "/api/v1/config/bookmark-suggestions?kind=website&machine=desk");
  // One question to the browser is enough for the whole list.
  ASSERT_EQ(desk.requests().size(), 1u);
  EXPECT_EQ(json::dump(desk.requests()[0]["op"]), R"("browser_bookmarks")");
  // The browser is asked for many more than the 30 that are answered, as doubles and unusable
  // entries are dropped afterwards.
  EXPECT_EQ(json::dump(desk.requests()[0]["args"]), R"({"limit":500})");
  const Json& list = answer["suggestions"];
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(json::dump(list[0]), R"({"url":"https://a.example/","description":"First"})");
  EXPECT_EQ(list[1]["description"].get<std::string>(), std::string(1000, 'x'));
  EXPECT_EQ(json::dump(list[2]), R"({"url":"https://c.example/","description":"https://c.example/"})");
  // Three of the 30 places go to a, b and c, so the other 27 hold n0 to n26, and the last place
  // has n26. The entries keep the order the browser gave them.
  EXPECT_EQ(list[29]["url"], "https://n26.example/");
}

}  // namespace
}  // namespace quorvia::api::system
