#include "backend/core/settings.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

#include "backend/common/json.hpp"
#include "backend/common/process.hpp"
#include "backend/common/runtime.hpp"
#include "backend/store/outbox.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::settings {
namespace {

constexpr std::string_view kDefaults =
    R"({"show_feedback_nav":false,"show_evaluation_nav":false,"auth_choice":"","auth_connection":"",)"
    R"("welcome_seen":false,"telemetry_enabled":true,"install_id":"","language":"",)"
    R"("update_check_enabled":true,"onboarding_completed":false,"recording_enabled":false,)"
    R"("mcp_relay_enabled":false,"mcp_local_enabled":false,"mcp_local_auth":true,"mcp_local_port":8790,)"
    R"("mcp_local_forward":""})";

// `kDefaults` with the values of some members replaced (each given as JSON text) and `tail` appended.
std::string defaults_with(std::initializer_list<std::pair<std::string_view, std::string>> values,
                          std::string_view tail = "") {
  std::string out(kDefaults);
  for (const auto& [key, value] : values) {
    const std::string name = "\"" + std::string(key) + "\":";
    const auto start = out.find(name) + name.size();
    const auto end = out.find_first_of(",}", start);  // no default value holds a comma
    out.replace(start, end - start, value);
  }
  if (!tail.empty()) out.insert(out.size() - 1, "," + std::string(tail));
  return out;
}

Json parse(std::string_view text) { return json::parse(text).value(); }

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(dir_ / "quorvia.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db_ = *opened;
    kicked();  // forget a wake-up left by another test
  }
  // The stored text, nothing when there is no row.
  std::optional<std::string> config() {
    return db_
        ->with([](db::Conn& c) {
          return c.scalar_text("SELECT CONFIG FROM config_SYSTEM_SETTINGS WHERE SETTINGS_ID = 'default'");
        })
        .value();
  }
  std::optional<std::string> updated_at() {
    return db_
        ->with([](db::Conn& c) {
          return c.scalar_text("SELECT UPDATED_AT FROM config_SYSTEM_SETTINGS WHERE SETTINGS_ID = 'default'");
        })
        .value();
  }
  void store(std::string_view text) {
    ASSERT_TRUE(db_->with([&](db::Conn& c) {
                     return c.run(
                         "INSERT OR REPLACE INTO config_SYSTEM_SETTINGS (SETTINGS_ID, CONFIG, UPDATED_AT) "
                         "VALUES ('default', ?, '2000-01-01 00:00:00')",
                         text);
                   })
                    .has_value());
  }
  void exec(std::string_view sql) {
    ASSERT_TRUE(db_->with([&](db::Conn& c) { return c.exec(sql); }).has_value());
  }
  std::int64_t outbox_rows() {
    return db_
        ->with([](db::Conn& c) {
          return c.scalar_int("SELECT COUNT(*) FROM config_CLOUD_OUTBOX WHERE TBL = 'settings' AND ROW_KEY = 'shared'");
        })
        .value()
        .value_or(0);
  }
  // Whether the outbox push loop was woken since the last look.
  static bool kicked() { return runtime::block_on(outbox::kick().wait_for(std::chrono::milliseconds(0))); }
  std::string got() { return json::dump(get(*db_).value()); }

  testing::TempDir dir_;
  std::shared_ptr<db::Db> db_;
};

TEST_F(Settings, WithoutARowReadsTheDefaultsInOrder) {
  EXPECT_EQ(json::dump(defaults()), kDefaults);
  EXPECT_EQ(got(), kDefaults);
  EXPECT_EQ(json::dump(stored(*db_).value()), "{}");
  EXPECT_EQ(config(), std::nullopt);
}

TEST_F(Settings, FirstWriteStoresOnlyTheWrittenKeys) {
  ASSERT_TRUE(set_field(*db_, "language", "fr").has_value());
  EXPECT_EQ(config(), R"({"language":"fr"})");
  EXPECT_EQ(got(), defaults_with({{"language", R"("fr")"}}));
  ASSERT_TRUE(updated_at().has_value());
  EXPECT_EQ(updated_at()->size(), 19u);
}

TEST_F(Settings, UnreadableStoredTextReadsAsTheDefaultsAndIsReplacedByAnObject) {
  for (std::string_view text : {"[1,2]", "not json", R"("text")", "", "{\"a\":", "null"}) {
    SCOPED_TRACE(text);
    store(text);
    EXPECT_EQ(got(), kDefaults);
    EXPECT_EQ(json::dump(stored(*db_).value()), "{}");
    ASSERT_TRUE(set_field(*db_, "welcome_seen", true).has_value());
    EXPECT_EQ(config(), R"({"welcome_seen":true})");
  }
}

TEST_F(Settings, WritesSetTheirKeysInPlaceAndKeepTheRest) {
  store(R"({"b":1,"language":"en","account":{"sub":"u1"}})");
  ASSERT_TRUE(write(*db_, parse(R"({"language":"fr","c":[1,{"x":null}],"d":1.5,"e":"naïve ✓","f":-7})")).has_value());
  EXPECT_EQ(config(),
            R"({"b":1,"language":"fr","account":{"sub":"u1"},"c":[1,{"x":null}],"d":1.5,"e":"naïve ✓","f":-7})");
  EXPECT_NE(updated_at(), "2000-01-01 00:00:00");
  // Stored keys outside the defaults follow them, in stored order; stored values keep their type.
  ASSERT_TRUE(set_field(*db_, "telemetry_enabled", "yes").has_value());
  EXPECT_EQ(got(), defaults_with({{"telemetry_enabled", R"("yes")"}, {"language", R"("fr")"}},
                                 R"("b":1,"account":{"sub":"u1"},"c":[1,{"x":null}],"d":1.5,"e":"naïve ✓","f":-7)"));
}

TEST_F(Settings, AnEmptyWriteRunsNothing) {
  ASSERT_TRUE(write(*db_, Json::object()).has_value());
  EXPECT_EQ(config(), std::nullopt) << "no row is made";
  store(R"({"a":1})");
  ASSERT_TRUE(write(*db_, Json::object()).has_value());
  EXPECT_EQ(updated_at(), "2000-01-01 00:00:00");
}

TEST_F(Settings, KeysNeverBecomeSqlText) {
  // Every key a JSON path can name is stored exactly, whatever it holds.
  const Json odd = parse(R"({"it's":1,"a.b":2,"with space":3,"$[0]":4,"日本":5,"x') , CONFIG = ('{}":6,"":7})");
  ASSERT_TRUE(write(*db_, odd).has_value());
  ASSERT_TRUE(write(*db_, odd).has_value()) << "the second write updates the row";
  EXPECT_EQ(json::dump(stored(*db_).value()), json::dump(odd));

  // Keys it cannot name are refused, and nothing of that write is stored.
  for (std::string_view bad : {R"({"ok":1,"a\"b":1})", R"({"a\\b":1})", R"({"a\nb":1})"}) {
    SCOPED_TRACE(bad);
    auto written = write(*db_, parse(bad));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, 21);
    EXPECT_EQ(json::dump(stored(*db_).value()), json::dump(odd));
  }
  EXPECT_FALSE(write(*db_, parse("[1]")).has_value());
}

TEST_F(Settings, PublicViewHasOnlyTheDefaultKeysAndAKnownLanguage) {
  struct Case {
    std::string stored;
    std::string language;
  };
  const Case cases[] = {{R"("de")", ""},         {R"("EN")", ""},   {"5", ""},    {"null", ""},
                        {R"("zh-TW")", "zh-TW"}, {R"("ja")", "ja"}, {R"("")", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const Json view = public_view(parse(R"({"account":{"sub":"u"},"agent_upload":{},"cloud_items_seen":true,)"
                                        R"("extra":1,"telemetry_enabled":"no","language":)" +
                                        c.stored + "}"));
    EXPECT_EQ(json::dump(view),
              defaults_with({{"telemetry_enabled", R"("no")"}, {"language", "\"" + c.language + "\""}}));
  }
}

TEST_F(Settings, UpdateMarksTheOutboxOnlyForSharedKeys) {
  auto answered = update(*db_, parse(R"({"welcome_seen":true})"));
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(json::dump(*answered), got());
  EXPECT_EQ(outbox_rows(), 0);
  EXPECT_FALSE(kicked());

  for (int round = 0; round < 2; ++round) {  // the same value again still marks
    SCOPED_TRACE(round);
    answered = update(*db_, parse(R"({"language":"fr"})"));
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ((*answered)["language"], "fr");
    EXPECT_EQ(outbox_rows(), 1);
    EXPECT_TRUE(kicked());
  }
  for (std::string_view key : {"telemetry_enabled", "recording_enabled", "update_check_enabled"}) {
    SCOPED_TRACE(key);
    exec("DELETE FROM config_CLOUD_OUTBOX");
    Json changes = Json::object();
    changes[std::string(key)] = false;
    ASSERT_TRUE(update(*db_, changes).has_value());
    EXPECT_EQ(outbox_rows(), 1);
    EXPECT_TRUE(kicked());
  }
}

TEST_F(Settings, UpdateStopsAtTheFirstFailure) {
  exec("DROP TABLE config_CLOUD_OUTBOX");
  EXPECT_FALSE(update(*db_, parse(R"({"language":"ja"})")).has_value());
  EXPECT_EQ(config(), R"({"language":"ja"})") << "the write stays written";
  EXPECT_FALSE(kicked());

  exec("DROP TABLE config_SYSTEM_SETTINGS");
  EXPECT_FALSE(update(*db_, parse(R"({"language":"fr"})")).has_value());
  EXPECT_FALSE(kicked());
  EXPECT_FALSE(get(*db_).has_value());
  EXPECT_FALSE(stored(*db_).has_value());
}

TEST_F(Settings, EnsureInstallIdKeepsOnlyA32DigitLowercaseId) {
  struct Case {
    std::string stored;
    bool kept;
  };
  const Case cases[] = {
      {"", false},                                      // no key at all
      {R"("0123456789abcdef0123456789abcdef")", true},  // not a version 4 UUID, still kept
      {R"("0123456789ABCDEF0123456789ABCDEF")", false},
      {R"("01234567-89ab-4def-8123-456789abcdef")", false},
      {R"("0123456789abcdef0123456789abcdeg")", false},
      {R"("0123456789abcdef0123456789abcde")", false},
      {"12345", false},
      {R"("")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    store(c.stored.empty() ? R"({"language":"fr"})" : R"({"language":"fr","install_id":)" + c.stored + "}");
    auto ensured = ensure_install_id(*db_);
    ASSERT_TRUE(ensured.has_value());
    const Json doc = stored(*db_).value();
    EXPECT_EQ(**ensured, doc) << "answers the stored document, its install id included";
    EXPECT_EQ(doc["language"], "fr");
    const std::string id = doc["install_id"].get<std::string>();
    if (c.kept) {
      EXPECT_EQ("\"" + id + "\"", c.stored);
      EXPECT_EQ(updated_at(), "2000-01-01 00:00:00") << "nothing written";
    } else {
      ASSERT_EQ(id.size(), 32u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(id[12], '4');
      EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos);
    }
  }
  exec("DELETE FROM config_SYSTEM_SETTINGS");
  ASSERT_TRUE(ensure_install_id(*db_).has_value());
  EXPECT_EQ(stored(*db_).value()["install_id"].get<std::string>().size(), 32u) << "made with no row";
}

// One member of `get`: the stored value whatever its type, else the default, else null; a failing read fails.
TEST_F(Settings, ValueIsTheMemberOfTheMergedDocument) {
  store(R"({"mcp_local_auth":false,"language":7,"account":{"sub":"p"}})");
  struct Case {
    std::string key;
    std::string want;
  };
  for (const Case& c : {Case{"mcp_local_auth", "false"}, Case{"language", "7"}, Case{"account", R"({"sub":"p"})"},
                        Case{"mcp_local_port", "8790"}, Case{"nothing", "null"}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(json::dump(value(*db_, c.key).value()), c.want);
    EXPECT_EQ(json::dump(value(*db_, c.key).value()), json::dump(get(*db_).value()[c.key]));
  }
  exec("DROP TABLE config_SYSTEM_SETTINGS");
  EXPECT_FALSE(value(*db_, "language").has_value());
}

TEST_F(Settings, LanguageIsTheStoredStringOrEmpty) {
  EXPECT_EQ(language(*db_), "");
  struct Case {
    std::string stored;
    std::string want;
  };
  for (const Case& c : {Case{R"({"language":"xx"})", "xx"}, Case{R"({"language":5})", ""},
                        Case{R"({"language":null})", ""}, Case{"broken", ""}}) {
    SCOPED_TRACE(c.stored);
    store(c.stored);
    EXPECT_EQ(language(*db_), c.want);
  }
  exec("DROP TABLE config_SYSTEM_SETTINGS");
  EXPECT_EQ(language(*db_), "");
}

// The parsed document is kept between reads, but every change reaches the next read: a write through this
// module, SQL of this connection, a commit of another connection, and one of another process, which this
// one learns of only through the file.
TEST_F(Settings, KeptDocumentFollowsEveryChange) {
  ASSERT_TRUE(write(*db_, parse(R"({"language":"fr"})")).has_value());
  EXPECT_EQ(json::dump(stored(*db_).value()), R"({"language":"fr"})");
  EXPECT_EQ(json::dump(stored(*db_).value()), R"({"language":"fr"})");

  store(R"({"language":"ja"})");
  EXPECT_EQ(json::dump(stored(*db_).value()), R"({"language":"ja"})");

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "quorvia.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE config_SYSTEM_SETTINGS SET CONFIG = '{\"language\":\"en\"}'", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(json::dump(stored(*db_).value()), R"({"language":"en"})");
  EXPECT_EQ(language(*db_), "en");

  // A commit to another table moves nothing here; one to this row from another process shows at once.
  ASSERT_TRUE(db_->with([](db::Conn& c) {
                   return c.exec(
                       "INSERT INTO config_USERS (USER_ID, PROVIDER_SUBJECT, USER_ROLE) VALUES ('u', 's', 'r')");
                 })
                  .has_value());
  EXPECT_EQ(language(*db_), "en");
  auto ran = process::run_blocking(
      "/usr/bin/sqlite3",
      {(dir_ / "quorvia.db").string(), R"(UPDATE config_SYSTEM_SETTINGS SET CONFIG = '{"language":"zh-CN"}')"},
      dir_.path(), std::chrono::seconds(30));
  const auto* finished = std::get_if<process::Finished>(&ran);
  ASSERT_TRUE(finished != nullptr && finished->exit_code == 0) << (finished ? finished->err : "did not run");
  EXPECT_EQ(language(*db_), "zh-CN");
  EXPECT_EQ(language(*db_), "zh-CN");

  ASSERT_TRUE(set_field(*db_, "welcome_seen", true).has_value());
  EXPECT_EQ(get(*db_).value()["welcome_seen"], true);
}

// The page's text of the kept document is made again whenever another document is kept, and an older
// document keeps its own text.
TEST_F(Settings, PublicTextIsTheViewOfTheDocumentGiven) {
  store(R"({"language":"fr","telemetry_enabled":false})");
  const auto first = kept(*db_).value();
  EXPECT_EQ(public_text(first), json::dump(public_view(*first)));
  EXPECT_EQ(public_text(kept(*db_).value()), json::dump(public_view(*first))) << "unchanged: the same text";

  store(R"({"language":"ja"})");
  const auto second = kept(*db_).value();
  EXPECT_EQ(public_text(second), json::dump(public_view(parse(R"({"language":"ja"})"))));
  EXPECT_EQ(parse(public_text(first))["language"], "fr");
  EXPECT_EQ(public_text(second), json::dump(public_view(*second)));
}

}  // namespace
}  // namespace quorvia::settings
