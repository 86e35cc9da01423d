/*
 * Drives the agent routes through a running app, from method and path to status and body. A
 * request is run to its end, and its effects are then looked up in the reply, in the fake cloud's
 * items or in the local database. The fixture starts signed out; a test that needs the cloud calls
 * sign_in() first, which gives the app a stored account and makes the cloud accept its token. A
 * separate test puts two apps on one fake cloud to check that a save made from an outdated copy is
 * refused.
 */
#include "backend/api/agents.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/agents/agents.hpp"
#include "backend/api/account_hooks.hpp"
#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/account.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/settings.hpp"
#include "backend/databases/sqlite_tools.hpp"
#include "backend/desktops/desktops.hpp"
#include "backend/folders/folders.hpp"
#include "backend/skills/skills.hpp"
#include "backend/store/db.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/fake_idp.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::api::config {
namespace {

// Both cloud answers carry a "cloud" member beside the sentence, which lets a client tell them
// apart without reading the text. Bodies are compared whole, so member order counts.
constexpr std::string_view kSignedOut = R"({"detail":"Sign in to use what is in Quorvia Cloud.","cloud":"signed_out"})";
constexpr std::string_view kStale =
    R"({"detail":"This was changed on another device. Reload it and try again.","cloud":"conflict"})";

Json parse(std::string_view text) { return json::parse(text).value(); }

std::string detail(std::string_view sentence) { return json::dump(Json::object({{"detail", sentence}})); }

// Depends on the machine the tests run on, so it is asked for and not written down as a literal.
std::string host_name() { return quorvia::desktops::this_desktop()["name"].get<std::string>(); }

class AgentRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::open_local_app(dir_, {.cloud_url = cloud_.url()});
    ASSERT_TRUE(app_);
    // Tests need this id to find the desktop's own entry under DEVICES and to recognise it as an
    // agent's home.
    install_id_ = settings::get(*app_->state()->db).value()["install_id"].get<std::string>();
    // Records the events the app reports, without "App Action", so a test can compare the list
    // with the few events it expects.
    app_->state()->usage.set_tracker([this](std::string_view name, Json) {
      if (name != "App Action") events_.emplace_back(name);
    });
  }

  // A sign-in that happened earlier; the cloud accepts the access token the account gets for it.
  void sign_in() {
    State& state = *app_->state();
    // The refresh token is encrypted with the app's own key, since the account has to decrypt it
    // before it can get an access token.
    const Json record = idp_.stored_sign_in("person-1", state.fernet.encrypt(idp_.issue_refresh_token("person-1")));
    ASSERT_TRUE(state.account.core().store(record).has_value());
    // Gets a token the way the app does, then tells the cloud to accept that one. The sign-in
    // record must be stored before this, or there is nothing to get a token with.
    auto token = runtime::block_on(api::token_fn(state)());
    ASSERT_TRUE(token.has_value());
    cloud_.set_token(*token);
  }

  Reply call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    return runtime::block_on(app_->request(std::move(method), std::move(target), std::move(body).value_or("")));
  }
  // Sends no revision, so the page's copy is not checked. A stale save made through this helper is
  // caught only because the app's own copy of the item is older than the cloud's.
  Reply put(std::string_view name, std::string_view config) {
    return call("PUT", fmt::format("/agent/agents/{}", name), fmt::format(R"({{"config":{}}})", config));
  }
  Json data_of(std::string_view item_id) { return cloud_.item("agent", item_id).value()["data"]; }
  // A created agent's id is not known beforehand, so it is looked up by name. An empty text means
  // that no item has the name.
  std::string id_of(std::string_view name) {
    return cloud_.with([&](testing::CloudData& d) {
      for (const auto& item : d.items) {
        if (item["name"] == name) return item["item_id"].get<std::string>();
      }
      return std::string();
    });
  }
  std::int64_t count(std::string_view sql) {
    // A query without a value gives -1, which no expected count can match.
    return app_->state()->db->with([&](db::Conn& c) { return c.scalar_int(sql); }).value().value_or(-1);
  }
  // Written as another desktop and past the app's store. The id is "id-" plus the name, so even
  // "quorvia" gets an item whose id differs from its name.
  void seed_agent(std::string_view name) {
    cloud_.put_item_as(
        "other-desktop",
        parse(fmt::format(
            R"({{"kind":"agent","item_id":"id-{0}","name":"{0}","data":{{"AGENT_NAME":"{0}","CONFIG":"{{}}"}}}})",
            name)));
  }

  // Members are destroyed from last to first, so app_ is released before the fakes and the
  // directory it works with.
  testing::TempDir dir_;
  testing::FakeCloud cloud_;
  testing::FakeIdp idp_;
  std::shared_ptr<App> app_;
  std::string install_id_;
  std::vector<std::string> events_;
};

TEST_F(AgentRoutes, SignedOutOnlyTheBuiltinAnswers) {
  auto list = call("GET", "/agent/agents");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body,
            R"({"rows":[{"agent_name":"quorvia","updated_at":null,"label":"Quorvia","category_id":null,"avatar":null,)"
            R"("home":null,"location":"cloud"}]})");
  auto builtin = call("GET", "/agent/agents/quorvia");
  EXPECT_EQ(builtin.status, 200);
  EXPECT_EQ(parse(builtin.body)["agent_name"], "quorvia");

  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    std::uint16_t status;
    std::string answer;
  };
  // The built-in agent can be read while signed out, but saving it needs the cloud and gives 401
  // like the others. Deleting it is refused with 400 whether or not anyone is signed in, so that
  // check comes before the account is needed.
  const Case cases[] = {
      {"GET", "/agent/agents/ada", std::nullopt, 401, std::string(kSignedOut)},
      {"POST", "/agent/agents", R"({"name":"ada","label":"Ada"})", 401, std::string(kSignedOut)},
      {"PUT", "/agent/agents/ada", R"({"config":{}})", 401, std::string(kSignedOut)},
      {"PUT", "/agent/agents/quorvia", R"({"config":{"label":"Q"}})", 401, std::string(kSignedOut)},
      {"DELETE", "/agent/agents/ada", std::nullopt, 401, std::string(kSignedOut)},
      {"DELETE", "/agent/agents/quorvia", std::nullopt, 400, detail("The default agent cannot be deleted.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  EXPECT_EQ(cloud_.request_count(), 0u);  // nothing is sent without a sign-in
}

TEST_F(AgentRoutes, CreateReadUpdateDelete) {
  sign_in();
  // Name and label are trimmed, and the "config" sent along is ignored: its "x" does not turn up
  // in the result.
  auto created = call("POST", "/agent/agents", R"({"name":"  ada ","label":" Ada ","config":{"x":1}})");
  ASSERT_EQ(created.status, 201) << created.body;
  const Json shown = parse(created.body);
  const std::string id = id_of("ada");
  EXPECT_EQ(shown["id"], id);
  EXPECT_EQ(id.size(), 32u);
  const Json home_name = host_name();
  // A new agent has the desktop that created it as its home, given as the install id with the
  // desktop's name beside it.
  Json want_config = {{"label", "Ada"}, {"browser_access", false}, {"home", install_id_}, {"home_name", home_name}};
  EXPECT_EQ(shown["config"], want_config);
  const Json data = data_of(id);
  EXPECT_EQ(data["CONFIG"], json::dump(want_config));
  EXPECT_TRUE(data["DESCRIPTION"].is_null());
  EXPECT_EQ(data["DEVICES"], Json::object());
  EXPECT_EQ(events_, std::vector<std::string>{"Agent Created"});

  auto rows = parse(call("GET", "/agent/agents").body)["rows"];
  // The built-in agent has no item yet but keeps its row, sorted by name among the others.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["agent_name"], "ada");
  EXPECT_EQ(rows[1]["agent_name"], "quorvia");
  EXPECT_EQ(parse(call("GET", "/agent/agents/ada").body)["config"]["label"], "Ada");

  // Shared settings go to CONFIG, this desktop's to its own entry; keys never stored are dropped.
  const Json folders = Json::array({Json{{"path", (dir_ / "data").string()}, {"mode", "read"}}});
  // The save replaces the config as a whole, so browser_access from the creation is gone
  // afterwards. "theme", "creator" and "tools" are the keys dropped here, and the description
  // moves out of CONFIG into DESCRIPTION.
  auto saved = put("ada", fmt::format(R"({{"label":"Ada 2","folders":{},"theme":"dark","creator":"me","tools":[1],
                             "description":"Helps","home":" cloud ","postgres_databases":[
                             {{"name":"pg","host":"h","database":"d","user":"u","password":"pw"}}]}})",
                                      json::dump(folders)));
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json after = data_of(id);
  // " cloud " is trimmed, and the backend fills in the name that goes with that home, as none was
  // sent.
  EXPECT_EQ(after["CONFIG"], R"({"label":"Ada 2","home":"cloud","home_name":"Quorvia Cloud"})");
  EXPECT_EQ(after["DESCRIPTION"], "Helps");
  const Json mine = after["DEVICES"][install_id_];
  EXPECT_EQ(mine["folders"], folders);
  const Json connection = mine["postgres_databases"][0];
  EXPECT_FALSE(connection.contains("password"));
  const std::string password_id = connection["password_id"].get<std::string>();
  EXPECT_EQ(count("SELECT COUNT(*) FROM config_CREDENTIALS"), 1);
  EXPECT_EQ(parse(saved.body)["description"], "Helps");
  EXPECT_EQ(parse(saved.body)["config"]["folders"], folders);

  // Another desktop writes its own entry: this desktop's copy is stale, its save changes nothing, and the
  // password typed for it is not kept.
  Json theirs = cloud_.item("agent", id).value();
  // Adds to the item as it stands, so the other settings stay the same. What matters is that the
  // app is not told and goes on with its older copy.
  theirs["data"]["DEVICES"]["desk-b"] = parse(R"({"folders":["/b"]})");
  cloud_.put_item_as("other-desktop", theirs);
  auto stale = put("ada", R"({"label":"Ada 3","postgres_databases":[
                             {"name":"pg2","host":"h","database":"d","user":"u","password":"new"}]})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, kStale);
  // Still one row: the password typed for "pg2" is not kept after the refusal, and the one for
  // "pg" stays because the saved config still uses it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM config_CREDENTIALS"), 1);
  EXPECT_EQ(json::parse(data_of(id)["CONFIG"].get<std::string>())->at("label"), "Ada 2");

  // Reloaded, the save goes through and keeps the other desktop's entry; the dropped connection's
  // password leaves the credential store.
  auto again = put("ada", R"({"label":"Ada 3"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::dump(data_of(id)["DEVICES"]), R"({"desk-b":{"folders":["/b"]}})");
  // The password of "pg" may go only now that the save has succeeded; after the refused one the
  // cloud still held an entry that named it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM config_CREDENTIALS"), 0);
  EXPECT_TRUE(parse(again.body)["description"] == "Helps");  // kept when not sent

  // Deleting removes the item and the agent's direct conversation here.
  ASSERT_TRUE(app_->state()->db->with([](db::Conn& c) {
    // The key of a direct conversation is "dm:" plus the agent's name, not its id.
    return c.run("INSERT INTO user_data_CONVERSATIONS (CONVERSATION_KEY, MESSAGES) VALUES ('dm:ada', '[]')");
  }));
  auto removed = call("DELETE", "/agent/agents/ada");
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_FALSE(cloud_.item("agent", id).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_data_CONVERSATIONS"), 0);
  // Removing the local row is not all: the deletion also leaves one outbox row for the same
  // conversation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM config_CLOUD_OUTBOX WHERE TBL = 'conversations' AND ROW_KEY = 'dm:ada'"), 1);
  auto gone = call("DELETE", "/agent/agents/ada");
  // A second delete is an error and not a quiet success.
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, detail("Agent 'ada' not found"));
  EXPECT_EQ(call("GET", "/agent/agents/ada").body, detail("Agent 'ada' not found"));
}

TEST_F(AgentRoutes, CreateChecksNameLabelDuplicatesAndTheLimit) {
  sign_in();
  seed_agent("bob");
  const std::string bad_name = detail(
      "An agent's name must start with a lowercase letter and hold only lowercase letters, digits, '-' or '_' (30 at "
      "most).");
  const std::string bad_label = detail("An agent's label must be one line of 1 to 60 characters.");
  // Sixty characters of two bytes each, 120 bytes in all. They are accepted further down and
  // refused with one more "x", so the limit counts characters.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "\xc3\xa9";
  struct Case {
    std::string body;
    std::uint16_t status;
    std::string answer;
  };
  // The order of the checks shows here: with name and label both bad, the name is reported. An
  // array as body is treated like a missing name, and "quorvia" is taken even though it has no
  // item.
  const std::vector<Case> cases = {
      {R"({"name":"Ada","label":"A"})", 422, bad_name},
      {R"({"name":"","label":""})", 422, bad_name},
      {R"(["ada"])", 422, bad_name},
      {R"({"name":"ada","label":"   "})", 422, bad_label},
      {R"({"name":"ada","label":"a\nb"})", 422, bad_label},
      {fmt::format(R"({{"name":"ada","label":"{}x"}})", sixty), 422, bad_label},
      {R"({"name":"quorvia","label":"Q"})", 409, detail("There is already an agent named 'quorvia'.")},
      {R"({"name":"bob","label":"B"})", 409, detail("There is already an agent named 'bob'.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = call("POST", "/agent/agents", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  EXPECT_EQ(call("POST", "/agent/agents", fmt::format(R"({{"name":"eve","label":"{}"}})", sixty)).status, 201);

  // With the built-in agent's item in the cloud, it still does not count.
  seed_agent("quorvia");
  // With "bob" and "eve" from above these 17 make 19, so "last" is the 20th and "more" is one too
  // many.
  for (int i = 0; i < 17; ++i) seed_agent(fmt::format("a{}", i));
  EXPECT_EQ(call("POST", "/agent/agents", R"({"name":"last","label":"L"})").status, 201);  // the 20th
  // At the limit a taken name is still reported as taken, so the duplicate check comes before the
  // count.
  EXPECT_EQ(call("POST", "/agent/agents", R"({"name":"bob","label":"B"})").body,
            detail("There is already an agent named 'bob'."));
  auto over = call("POST", "/agent/agents", R"({"name":"more","label":"M"})");
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(over.body, detail("You have 20 agents already: delete one to add another."));
}

TEST_F(AgentRoutes, UpdateChecksTheBodyBeforeAnythingIsWritten) {
  sign_in();
  // This and the next text are one character past their limits of 200000 and 50000.
  const std::string big_avatar(200001, 'a');
  const std::string long_instructions(50001, 'i');
  // Kept as variables because the checking functions used in the table take a pointer to the
  // value.
  const Json bad = "x";
  const Json bad_name = "a/b";
  struct Case {
    std::string name, body;
    std::string answer;
    std::uint16_t status = 422;
  };
  // Saving an agent that has no item gives 404, except for the built-in one, which is why the
  // other rows use "quorvia". The last three rows take their sentence from the checking functions
  // themselves, so they test that the route calls them and passes the answer on, not the wording.
  const std::vector<Case> cases = {
      {"quorvia", R"({})", detail("'config' must be an object.")},
      {"quorvia", R"({"config":[1]})", detail("'config' must be an object.")},
      {"quorvia", fmt::format(R"({{"config":{{"avatar":"{}"}}}})", big_avatar),
       detail("'avatar' is too large (max 200000 characters) — use a smaller image.")},
      {"quorvia", R"({"config":{"instructions":5}})", detail("'instructions' must be a string")},
      {"quorvia", fmt::format(R"({{"config":{{"instructions":"{}"}}}})", long_instructions),
       detail("'instructions' is too long (max 50000 characters).")},
      {"quorvia", R"({"config":{"description":5}})", detail("'description' must be a string")},
      {"ada", R"({"config":{}})", detail("Agent 'ada' not found: add it first."), 404},
      {"quorvia", R"({"config":{"home":"a/b"}})", detail("'home' must be one of your desktops' ids.")},
      {"quorvia", R"({"config":{"home":7}})", detail("'home' must be one of your desktops' ids.")},
      {"quorvia", fmt::format(R"({{"config":{{"home":"{}"}}}})", std::string(65, 'h')),
       detail("'home' must be one of your desktops' ids.")},
      {"quorvia", R"({"config":{"home_name":"a\nb"}})",
       detail("'home_name' must be one line of at most 100 characters.")},
      {"quorvia", R"({"config":{"browser_access":"yes"}})", detail("'browser_access' must be true or false.")},
      {"quorvia", R"({"config":{"browser_devtools":1}})", detail("'browser_devtools' must be true or false.")},
      {"quorvia", R"({"config":{"browser":7}})", detail("'browser' must be the name of a browser.")},
      {"quorvia", R"({"config":{"browser_access":true,"browser":" mac "}})",
       detail("There is no browser named 'mac'.")},
      // The tool families' own checks, in their turn.
      {"quorvia", R"({"config":{"chat_model":5}})", detail("'chat_model' must be a string.")},
      {"quorvia", R"({"config":{"websites":"x"}})", detail("'websites' is a list of at most 20 links.")},
      {"quorvia", R"({"config":{"folders":"x"}})", detail(folders::check(&bad).error())},
      {"quorvia", R"({"config":{"skills":"x"}})", detail(*skills::check_attached(&bad))},
      {"quorvia", R"({"config":{"sqlite_database":"a/b"}})", detail(*sqlite_tools::check_name(&bad_name))},
  };
  for (const auto& c : cases) {
    // Some bodies run past 200000 characters, so the trace shows only the start.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto reply = call("PUT", "/agent/agents/" + c.name, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  // None of the refused saves may have created the item, although a valid first save would.
  EXPECT_FALSE(cloud_.item("agent", "quorvia").has_value());

  // The first save of the built-in agent creates its item; its theme is kept and the paired browser passes.
  ASSERT_TRUE(app_->state()->db->with([](db::Conn& c) {
    // The browser must be the name of a known remote machine. This row is what lets "mac" pass
    // after it was refused in the table.
    return c.run(
        "INSERT INTO config_REMOTE_MACHINES (ID, MACHINE_NAME, HOST, PORT, FINGERPRINT, CREDENTIAL_ID) "
        "VALUES ('m1', 'mac', '127.0.0.1', 1, 'f', 'c')");
  }));
  auto saved = put("quorvia", fmt::format(R"({{"label":"Q","theme":"dark","browser_access":true,"browser":" mac ",
                                           "home":"{}","home_name":"ignored"}})",
                                          install_id_));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json data = data_of("quorvia");
  const Json shared = json::parse(data["CONFIG"].get<std::string>()).value();
  // The built-in agent keeps its theme, while the same key was dropped when "ada" was saved.
  EXPECT_EQ(shared["theme"], "dark");
  // The home is this desktop's own id, so its name is taken from the desktop and the "ignored"
  // that was sent is replaced.
  EXPECT_EQ(shared.value("home_name", ""), host_name());
  // Stored trimmed, and in this desktop's entry, because a browser is bound to the desktop.
  EXPECT_EQ(data["DEVICES"][install_id_]["browser"], "mac");
  EXPECT_EQ(data["CREATED_AT"], data["UPDATED_AT"]);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "Tool Added"), 1);  // the browser
  // A database name with white space around it is saved without it.
  auto stripped = call("PUT", "/agent/agents/quorvia", R"({"config":{"sqlite_database":" notes "}})");
  ASSERT_EQ(stripped.status, 200) << stripped.body;
  EXPECT_EQ(json::parse(stripped.body).value()["config"]["sqlite_database"], "notes");
}

// Two desktops of one person on one cloud. The second desktop's page still shows the copy the first one
// changed, while its backend has already heard of the change (the event stream drops its cached list).
TEST(AgentRoutesOnTwoDesktops, ASaveBasedOnAnOlderCopyIsRefused) {
  // Declared before the two apps, so it outlives both of them.
  testing::FakeCloud cloud;
  testing::SignedInApp one(cloud);
  testing::SignedInApp two(cloud);
  const auto call = [](testing::SignedInApp& desktop, std::string method, std::string target, std::string body = "") {
    return Reply(runtime::block_on(desktop.app().request(std::move(method), std::move(target), std::move(body))));
  };
  // The revision goes into the body as raw JSON, so a test can send a number or, with quotes of
  // its own, a text. An empty argument leaves the member out, which is not the same as sending
  // null.
  const auto save = [&](testing::SignedInApp& desktop, std::string_view config, std::string_view revision) {
    const std::string body = revision.empty() ? fmt::format(R"({{"config":{}}})", config)
                                              : fmt::format(R"({{"config":{},"revision":{}}})", config, revision);
    return call(desktop, "PUT", "/agent/agents/sales", body);
  };
  const auto label_on = [&](testing::SignedInApp& desktop) {
    return parse(call(desktop, "GET", "/agent/agents/sales").body)["config"]["label"];
  };
  ASSERT_EQ(call(one, "POST", "/agent/agents", R"({"name":"sales","label":"Sales EU"})").status, 201);
  const Json shown = parse(call(two, "GET", "/agent/agents/sales").body);
  ASSERT_TRUE(shown["revision"].is_number_integer()) << shown.dump();
  // Taken before the rename, so this is the revision that the second desktop's page goes on
  // showing.
  const std::string seen = shown["revision"].dump();

  const Json first = parse(call(one, "GET", "/agent/agents/sales").body);
  auto renamed = save(one, R"({"label":"Sales APAC"})", first["revision"].dump());
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  const Json now = parse(renamed.body)["revision"];
  // The reply carries the new revision, so a page can save again without loading the agent first.
  EXPECT_EQ(now, cloud.item("agent", first["id"].get<std::string>()).value()["revision"]);
  // Tells desktop two's store of the change, so its older copy can no longer cause the conflict.
  // The refusal below has to come from the revision the page sends.
  two.state()->cloud_store.apply_remote({Json{{"kind", "agent"}, {"item_id", first["id"]}}});

  // The copy the page shows, with another field changed: refused, and nothing changes on either desktop.
  auto stale = save(two, R"({"label":"Sales EU","instructions":"Be brief."})", seen);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, kStale);
  EXPECT_EQ(cloud.item("agent", first["id"].get<std::string>()).value()["revision"], now);
  EXPECT_EQ(label_on(one), "Sales APAC");
  // The rename stands: the old label, sent along with the new instructions, did not undo it.
  EXPECT_EQ(label_on(two), "Sales APAC");
  // The quotes make the revision a text, and a value of the wrong type is refused rather than
  // taken as absent.
  EXPECT_EQ(save(two, "{}", R"("7")").body, detail("'revision' must be a whole number or null."));

  // Reloaded, the save is based on the present copy and goes through.
  auto again = save(two, R"({"label":"Sales APAC","instructions":"Be brief."})", now.dump());
  ASSERT_EQ(again.status, 200) << again.body;

  // The built-in agent shown from its defaults (no revision) while another desktop has saved it.
  ASSERT_EQ(call(one, "PUT", "/agent/agents/quorvia", R"({"config":{"label":"Mine"},"revision":null})").status, 200);
  two.state()->cloud_store.apply_remote({});
  // Null says that the page saw no item. That was true for desktop one's first save, but now an
  // item exists, so the same kind of body is a conflict.
  EXPECT_EQ(call(two, "PUT", "/agent/agents/quorvia", R"({"config":{"label":"Yours"},"revision":null})").body, kStale);
  // A save that names no copy (an older page, a tool) is not checked.
  EXPECT_EQ(save(two, R"({"label":"Sales","instructions":"Be brief."})", "").status, 200);
  one.state()->cloud_store.apply_remote({});
  // The save without a revision went through and replaced the label that desktop one had set.
  EXPECT_EQ(label_on(one), "Sales");
  EXPECT_EQ(parse(call(one, "GET", "/agent/agents/sales").body)["config"]["instructions"], "Be brief.");
}

TEST_F(AgentRoutes, ParkedSettingsShowUntilTheyAreAdopted) {
  State& state = *app_->state();
  sign_in();  // nothing is parked yet: the account's restore hook finds nothing to do
  ASSERT_TRUE(settings::set_field(*state.db, "agent_upload",
                                  parse(R"({"config":{"label":"Parked","folders":["/f"]},"description":"Was"})")));
  auto before = parse(call("GET", "/agent/agents/quorvia").body);
  // Even when signed in, the parked settings come before the defaults as long as the cloud has no
  // item.
  EXPECT_EQ(before["config"]["label"], "Parked");
  EXPECT_EQ(before["description"], "Was");
  EXPECT_FALSE(cloud_.item("agent", "quorvia").has_value());

  // What the restore hook starts, run to its end here.
  EXPECT_TRUE(runtime::block_on(agents::adopt_pending(*state.db, state.cloud_store, state.fernet)));
  const Json data = data_of("quorvia");
  EXPECT_EQ(data["CONFIG"], R"({"label":"Parked"})");
  EXPECT_EQ(data["DESCRIPTION"], "Was");
  // Folders are device-bound, so they land under this install's id and not in CONFIG.
  EXPECT_EQ(json::dump(data["DEVICES"]), fmt::format(R"({{"{}":{{"folders":["/f"]}}}})", install_id_));
  EXPECT_TRUE(settings::get(*state.db).value()["agent_upload"].is_null());
  auto after = parse(call("GET", "/agent/agents/quorvia").body);
  // Put together from three places of the item: CONFIG, this desktop's entry and DESCRIPTION.
  EXPECT_EQ(after["config"], parse(R"({"label":"Parked","folders":["/f"],"description":"Was"})"));
  // A creation time shows that the answer now comes from a stored item, as the defaults have none.
  EXPECT_FALSE(after["created_at"].is_null());
}

}  // namespace
}  // namespace quorvia::api::config
