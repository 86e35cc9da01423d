/*
 * Runs the user store against the SQLite database that DbFixture supplies. Users are created,
 * looked up by id or subject, listed, updated and removed, and each comes back as a JSON object
 * with a fixed key order. Some tests write rows with plain SQL instead, to reach stored values
 * that `create` is not used to make here, such as NULL times or text that is not JSON.
 */
#include "backend/core/users.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "backend/common/json.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::users {
namespace {

class UsersTest : public testing::DbFixture {
 protected:
  // Reduces the list to its emails in the order returned, writing a missing one as "null", so one
  // comparison checks both content and order.
  std::vector<std::string> emails() {
    std::vector<std::string> out;
    const auto users = list(*db_).value();
    for (const auto& user : users) out.push_back(user["email"].is_null() ? "null" : user["email"].get<std::string>());
    return out;
  }
};

// Accepts a lowercase UUID with dashes at 8, 13, 18 and 23. Index 14 opens the third group and
// holds the version digit, which is 4 for a random UUID.
bool hyphenated_uuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4';
}

TEST_F(UsersTest, CreateAnswersTheStoredUser) {
  auto created = create(*db_, "sub-1", "ada@example.com", "AGENT_EDITOR");
  ASSERT_TRUE(created) << created.error().text();
  ASSERT_TRUE(created->has_value());
  const Json& user = **created;
  const std::string id = user["user_id"].get<std::string>();
  EXPECT_TRUE(hyphenated_uuid(id)) << id;
  const std::string stamp = user["created_at"].get<std::string>();
  // The form is "2024-05-01T09:30:00": 19 characters with the T at index 10.
  ASSERT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(json::dump(user), R"({"user_id":")" + id +
                                  R"(","email":"ada@example.com","user_role":"AGENT_EDITOR","auth_provider":{},)"
                                  R"("additional_attributes":{},"created_at":")" +
                                  stamp + R"(","updated_at":")" + stamp + R"("})");

  EXPECT_EQ(by_id(*db_, id).value(), user);
  EXPECT_EQ(by_subject(*db_, "sub-1").value(), user);
  EXPECT_EQ(by_id(*db_, "nobody").value(), std::nullopt);
  EXPECT_EQ(by_subject(*db_, "sub-2").value(), std::nullopt);

  // The subject must be unique, so a second create fails even with another email and role. SQLite
  // may answer with an extended code such as 2067; the low byte, 19, is the primary constraint
  // code.
  auto again = create(*db_, "sub-1", std::nullopt, "AGENT_READER");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code & 0xff, SQLITE_CONSTRAINT);
}

TEST_F(UsersTest, ListPutsUsersWithoutEmailFirstThenByteOrder) {
  for (auto [subject, email] : {std::pair{"s1", "b@x"}, {"s2", "B@x"}, {"s3", ""}, {"s4", "a@x"}}) {
    ASSERT_TRUE(create(*db_, subject, *email ? std::optional<std::string>(email) : std::nullopt, "AGENT_READER"));
  }
  // Byte order puts 'B' (0x42) before 'a' (0x61); an order that ignored case would start with
  // "a@x".
  EXPECT_EQ(emails(), (std::vector<std::string>{"null", "B@x", "a@x", "b@x"}));
}

TEST_F(UsersTest, UpdateAndRemoveCountRows) {
  const std::string id = create(*db_, "sub-1", "ada@example.com", "AGENT_EDITOR").value().value()["user_id"];
  // Stored times have whole seconds, so an update in the same second as the create would look
  // unchanged. Setting the time far back makes the later check meaningful.
  exec("UPDATE config_USERS SET UPDATED_AT = '2000-01-01 00:00:00'");

  // An unknown id is not an error: the count is 0 and the existing row stays as it was.
  EXPECT_EQ(update(*db_, "nobody", "x@example.com", "AGENT_ADMIN").value(), 0);
  EXPECT_EQ(emails(), std::vector<std::string>{"ada@example.com"});

  // Passing no email clears the stored one; it does not mean "leave as it is".
  EXPECT_EQ(update(*db_, id, std::nullopt, "AGENT_ADMIN").value(), 1);
  const Json user = by_id(*db_, id).value().value();
  EXPECT_TRUE(user["email"].is_null());
  EXPECT_EQ(user["user_role"], "AGENT_ADMIN");
  EXPECT_NE(user["updated_at"], "2000-01-01T00:00:00");

  EXPECT_EQ(remove(*db_, id).value(), 1);
  EXPECT_EQ(remove(*db_, id).value(), 0);
  EXPECT_TRUE(list(*db_).value().empty());
}

TEST_F(UsersTest, ReadsStoredJsonColumnsAsObjects) {
  exec(R"sql(INSERT INTO config_USERS (USER_ID, PROVIDER_SUBJECT, USER_ROLE, AUTH_PROVIDER, ADDITIONAL_ATTRIBUTES,
                                       CREATED_AT, UPDATED_AT)
             VALUES ('u1', 's1', 'AGENT_READER', 'google', '{"team":"x"}', NULL, '2024-05-01 09:30:00'))sql");
  EXPECT_EQ(json::dump(by_id(*db_, "u1").value().value()),
            R"({"user_id":"u1","email":null,"user_role":"AGENT_READER","auth_provider":{},)"
            R"("additional_attributes":{"team":"x"},"created_at":null,"updated_at":"2024-05-01T09:30:00"})");

  struct Case {
    std::optional<std::string> text;
    std::string_view want;
  };
  // Text that isn't JSON and valid JSON of another kind, such as an array, both become an empty
  // object. A real object keeps its key order, b before a.
  const Case kCases[] = {{std::nullopt, "{}"},
                         {"google", "{}"},
                         {"[1]", "{}"},
                         {R"("x")", "{}"},
                         {R"({"b":1,"a":2})", R"({"b":1,"a":2})"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.value_or("NULL"));
    EXPECT_EQ(json::dump(object(c.text)), c.want);
  }
}

TEST_F(UsersTest, RowWithoutIdOrRoleIsAnError) {
  auto read = db_->with([](db::Conn& conn) -> db::Result<Json> {
    // The literal select gives one row of seven columns, the id 'u1' and six NULLs, without
    // touching the table. It must be stepped once before `row` can read it.
    auto stmt = conn.prepare("SELECT 'u1', NULL, NULL, NULL, NULL, NULL, NULL");
    if (!stmt) return std::unexpected(stmt.error());
    (void)stmt->step();
    return row(*stmt);
  });
  EXPECT_FALSE(read);
}

}  // namespace
}  // namespace quorvia::users
