#include "backend/common/json.hpp"

#include <gtest/gtest.h>

namespace quorvia {
namespace {

TEST(Json, RemoveMovesLastMemberIntoPlace) {
  struct Case {
    std::string_view in, key, want;
    bool removed;
  };
  const Case kCases[] = {
      {R"({"a":1,"b":2,"c":3,"d":4})", "b", R"({"a":1,"d":4,"c":3})", true},
      {R"({"a":1,"b":2,"c":3})", "c", R"({"a":1,"b":2})", true},
      {R"({"a":1})", "a", R"({})", true},
      {R"({"a":1,"b":2})", "x", R"({"a":1,"b":2})", false},
      {R"([1,2])", "a", R"([1,2])", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto value = *json::parse(c.in);
    EXPECT_EQ(json::remove(value, c.key), c.removed);
    EXPECT_EQ(json::dump(value), c.want);
  }
}

TEST(Json, KeepsOrderIntegersAndFloatsApart) {
  auto value = *json::parse(R"({"z":1,"a":1.0,"m":-0.0,"big":18446744073709551615,"s":"é\u0001"})");
  value["a"] = 2.5;  // replaced in place
  value["new"] = 7;  // appended
  EXPECT_EQ(json::dump(value),
            "{\"z\":1,\"a\":2.5,\"m\":-0.0,\"big\":18446744073709551615,\"s\":\"é\\u0001\",\"new\":7}");
  EXPECT_TRUE(value["z"].is_number_integer());
  EXPECT_TRUE((*json::parse("1.0")).is_number_float());
  EXPECT_FALSE(json::parse("{nope").has_value());
}

TEST(Json, DumpReplacesInvalidUtf8) {
  Json value = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(json::dump(value),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(Json, EmptyValues) {
  for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(json::is_empty(*json::parse(text)));
  }
  for (const char* text : {"true", "1", "-1", "0.5", "\" \"", "[0]", "{\"a\":null}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(json::truthy(*json::parse(text)));
  }
}

}  // namespace
}  // namespace quorvia
