#include "backend/app/app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/store/db.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia {
namespace {

Options quiet_options(const std::filesystem::path& data_dir) {
  Options options;
  options.data_dir = data_dir;
  options.start_background = false;
  return options;
}

std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(App, OpensAFreshDataFolderAndReopensWithoutChange) {
  testing::TempDir dir;
  const auto data = dir / "nested" / "data";
  {
    auto app = App::open(quiet_options(data));
    ASSERT_TRUE(app.has_value()) << app.error().message;
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    auto facts = (*app)->state()->db->with([](db::Conn& c) -> db::Result<std::pair<std::int64_t, std::string>> {
      auto version = c.scalar_int("PRAGMA user_version");
      auto mode = c.scalar_text("PRAGMA journal_mode");
      if (!version || !mode) return std::unexpected(db::DbError{1, "pragma"});
      return std::pair{version->value_or(-1), mode->value_or("")};
    });
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->first, 20);
    EXPECT_EQ(facts->second, "wal");
    runtime::block_on((*app)->shutdown());
  }
  const auto before = folder_names(data);
  log::Capture capture;
  auto again = App::open(quiet_options(data));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(capture.named("db_migration_starting").empty());
  for (const auto& name : folder_names(data)) EXPECT_FALSE(name.ends_with(".bak")) << name;
  EXPECT_EQ(folder_names(data).front(), before.front());
}

TEST(App, OpenFailsWhenTheDataFolderCannotBeMade) {
  testing::TempDir dir;
  const auto blocker = dir / "file";
  { std::ofstream(blocker) << "x"; }
  auto app = App::open(quiet_options(blocker / "data"));
  ASSERT_FALSE(app.has_value());
  EXPECT_FALSE(app.error().message.empty());
}

TEST(App, UsageListsTheGrantsOfTheToolFamilies) {
  testing::TempDir dir;
  auto app = App::open(quiet_options(dir / "data"));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  const Json config = json::parse(R"({"browser_access": false, "skills": ["notes"],
    "postgres_databases": [{"name": "sales", "host": "db", "database": "d", "user": "u"}]})")
                          .value();
  std::vector<std::string> keys;
  for (const auto& grant : (*app)->state()->usage.tools_of(config)) keys.push_back(grant.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"postgres:sales", "skill:notes"}));
}

// Options::defaults reads the process environment; each case sets one variable and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(App, AnthropicAddressFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
    bool refused;
  };
  const std::string fallback = "https://api.anthropic.com/v1/messages";
  const Case kCases[] = {
      {std::nullopt, fallback, false},
      {"", "", false},
      {"https://proxy.example/v1/messages", "https://proxy.example/v1/messages", false},
      {"http://127.0.0.1:9000/v1/messages", "http://127.0.0.1:9000/v1/messages", false},
      {"http://user:secret@evil.example/v1/messages", fallback, true},
      {"ftp://x", fallback, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("QUORVIA_ANTHROPIC_URL", c.value);
    log::Capture capture;
    EXPECT_EQ(Options::defaults().anthropic_url, c.want);
    const auto refused = capture.named("anthropic_url_refused_insecure");
    EXPECT_EQ(refused.size(), c.refused ? 1u : 0u);
    for (const auto& e : refused) EXPECT_EQ(e.field("url").find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvia

namespace quorvia {
namespace {

TEST(App, KeyFileIsMadeOnceAndKeptAcrossOpens) {
  testing::TempDir dir;
  const auto data = dir / "data";
  std::string first;
  {
    auto app = App::open(quiet_options(data));
    ASSERT_TRUE(app.has_value()) << app.error().message;
    first = (*app)->state()->fernet.encrypt("secret");
  }
  // A trailing line break (an editor's) opens with the same key.
  {
    const auto key = testing::read_file(data / "credentials.key");
    std::ofstream(data / "credentials.key", std::ios::trunc) << "  " << key << "\n";
  }
  auto again = App::open(quiet_options(data));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  auto plain = (*again)->state()->fernet.decrypt(first);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "secret");
}

TEST(App, DamagedKeyFileDoesNotStopTheOpen) {
  testing::TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  std::ofstream(data / "credentials.key") << "not a key";
  auto app = App::open(quiet_options(data));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  EXPECT_EQ(testing::read_file(data / "credentials.key").size(), 44u);
}

TEST(App, AnotherPersonsSignInDropsTheCachedCloudItems) {
  testing::FakeCloud cloud;
  testing::SignedInApp desktop(cloud);
  auto& store = desktop.state()->cloud_store;
  auto task = [](std::string_view id) {
    return json::parse(R"({"kind":"task","item_id":")" + std::string(id) + R"(","name":"T","data":{}})").value();
  };
  (void)cloud.put_item_as("other-desktop", task("t1"));
  ASSERT_EQ(runtime::block_on(store.items("task")).size(), 1u);
  (void)cloud.put_item_as("other-desktop", task("t2"));
  desktop.sign_in("person-1");  // the same person again: the list stays
  EXPECT_EQ(runtime::block_on(store.items("task")).size(), 1u);
  desktop.sign_in("person-2");
  EXPECT_EQ(runtime::block_on(store.items("task")).size(), 2u);
}

}  // namespace
}  // namespace quorvia
