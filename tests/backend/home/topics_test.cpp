#include "backend/home/topics.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "backend/agents/agents.hpp"
#include "backend/common/json.hpp"
#include "backend/store/outbox.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::topics {
namespace {

Json parse(std::string_view text) { return json::parse(text).value(); }

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CheckName, TrimsAndRefusesInOrder) {
  struct Case {
    std::string in;
    std::string want;  // the trimmed name, or the refusal
  };
  const Case kCases[] = {
      {" Ideas ", "Ideas"},
      {"\u3000Plans\u00a0\t", "Plans"},
      {" \t\u2003 ", std::string(kNoNameText)},
      {"", std::string(kNoNameText)},
      {"a\nb", std::string(kOneLineText)},
      {"a\rb", std::string(kOneLineText)},
      {repeat("x", 90) + "\n" + "y", std::string(kOneLineText)},  // the line break wins over the length
      {repeat("é", 80), repeat("é", 80)},                         // 160 bytes, 80 characters
      {repeat("é", 81), std::string(kTooLongText)},
      {" " + repeat("a", 80) + " ", repeat("a", 80)},  // counted after trimming
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = check_name(c.in);
    EXPECT_EQ(got ? *got : got.error(), c.want);
  }
}

// The tail `fit` keeps, as the index of its first message.
std::size_t kept_from(const Json& messages, std::size_t limit) {
  const auto& all = messages.get_ref<const Json::array_t&>();
  return all.size() - fit(all, limit).size();
}

TEST(Fit, CutsOnlyInFrontOfAUserMessage) {
  const Json four =
      parse(R"([{"role":"user","content":"aaaaaaaaaa"},{"role":"assistant","content":"bbbbbbbbbbbbbbbbbbbb"},
                              {"role":"user","content":"c"},{"role":"assistant","content":"d"}])");
  const std::size_t whole = json::dump(four).size();
  const std::size_t last_two = json::dump(Json(Json::array_t(four.begin() + 2, four.end()))).size();
  struct Case {
    std::string_view name;
    Json messages;
    std::size_t limit;
    std::size_t want_start;
  };
  const Case kCases[] = {
      {"within the limit", four, whole, 0},
      {"one byte over cuts to the next user message", four, whole - 1, 2},
      {"the tail exactly at the limit stays", four, last_two, 2},
      {"no later user message: the tail stays over the limit", four, last_two - 1, 2},
      {"only the first message is a user's", parse(R"([{"role":"user"},{"role":"assistant","x":"long"}])"), 3, 0},
      {"role must be exactly the string user",
       parse(R"([{"role":"user"},{"role":"User"},{"role":["user"]},"user",{"role":"user"}])"), 20, 4},
      {"an empty list", Json::array(), 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kept_from(c.messages, c.limit), c.want_start);
  }
}

// The plain reading of the rule: write the whole remaining tail again after every cut.
std::size_t rewrite_each_cut(const Json& messages, std::size_t limit) {
  std::size_t start = 0;
  for (;;) {
    if (json::dump(Json(Json::array_t(messages.begin() + static_cast<std::ptrdiff_t>(start), messages.end()))).size() <=
        limit) {
      return start;
    }
    std::size_t next = start + 1;
    while (next < messages.size() && !(messages[next].is_object() && messages[next].value("role", Json()) == "user")) {
      ++next;
    }
    if (next >= messages.size()) return start;
    start = next;
  }
}

TEST(Fit, AgreesWithRewritingTheTailAfterEveryCut) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    Json messages = Json::array();
    const int n = static_cast<int>(random() % 12);
    for (int i = 0; i < n; ++i) {
      Json m = Json::object();
      m["role"] = random() % 3 == 0 ? "user" : "assistant";
      std::string content;
      for (long k = random() % 40; k > 0; --k) content += "é";
      m["content"] = std::move(content);
      messages.push_back(std::move(m));
    }
    const std::size_t limit = random() % (json::dump(messages).size() + 10);
    SCOPED_TRACE(json::dump(messages) + " within " + std::to_string(limit));
    ASSERT_EQ(kept_from(messages, limit), rewrite_each_cut(messages, limit));
  }
}

TEST(Fit, MeasuresWhatSaveStores) {
  // Multi-byte characters count as their UTF-8 bytes and control characters as their escapes.
  const Json messages = parse(R"([{"role":"user","content":"é\n"},{"role":"user","content":"\u0001"}])");
  const std::size_t bytes = json::dump(messages).size();
  EXPECT_EQ(bytes, std::string(R"([{"role":"user","content":"é\n"},{"role":"user","content":"\u0001"}])").size());
  EXPECT_EQ(kept_from(messages, bytes), 0U);
  EXPECT_EQ(kept_from(messages, bytes - 1), 1U);
}

class TopicStore : public testing::DbFixture {
 protected:
  Json make(std::string_view name) {
    auto made = create(*db_, name);
    EXPECT_TRUE(made) << (made ? "" : made.error().detail);
    return made ? *made : Json();
  }
  long long count(std::string_view sql) {
    return db_->with([&](db::Conn& conn) { return conn.scalar_int(sql).value().value_or(-1); });
  }
  bool exists(std::string_view key) { return topics::exists(*db_, key, agents::valid_name).value(); }
};

TEST_F(TopicStore, NamesAreTrimmedAndUniqueIgnoringAsciiCase) {
  const Json ideas = make(" Ideas ");
  EXPECT_EQ(ideas["name"], "Ideas");
  EXPECT_EQ(ideas["position"], 0);
  EXPECT_EQ(ideas["id"].get<std::string>().size(), 32U);
  EXPECT_TRUE(ideas["created_at"].get<std::string>().find('T') == 10);
  EXPECT_EQ(waiting(), (std::vector<std::pair<std::string, std::string>>{{"topics", ideas["id"]}}));

  auto taken = create(*db_, " IDEAS\t");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, TopicErrorCode::taken);
  EXPECT_EQ(taken.error().detail, "IDEAS");
  // SQLite folds only ASCII letters: these two differ.
  EXPECT_EQ(make("été")["position"], 1);
  EXPECT_EQ(make("ÉTÉ")["position"], 2);

  auto blank = create(*db_, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code, TopicErrorCode::invalid);
  EXPECT_EQ(blank.error().detail, kNoNameText);
  EXPECT_EQ(count("SELECT COUNT(*) FROM config_TOPICS"), 3);
}

TEST_F(TopicStore, ListOrderAndAFreedLastPositionIsReused) {
  const Json a = make("A");
  const Json b = make("B");
  ASSERT_TRUE(remove(*db_, b["id"].get<std::string>()).value());
  const Json c = make("C");
  EXPECT_EQ(c["position"], 1);
  // Equal positions (as a pull may leave them) fall back to creation time, then id.
  ASSERT_TRUE(db_->with([](db::Conn& conn) {
    return conn.exec(
        "INSERT INTO config_TOPICS VALUES ('zz', 'Z', 0, '2000-01-01 00:00:00'), ('yy', 'Y', 0, '2000-01-01 "
        "00:00:00')");
  }));
  std::vector<std::string> names;
  const Json all = list(*db_).value();
  for (const auto& topic : all) names.push_back(topic["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Y", "Z", "A", "C"}));
  EXPECT_EQ(json::dump(get(*db_, "yy").value().value()),
            R"({"id":"yy","name":"Y","position":0,"created_at":"2000-01-01T00:00:00"})");
  EXPECT_FALSE(get(*db_, "nope").value().has_value());
}

TEST_F(TopicStore, DeletingATopicTakesItsConversationAndNothingElse) {
  const std::string id = make("Plans")["id"];
  for (const auto& key : {id, std::string("chat"), std::string("dm:ada")}) {
    ASSERT_TRUE(save(*db_, key, parse(R"([{"role":"user","content":"hi"}])")));
  }
  exec("DELETE FROM config_CLOUD_OUTBOX");

  EXPECT_TRUE(remove(*db_, id).value());
  EXPECT_EQ(waiting(), (std::vector<std::pair<std::string, std::string>>{{"conversations", id}, {"topics", id}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_data_CONVERSATIONS"), 2);
  EXPECT_FALSE(exists(id));

  // Ids that name no topic remove nothing and mark nothing.
  exec("DELETE FROM config_CLOUD_OUTBOX");
  for (const auto* key : {id.c_str(), "chat", "dm:ada"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(remove(*db_, key).value());
  }
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_data_CONVERSATIONS"), 2);
}

TEST_F(TopicStore, KnownConversationKeys) {
  const std::string id = make("Plans")["id"];
  struct Case {
    std::string key;
    bool want;
  };
  const Case kCases[] = {
      {"chat", true},
      {"dm:quorvia", true},
      {"dm:a-b_9", true},
      {id, true},
      {"Chat", false},
      {"dm:", false},
      {"dm:Quorvia", false},
      {"dm:9a", false},
      {"0123456789abcdef0123456789abcdef", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(exists(c.key), c.want);
  }
}

TEST_F(TopicStore, SaveReplacesAndAnEmptySaveRemoves) {
  EXPECT_EQ(json::dump(conversation(*db_, "chat").value()), R"({"messages":[],"updated_at":null})");

  EXPECT_EQ(json::dump(save(*db_, "chat", parse(R"([{"z":1,"role":"user","a":"é"}])")).value()),
            R"({"kept":1,"dropped":0})");
  const Json read = conversation(*db_, "chat").value();
  EXPECT_EQ(json::dump(read["messages"]), R"([{"z":1,"role":"user","a":"é"}])");
  EXPECT_EQ(read["updated_at"].get<std::string>().size(), 19U);
  EXPECT_EQ(waiting(), (std::vector<std::pair<std::string, std::string>>{{"conversations", "chat"}}));

  exec("DELETE FROM config_CLOUD_OUTBOX");
  EXPECT_EQ(json::dump(save(*db_, "chat", Json::array()).value()), R"({"kept":0,"dropped":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_data_CONVERSATIONS"), 0);
  EXPECT_EQ(waiting(), (std::vector<std::pair<std::string, std::string>>{{"conversations", "chat"}}));

  // Stored text that is not a list reads as an empty conversation.
  ASSERT_TRUE(db_->with([](db::Conn& conn) {
    return conn.exec("INSERT INTO user_data_CONVERSATIONS VALUES ('chat', '{\"a\":1}', NULL), ('x', 'nope', NULL)");
  }));
  EXPECT_EQ(json::dump(conversation(*db_, "chat").value()), R"({"messages":[],"updated_at":null})");
  EXPECT_EQ(json::dump(conversation(*db_, "x").value()), R"({"messages":[],"updated_at":null})");
}

// A saved conversation reads back whole even when it holds more values than a reader of outside text takes.
TEST_F(TopicStore, AConversationOfMoreValuesThanAnOutsideReadTakesReadsBack) {
  std::string messages = R"([{"role":"user","content":"n","n":[)";
  for (std::size_t i = 0; i < json::kMaxValues; ++i) messages += i ? ",0" : "0";
  messages += "]}]";
  ASSERT_TRUE(db_->with([&](db::Conn& conn) {
    return conn.run("INSERT INTO user_data_CONVERSATIONS VALUES ('chat', ?, NULL)", messages);
  }));
  const Json read = conversation(*db_, "chat").value();
  ASSERT_EQ(read["messages"].size(), 1U);
  EXPECT_EQ(read["messages"][0]["n"].size(), json::kMaxValues);
}

TEST_F(TopicStore, ConversationTextIsTheStoredListSentAsItIs) {
  EXPECT_EQ(conversation_text(*db_, "chat").value(), R"({"messages":[],"updated_at":null})");
  ASSERT_TRUE(save(*db_, "chat", parse(R"([{"z":1,"role":"user","a":"é\n\"q\""},{"role":"tool","n":[1.5,-2,null]}])")));
  const std::string text = conversation_text(*db_, "chat").value();
  EXPECT_EQ(text, json::dump(conversation(*db_, "chat").value()));
  EXPECT_TRUE(text.starts_with(R"({"messages":[{"z":1,"role":"user","a":"é\n\"q\""},)")) << text;

  // Stored text that `conversation` reads as no list is answered as an empty list here too.
  struct Case {
    std::string stored;
    std::string want;  // the answer's messages
  };
  const Case kCases[] = {
      {" [ {\"role\" : \"user\"} ]", R"( [ {"role" : "user"} ])"},
      {"{\"a\":1}", "[]"},
      {"nope", "[]"},
      {"[1,", "[]"},
      {"[1] [2]", "[]"},
      {"", "[]"},
      {"[\"\xff\"]", "[]"},
      {repeat("[", 255) + repeat("]", 255), repeat("[", 255) + repeat("]", 255)},
      {repeat("[", 257) + repeat("]", 257), "[]"},
      {"\xEF\xBB\xBF[1]", "[1]"},
      {"[1e400]", "[]"},
      {"[123456789012345678901234567890,1e-400]", "[123456789012345678901234567890,1e-400]"},
      {R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
      {R"(["\ud83d"])", "[]"},
      {R"(["\ude00"])", "[]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored.substr(0, 20));
    ASSERT_TRUE(db_->with([&](db::Conn& conn) {
      return conn.run("INSERT OR REPLACE INTO user_data_CONVERSATIONS VALUES ('x', ?, NULL)", c.stored);
    }));
    const std::string got = conversation_text(*db_, "x").value();
    EXPECT_EQ(got, R"({"messages":)" + c.want + R"(,"updated_at":null})");
    EXPECT_EQ(parse(got), conversation(*db_, "x").value());
  }
}

TEST_F(TopicStore, ConversationTailCutsTheStoredListAtItsOwnElements) {
  EXPECT_EQ(conversation_tail(*db_, "chat", 5).value(), R"({"messages":[],"updated_at":null,"total":0})");
  struct Case {
    std::string stored;
    std::size_t count;
    std::string want;  // the answer's messages
    int total;
  };
  const Case kCases[] = {
      {"[1,2,3]", 2, "[2,3]", 3},
      {"[1,2,3]", 3, "[1,2,3]", 3},
      {"[1,2,3]", 9, "[1,2,3]", 3},
      {"[1,2,3]", 0, "[3]", 3},  // taken as 1
      {"[]", 1, "[]", 0},
      // Commas and brackets inside strings and nested values are not the list's.
      {R"([[1,[2,3]],{"a":[4,5],"b":"],["},"x,]",[]])", 3, R"([{"a":[4,5],"b":"],["},"x,]",[]])", 4},
      {R"([{"s":"\"],"}, {"t":1}])", 1, R"([{"t":1}])", 2},
      {" [ 1 ,\n 2 ] ", 1, "[2 ] ", 2},
      {"\xEF\xBB\xBF[1,2]", 1, "[2]", 2},
      // Text the reader refuses is an empty list, as for the whole conversation.
      {"[1,2", 1, "[]", 0},
      {"[1,2]]", 1, "[]", 0},
      {R"({"a":[1,2]})", 1, "[]", 0},
      {"nope", 1, "[]", 0},
      {"[\"\xff\",2]", 1, "[]", 0},
      {repeat("[", 257) + repeat("]", 257), 1, "[]", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored.substr(0, 30) + " " + std::to_string(c.count));
    ASSERT_TRUE(db_->with([&](db::Conn& conn) {
      return conn.run("INSERT OR REPLACE INTO user_data_CONVERSATIONS VALUES ('x', ?, NULL)", c.stored);
    }));
    // The first read works out what it needs from the whole text; the second reads what the first kept.
    for (const char* read : {"first", "kept"}) {
      EXPECT_EQ(conversation_tail(*db_, "x", c.count).value(),
                R"({"messages":)" + c.want + R"(,"updated_at":null,"total":)" + std::to_string(c.total) + "}")
          << read;
    }
  }

  // However many are asked for, at most `kMaxTailMessages` come back.
  std::string many = "[0";
  for (int i = 1; i < 1500; ++i) many += "," + std::to_string(i);
  many += "]";
  ASSERT_TRUE(db_->with([&](db::Conn& conn) {
    return conn.run("INSERT OR REPLACE INTO user_data_CONVERSATIONS VALUES ('x', ?, '2026-01-02 03:04:05')", many);
  }));
  const Json got = parse(conversation_tail(*db_, "x", 5000).value());
  ASSERT_EQ(got["messages"].size(), kMaxTailMessages);
  EXPECT_EQ(got["messages"][0], 500);
  EXPECT_EQ(got["total"], 1500);
  EXPECT_EQ(got["updated_at"], "2026-01-02T03:04:05");
}

// A Hub conversation as the page saves it: messages of several parts (tool calls, content lists) whose text
// holds the list's own punctuation.
Json hub_messages(int count) {
  Json messages = Json::array();
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 3) {
      case 0:
        messages.push_back({{"role", "user"}, {"content", "week " + n + " \"],[\" {x}"}, {"id", "m" + n}});
        break;
      case 1:
        messages.push_back({{"role", "assistant"},
                            {"content", Json::array({{{"type", "text"}, {"text", "a,b]"}}, {{"type", "image"}}})},
                            {"tool_calls", Json::array({{{"id", "c" + n}, {"arguments", {{"tab", i}}}}})}});
        break;
      default:
        messages.push_back({{"role", "tool"}, {"tool_call_id", "c" + n}, {"content", "[{\"qty\":" + n + "}]"}});
    }
  }
  return messages;
}

// Tails of saved conversations are the saved list's last elements, byte for byte: saving keeps what the
// reads need, so no read goes through the whole text.
TEST_F(TopicStore, ConversationTailOfASavedConversationIsItsLastMessages) {
  struct Case {
    int stored;
    std::size_t asked;
  };
  const Case kCases[] = {{5, 200}, {200, 200}, {201, 200}, {1500, 200}, {1500, 1000}, {1500, 5000}, {3, 2}, {1, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.stored) + " " + std::to_string(c.asked));
    const Json messages = hub_messages(c.stored);
    ASSERT_TRUE(save(*db_, "chat", messages).has_value());
    const auto& all = messages.get_ref<const Json::array_t&>();
    const std::size_t kept = std::min({c.asked, all.size(), kMaxTailMessages});
    const Json tail(Json::array_t(all.end() - static_cast<std::ptrdiff_t>(kept), all.end()));
    const std::string got = conversation_tail(*db_, "chat", c.asked).value();
    const Json updated = parse(got)["updated_at"];
    ASSERT_TRUE(updated.is_string());
    EXPECT_EQ(got, R"({"messages":)" + json::dump(tail) + R"(,"updated_at":")" + updated.get<std::string>() +
                       R"(","total":)" + std::to_string(c.stored) + "}");
  }
  ASSERT_TRUE(save(*db_, "chat", Json::array()).has_value());
  EXPECT_EQ(conversation_tail(*db_, "chat", 5).value(), R"({"messages":[],"updated_at":null,"total":0})");
}

// Whatever writes the row (a cloud pull, an older version of the program), the next tail read answers its
// new text, not what was kept of the old one; and kept facts that do not fit the text are not trusted.
TEST_F(TopicStore, ConversationTailFollowsEveryWriteOfTheRow) {
  auto sql = [&](const std::string& statement) {
    ASSERT_TRUE(db_->with([&](db::Conn& conn) { return conn.exec(statement); }));
  };
  auto tail = [&](const std::string& key) { return parse(conversation_tail(*db_, key, 2).value()); };
  // Twice: the first read after a write works out what it needs, the second takes what the first kept.
  auto expect = [&](const std::string& key, std::string_view messages, int total, const Json& updated = nullptr) {
    for (int read = 0; read < 2; ++read) {
      const Json got = tail(key);
      EXPECT_EQ(json::dump(got["messages"]), messages) << key << " read " << read;
      EXPECT_EQ(got["total"], total) << key << " read " << read;
      if (!updated.is_null()) {
        EXPECT_EQ(got["updated_at"], updated) << key << " read " << read;
      }
    }
  };
  ASSERT_TRUE(save(*db_, "a", Json::array({1, 2, 3})).has_value());
  expect("a", "[2,3]", 3);
  sql("UPDATE user_data_CONVERSATIONS SET MESSAGES = '[40,50,60,70]', UPDATED_AT = '2026-03-04 05:06:07' "
      "WHERE CONVERSATION_KEY = 'a'");
  expect("a", "[60,70]", 4, "2026-03-04T05:06:07");
  sql("INSERT OR REPLACE INTO user_data_CONVERSATIONS VALUES ('a', '[8]', '2026-03-04 05:06:08')");
  expect("a", "[8]", 1, "2026-03-04T05:06:08");
  sql("UPDATE user_data_CONVERSATIONS SET CONVERSATION_KEY = 'b' WHERE CONVERSATION_KEY = 'a'");
  expect("a", "[]", 0);
  expect("b", "[8]", 1);
  sql("DELETE FROM user_data_CONVERSATIONS; INSERT INTO user_data_CONVERSATIONS VALUES ('b', '[true,false]', NULL)");
  expect("b", "[true,false]", 2);
  sql("UPDATE user_data_CONVERSATIONS SET MESSAGES = 'not a list' WHERE CONVERSATION_KEY = 'b'");
  expect("b", "[]", 0);
  sql("UPDATE user_data_CONVERSATIONS SET MESSAGES = X'5B312C322C335D' WHERE CONVERSATION_KEY = 'b'");  // [1,2,3]
  expect("b", "[2,3]", 3);

  // Kept facts that were damaged: the text is read whole again, and the right facts are kept.
  ASSERT_TRUE(save(*db_, "c", Json::array({1, 22, 333})).has_value());
  for (const char* damage : {"TOTAL = 9", "TOTAL = -2", "STARTS = 'x'", "STARTS = ''", "STARTS = '0,3,1,6'",
                             "STARTS = '0,4,1'", "STARTS = '0,3,99'", "STARTS = '0,1,2,3,4'", "STARTS = NULL"}) {
    SCOPED_TRACE(damage);
    sql(std::string("UPDATE user_data_CONVERSATION_TAILS SET ") + damage + " WHERE CONVERSATION_KEY = 'c'");
    expect("c", "[22,333]", 3);
  }
  // A conversation stored before anything was kept beside it.
  sql("UPDATE user_data_CONVERSATIONS SET UPDATED_AT = '2026-05-06 07:08:09'");
  sql("DELETE FROM user_data_CONVERSATION_TAILS");
  expect("c", "[22,333]", 3, "2026-05-06T07:08:09");
}

// The check that lets the stored text go out as it is must accept exactly what the reader accepts: any
// text it lets through that the reader refuses would reach the page as broken JSON.
TEST_F(TopicStore, ConversationTextAgreesWithTheReaderOnDamagedText) {
  const std::string sample =
      R"( [{"role":"user","n":[-0.5e+2,0,12,true,false,null],"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 é"},{},[[]],{"k":{}}] )";
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < sample.size(); ++i) {
    texts.push_back(sample.substr(0, i) + sample.substr(i + 1));
    for (const char c :
         {'"', '\\', '[', ']', '{', '}', ',', ':', '0', '1', 'e', '-', '+', '.', 'u', 'd', 'x', ' ', '\x01', '\xff'}) {
      std::string changed = sample;
      changed[i] = c;
      texts.push_back(changed);
    }
  }
  for (const auto& text : texts) {
    ASSERT_TRUE(db_->with([&](db::Conn& conn) {
      return conn.run("INSERT OR REPLACE INTO user_data_CONVERSATIONS VALUES ('x', ?, NULL)", text);
    }));
    const Json whole = conversation(*db_, "x").value();
    const auto got = json::parse(conversation_text(*db_, "x").value());
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, whole) << text;
    // Each tail is the end of what the reader reads, cut between its elements.
    const Json& messages = whole["messages"];
    for (std::size_t count = 1; count <= messages.size() + 1; ++count) {
      const auto tail = json::parse(conversation_tail(*db_, "x", count).value());
      ASSERT_TRUE(tail.has_value()) << text << " " << count;
      const std::size_t kept = std::min(count, messages.size());
      EXPECT_EQ((*tail)["messages"],
                Json(Json::array_t(messages.end() - static_cast<std::ptrdiff_t>(kept), messages.end())))
          << text << " " << count;
      EXPECT_EQ((*tail)["total"], messages.size()) << text;
    }
  }
}

}  // namespace
}  // namespace quorvia::topics
