#include "backend/core/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include "backend/api/error.hpp"
#include "backend/common/log.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::credentials {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

void write_file(const fs::path& file, std::string_view content, unsigned mode = 0600) {
  std::ofstream(file, std::ios::binary) << content;
  fs::permissions(file, static_cast<fs::perms>(mode));
}

// The names in a folder, so a test can tell what was left behind.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

bool is_key(std::string_view text) { return text.size() == 44 && fernet::Fernet::from_key(text).has_value(); }

TEST(EnsureKey, MakesAKeyOnceAndKeepsIt) {
  testing::TempDir dir;
  const fs::path folder = dir / "a" / "b";  // missing, with a missing parent
  auto key = ensure_key(folder);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  EXPECT_TRUE(is_key(*key));
  EXPECT_EQ(testing::read_file(folder / "credentials.key"), *key) << "44 characters, no line end";
  EXPECT_EQ(mode_of(folder / "credentials.key"), 0600u);
  EXPECT_EQ(names_in(folder), std::set<std::string>{"credentials.key"}) << "no temporary file left";

  EXPECT_EQ(ensure_key(folder).value(), *key);
}

TEST(EnsureKey, AcceptsAKeyWithALineEndAndNarrowsLoosePermissions) {
  testing::TempDir dir;
  const std::string key = fernet::Fernet::generate_key();
  write_file(dir / "credentials.key", " " + key + "\n", 0644);
  log::Capture capture;
  EXPECT_EQ(ensure_key(dir.path()).value(), key);
  EXPECT_EQ(testing::read_file(dir / "credentials.key"), " " + key + "\n") << "the file is not rewritten";
  EXPECT_EQ(mode_of(dir / "credentials.key"), 0600u);
  EXPECT_EQ(capture.named("credentials_key_permissions_narrowed").size(), 1u);
}

TEST(EnsureKey, KeepsADamagedKeyFileAsideAndMakesANewKey) {
  struct Case {
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"16-byte key", "AAECAwQFBgcICQoLDA0ODw=="},
      {"empty (a write cut short)", ""},
      {"half a key", fernet::Fernet::generate_key().substr(0, 22)},
      {"not base64", "this is not a key at all"},
      {"far too long", std::string(10'000, 'A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_file(dir / "credentials.key", c.content, 0644);
    log::Capture capture;
    auto key = ensure_key(dir.path());
    ASSERT_TRUE(key.has_value()) << key.error().text();
    EXPECT_TRUE(is_key(*key));
    EXPECT_EQ(testing::read_file(dir / "credentials.key"), *key);
    EXPECT_EQ(mode_of(dir / "credentials.key"), 0600u);

    const auto names = names_in(dir.path());
    ASSERT_EQ(names.size(), 2u);
    const std::string aside = *std::next(names.begin());
    ASSERT_TRUE(aside.starts_with("credentials.key.damaged-")) << aside;
    EXPECT_EQ(aside.find_first_not_of("0123456789", 24), std::string::npos) << "unix seconds: " << aside;
    EXPECT_EQ(testing::read_file(dir / aside), c.content) << "the old content is kept";
    EXPECT_EQ(mode_of(dir / aside), 0600u);
    const auto warned = capture.named("credentials_key_damaged");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::warn);
  }
}

TEST(EnsureKey, ASecondDamagedFileDoesNotReplaceTheFirst) {
  testing::TempDir dir;
  write_file(dir / "credentials.key", "first");
  ASSERT_TRUE(ensure_key(dir.path()).has_value());
  write_file(dir / "credentials.key", "second");
  ASSERT_TRUE(ensure_key(dir.path()).has_value());
  std::set<std::string> kept;
  for (const auto& name : names_in(dir.path())) {
    if (name.starts_with("credentials.key.damaged-")) kept.insert(testing::read_file(dir / name));
  }
  EXPECT_EQ(kept, (std::set<std::string>{"first", "second"}));
}

TEST(EnsureKey, FailsWithoutWritingWhenTheFileCannotBeRead) {
  {
    SCOPED_TRACE("a folder in the key file's place");
    testing::TempDir dir;
    fs::create_directory(dir / "credentials.key");
    auto key = ensure_key(dir.path());
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().error, std::errc::is_a_directory);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"credentials.key"});
    EXPECT_TRUE(fs::is_directory(dir / "credentials.key"));
  }
  {
    SCOPED_TRACE("the data folder is a file");
    testing::TempDir dir;
    write_file(dir / "data", "x");
    auto key = ensure_key(dir / "data");
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().error, std::errc::not_a_directory);
    EXPECT_EQ(testing::read_file(dir / "data"), "x");
  }
  if (::geteuid() != 0) {  // permissions do not stop root
    SCOPED_TRACE("no permission to read");
    testing::TempDir dir;
    const std::string key = fernet::Fernet::generate_key();
    write_file(dir / "credentials.key", key, 0000);
    auto answer = ensure_key(dir.path());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error, std::errc::permission_denied);
    fs::permissions(dir / "credentials.key", fs::perms::owner_read);
    EXPECT_EQ(testing::read_file(dir / "credentials.key"), key) << "the key is not replaced";
    EXPECT_EQ(names_in(dir.path()).size(), 1u);
  }
}

// The store, on a real database file.
class CredentialStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(dir_ / "quorvia.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db_ = *opened;
  }
  Store store() { return Store(*db_, fernet_); }
  std::optional<std::string> column(std::string_view column, const std::string& id) {
    const std::string sql = "SELECT " + std::string(column) + " FROM config_CREDENTIALS WHERE CREDENTIAL_ID = ?";
    return db_->with([&](db::Conn& c) { return c.scalar_text(sql, id); }).value();
  }
  void exec(std::string_view sql) {
    ASSERT_TRUE(db_->with([&](db::Conn& c) { return c.exec(sql); }).has_value());
  }

  testing::TempDir dir_;
  std::shared_ptr<db::Db> db_;
  fernet::Fernet fernet_ = fernet::Fernet::from_key(fernet::Fernet::generate_key()).value();
};

TEST_F(CredentialStore, CreatesEncryptedRowsAndReadsThemBack) {
  const auto created = store().create("AI provider: Anthropic", "anthropic", "sk-ant-secret", "key", "https://x.test");
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_EQ(created->id.size(), 32u);
  EXPECT_EQ(created->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(created->name, "AI provider: Anthropic");
  EXPECT_EQ(created->vendor, "anthropic");
  EXPECT_EQ(created->base_url, "https://x.test");
  ASSERT_EQ(created->updated_at.size(), 19u);
  EXPECT_EQ(created->updated_at[10], 'T');
  EXPECT_EQ(store().by_id(created->id).value(), *created);

  const std::string token = column("SECRET_VALUE", created->id).value();
  EXPECT_EQ(token.find("sk-ant-secret"), std::string::npos) << "never stored in clear";
  EXPECT_EQ(fernet_.decrypt(token).value(), "sk-ant-secret");
  EXPECT_EQ(column("DESCRIPTION", created->id), "key");
  EXPECT_EQ(store().secret(created->id).value(), (Secret{"sk-ant-secret", "https://x.test"}));

  const auto bare = store().create("pg", "postgres", "pw", "").value();
  EXPECT_EQ(bare.base_url, std::nullopt);
  EXPECT_EQ(column("BASE_URL", bare.id), std::nullopt) << "an absent address is NULL";
  EXPECT_EQ(store().secret(bare.id).value(), (Secret{"pw", std::nullopt}));
}

TEST_F(CredentialStore, UnknownIdsAreNotErrors) {
  const auto kept = store().create("n", "v", "s", "").value();
  EXPECT_EQ(store().by_id("nope").value(), std::nullopt);
  EXPECT_EQ(store().by_name("nope").value(), std::nullopt);
  EXPECT_EQ(store().secret("nope").value(), std::nullopt);
  EXPECT_TRUE(store().replace("nope", "other", "https://y.test").has_value());
  EXPECT_EQ(store().remove("nope").value(), false);
  EXPECT_EQ(store().secret(kept.id).value(), (Secret{"s", std::nullopt})) << "the other row is untouched";
}

TEST_F(CredentialStore, ByNameAnswersTheOldestOfThatName) {
  const auto first = store().create("same", "v", "one", "").value();
  const auto second = store().create("same", "v", "two", "").value();
  store().create("other", "v", "three", "").value();
  exec("UPDATE config_CREDENTIALS SET CREATED_AT = '2001-01-01 00:00:00' WHERE CREDENTIAL_ID = '" + second.id + "'");
  EXPECT_EQ(store().by_name("same").value()->id, second.id);
  exec("UPDATE config_CREDENTIALS SET CREATED_AT = '2000-01-01 00:00:00' WHERE CREDENTIAL_ID = '" + first.id + "'");
  EXPECT_EQ(store().by_name("same").value()->id, first.id);
}

TEST_F(CredentialStore, ReplaceEncryptsAnewAndOverwritesTheAddress) {
  const auto c = store().create("n", "v", "old", "", "https://old.test").value();
  exec("UPDATE config_CREDENTIALS SET UPDATED_AT = '2000-01-01 00:00:00'");
  const std::string old_token = column("SECRET_VALUE", c.id).value();

  ASSERT_TRUE(store().replace(c.id, "new", std::nullopt).has_value());
  EXPECT_NE(column("SECRET_VALUE", c.id).value(), old_token);
  EXPECT_EQ(store().secret(c.id).value(), (Secret{"new", std::nullopt}));
  EXPECT_NE(store().by_id(c.id).value()->updated_at, "2000-01-01T00:00:00");

  ASSERT_TRUE(store().replace(c.id, "newer", "https://new.test").has_value());
  EXPECT_EQ(store().secret(c.id).value(), (Secret{"newer", "https://new.test"}));
}

TEST_F(CredentialStore, RemoveSaysWhetherARowWent) {
  const auto c = store().create("n", "v", "s", "").value();
  EXPECT_EQ(store().remove(c.id).value(), true);
  EXPECT_EQ(store().by_id(c.id).value(), std::nullopt);
  EXPECT_EQ(store().remove(c.id).value(), false);
}

TEST_F(CredentialStore, ASecretUnderAnotherKeyAnswersTheCredentialError) {
  const auto c = store().create("n", "v", "s", "").value();
  const auto other = fernet::Fernet::from_key(fernet::Fernet::generate_key()).value();
  log::Capture capture;
  auto answer = Store(*db_, other).secret(c.id);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, CredentialErrorCode::undecryptable);
  const ApiError answered = ApiError::from(answer.error());
  EXPECT_EQ(answered.status, 500);
  EXPECT_EQ(answered.body(), R"({"detail":"A stored credential could not be read."})");
  const auto logged = capture.named("credential_crypto_error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::error);
  EXPECT_EQ(logged[0].field("error"), "invalid token");
}

TEST_F(CredentialStore, DatabaseFailuresAreAnswered) {
  exec("DROP TABLE config_CREDENTIALS");
  EXPECT_FALSE(store().create("n", "v", "s", "").has_value());
  EXPECT_FALSE(store().by_id("x").has_value());
  EXPECT_FALSE(store().by_name("x").has_value());
  EXPECT_FALSE(store().replace("x", "s", std::nullopt).has_value());
  EXPECT_FALSE(store().remove("x").has_value());
  log::Capture capture;
  auto answer = store().secret("x");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, CredentialErrorCode::storage);
  const ApiError answered = ApiError::from(answer.error());
  EXPECT_EQ(answered.status, 500);
  EXPECT_EQ(answered.detail, ApiError::kDbText);
  EXPECT_EQ(capture.named("db_error").size(), 1u);
}

// What is kept stands for the stored rows only until something changes them, whoever changes them: this
// connection's store, another connection to the file (as another process would), or a bare statement.
TEST_F(CredentialStore, KeptReadsAgainAfterEveryChange) {
  Kept kept;
  const auto c = store().create("AI provider: Anthropic", "anthropic", "one", "", "https://one.test").value();
  auto other = db::Db::open(dir_ / "quorvia.db").value();
  Store elsewhere(*other, fernet_);
  struct Change {
    std::string_view what;
    std::function<void()> change;
    std::optional<Secret> secret;  // afterwards; none once the row is gone
  };
  const Change kChanges[] = {
      {"replaced here", [&] { ASSERT_TRUE(store().replace(c.id, "two", std::nullopt).has_value()); },
       Secret{"two", std::nullopt}},
      {"replaced by another connection",
       [&] { ASSERT_TRUE(elsewhere.replace(c.id, "three", "https://three.test").has_value()); },
       Secret{"three", "https://three.test"}},
      {"another table written", [&] { exec("CREATE TABLE unrelated (x)"); }, Secret{"three", "https://three.test"}},
      {"removed by another connection", [&] { ASSERT_TRUE(elsewhere.remove(c.id).value()); }, std::nullopt},
  };
  EXPECT_EQ(kept.secret(*db_, fernet_, c.id).value(), (Secret{"one", "https://one.test"}));
  EXPECT_EQ(kept.by_name(*db_, c.name).value(), c);
  for (const auto& change : kChanges) {
    SCOPED_TRACE(change.what);
    change.change();
    EXPECT_EQ(kept.secret(*db_, fernet_, c.id).value(), change.secret);
    EXPECT_EQ(kept.by_name(*db_, c.name).value().has_value(), change.secret.has_value());
    EXPECT_EQ(kept.secret(*db_, fernet_, c.id).value(), change.secret) << "and again, from what was kept";
  }
}

TEST_F(CredentialStore, KeptKeepsNoFailure) {
  const auto c = store().create("n", "v", "s", "").value();
  const auto other = fernet::Fernet::from_key(fernet::Fernet::generate_key()).value();
  Kept kept;
  log::Capture capture;
  EXPECT_EQ(kept.secret(*db_, other, c.id).error().code, CredentialErrorCode::undecryptable);
  EXPECT_EQ(kept.secret(*db_, other, c.id).error().code, CredentialErrorCode::undecryptable);
  EXPECT_EQ(capture.named("credential_crypto_error").size(), 2u) << "each failed read is logged";
  EXPECT_EQ(kept.secret(*db_, fernet_, c.id).value(), (Secret{"s", std::nullopt}));
}

}  // namespace
}  // namespace quorvia::credentials
