/*
 * Exercises the JSON helpers by passing text through `parse`, `read` or `read_keeping` and
 * comparing the result, usually dumped back to compact text, with what is expected. `parse` is
 * checked for a value or none, while `read` also reports an error code and a detail text, so the
 * tests of limits and broken input go through it. `nested` and `zeros` build inputs that sit
 * exactly on a limit or one past it. The later tests cover containers held as text, and text
 * spliced into a dump. The tests share no state and can run in any order.
 */
#include "backend/common/json.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "backend/common/json_splice.hpp"

namespace quorvia {
namespace {

// Removal fills the gap with the last member instead of shifting the rest, so taking "b" out of a,
// b, c, d leaves a, d, c. Callers cannot rely on member order afterwards. A missing key or a value
// that is not an object returns false and changes nothing.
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
  // 18446744073709551615 is the largest unsigned 64-bit integer and would lose digits if it were
  // held as a double; -0.0 has to keep its sign, and the control character has to come back as an
  // escape.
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
  // The literal is in two pieces because a `b` straight after `\xff` would be taken as another hex
  // digit of the same escape.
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
  // Only the outermost value decides: a string of one space, an array holding 0 and an object
  // holding null all count as truthy, because each has something in it.
  for (const char* text : {"true", "1", "-1", "0.5", "\" \"", "[0]", "{\"a\":null}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(json::truthy(*json::parse(text)));
  }
}

// Nothing is converted: 1 and "true" are not true. A missing key gives false, and so does asking
// an array or a bare `true` for a member, so callers need not check for an object first.
TEST(Json, MemberIsTrueOnlyForTheBooleanTrue) {
  struct Case {
    std::string_view text;
    bool is_true;
  };
  constexpr Case kCases[] = {
      {R"({"a": true})", true},  {R"({"a": false})", false}, {R"({"a": 1})", false}, {R"({"a": "true"})", false},
      {R"({"a": null})", false}, {R"({"b": true})", false},  {R"([true])", false},   {"true", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::is_true(*json::parse(c.text), "a"), c.is_true);
  }
}

// Wraps a single 0 in `levels` copies of `open` and `close`: two levels give `[[0]]`, or
// `{"a":{"a":0}}` with an object opening. `open` may carry further elements, as long as `close`
// still balances it.
std::string nested(std::size_t levels, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  text.reserve(levels * (open.size() + close.size()) + 1);
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += "0";
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(JsonRead, RefusesNestingDeeperThanTheLimit) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case kCases[] = {
      {"256 arrays", nested(256), true},
      {"256 objects", nested(256, R"({"a":)", "}"), true},
      {"257 arrays", nested(257), false},
      {"257 objects", nested(257, R"({"a":)", "}"), false},
      {"50,000 arrays", nested(50'000), false},
      {"1,000,000 unclosed arrays", std::string(1'000'000, '['), false},
      // Copying the first member when the second arrives used to recurse through all of it.
      {"deep first member", R"({"a":)" + nested(50'000) + R"(,"b":1})", false},
      {"deep array element", "[1," + nested(50'000, R"({"x":)", "}") + "]", false},
      {"brackets inside strings do not count", R"({"a":")" + std::string(10'000, '[') + R"("})", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The million unclosed brackets are a syntax error as well, yet too_deep is expected: the
    // depth has to be checked while reading, before the end of the text is reached.
    auto value = json::read(c.text);
    EXPECT_EQ(value.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().code, json::ParseErrorCode::too_deep);
      EXPECT_EQ(value.error().detail, "nested deeper than 256 levels");
      EXPECT_FALSE(json::parse(c.text));
    }
  }
  // A value at the limit must be usable, not merely readable: copying and dumping it also go
  // through all 256 levels, so raising the limit raises what those need too.
  auto deepest = json::parse(nested(256));
  ASSERT_TRUE(deepest);
  Json copy = *deepest;  // fits the stack
  EXPECT_EQ(json::dump(copy), nested(256));
}

// "[0,0,...]" with `count` zeros.
std::string zeros(std::size_t count) {
  // The array itself counts as a value, so `count` zeros make count + 1 values. That is why
  // kMaxValues - 1 zeros just fit the default limit and kMaxValues zeros are one too many.
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
  return text + "]";
}

TEST(JsonRead, RefusesMoreValuesThanTheLimit) {
  // Long enough to be read apart from the surrounding text; such a string must still count as one
  // value, so an array of two of them and a 1 makes four.
  const std::string long_string = "\"" + std::string(70'000, 'x') + "\"";
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    bool ok;
  };
  // Scalars, arrays and objects count one each; keys do not.
  const Case kCases[] = {
      {"array and three numbers", "[1,2,3]", 4, true},
      {"one past", "[1,2,3]", 3, false},
      {"keys do not count", R"({"a":1,"b":[],"c":{}})", 4, true},
      {"nested containers count", "[[[[]]]]", 3, false},
      {"a scalar alone", R"("x")", 1, true},
      {"long strings read apart", "[" + long_string + "," + long_string + ",1]", 4, true},
      {"long strings read apart, one past", "[" + long_string + "," + long_string + ",1]", 3, false},
      {"the default", zeros(json::kMaxValues - 1), json::kMaxValues, true},
      {"past the default", zeros(json::kMaxValues), json::kMaxValues, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The default cases pass no limit at all, so they test the default that `read` applies by
    // itself and not a limit that happens to equal it.
    auto value = c.limit == json::kMaxValues ? json::read(c.text) : json::read(c.text, {}, {.max_values = c.limit});
    EXPECT_EQ(value.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().code, json::ParseErrorCode::too_many);
      EXPECT_EQ(value.error().detail, "more than " + std::to_string(c.limit) + " values");
    }
  }
}

// The replacement works on the raw text before any parsing, so it must tell a real escape from an
// escaped backslash followed by `ud83d`, and must cope with text that is cut off or not JSON. With
// three backslashes the first two form a pair and the third starts the escape.
TEST(Json, LoneSurrogateEscapesBecomeTheReplacementCharacter) {
  struct Case {
    std::string_view text, want;
  };
  constexpr Case kCases[] = {
      {R"(["\ud83d"])", R"(["\ufffd"])"},
      {R"(["\uDC00 x"])", R"(["\ufffd x"])"},
      {R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},              // a pair stays
      {R"(["\ude00\ud83d"])", R"(["\ufffd\ufffd"])"},              // in the wrong order
      {R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},  // the second high one pairs
      {R"(["\ud83d\u00e9"])", R"(["\ufffd\u00e9"])"},
      {R"(["\\ud83d"])", R"(["\\ud83d"])"},  // an escaped backslash, then plain text
      {R"(["\\\ud83d"])", R"(["\\\ufffd"])"},
      {R"(["\ud83"])", R"(["\ud83"])"},  // no escape, and no JSON
      {R"(["\ud83d)", R"(["\ufffd)"},    // at the end of the text
      {"\\", "\\"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::replace_lone_surrogates(std::string(c.text)), c.want);
  }
  auto value = json::read(json::replace_lone_surrogates(R"(["a\ud83db","\ud83d\ude00"])"));
  ASSERT_TRUE(value);
  EXPECT_EQ(json::dump(*value),
            "[\"a\xef\xbf\xbd"
            "b\",\"\xf0\x9f\x98\x80\"]");
}

// Overflowing numbers share the syntax code with malformed text; only the detail tells them apart.
// The detail begins with the JSON library's own message, so a library update that rewords its
// errors shows up here.
TEST(JsonRead, SyntaxErrorsAndOverflowingNumbersAreErrorsNotExceptions) {
  struct Case {
    std::string_view text;
    std::string_view detail_start;
  };
  const Case kCases[] = {
      {R"({"a":1e999})", "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
      {"-1e999", "[json.exception.out_of_range.406] number overflow parsing '-1e999'"},
      {"{nope", "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error"},
      {"[1,2", "[json.exception.parse_error.101]"},
      {"1 2", "[json.exception.parse_error.101]"},
      {"\"\xff\"", "[json.exception.parse_error.101]"},
      {"", "[json.exception.parse_error.101]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto value = json::read(c.text);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().code, json::ParseErrorCode::syntax);
    EXPECT_TRUE(value.error().detail.starts_with(c.detail_start)) << value.error().detail;
  }
  // The edges of the ranges still read: 1e308 is just within a double, and the two integers are
  // the unsigned maximum and the signed minimum of 64 bits.
  EXPECT_EQ(json::dump(*json::parse("[1e308,-0.0,18446744073709551615,-9223372036854775808]")),
            "[1e+308,-0.0,18446744073709551615,-9223372036854775808]");
}

// A key named twice keeps its first place and its last value, found by scan in small objects and by the
// index in large ones; the callback hears of each repeat with the level of its object.
TEST(JsonRead, RepeatedKeysKeepTheFirstPlaceAndTheLastValue) {
  // Forty distinct keys, then k3 and k39 once more: one from among the early members and the one
  // just added last. The object must end with forty members, not forty-two.
  std::string large = "{";
  for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  large += R"("k3":"again","k39":"last"})";
  struct Case {
    std::string text;
    std::string want;
    std::vector<std::pair<std::size_t, std::string>> repeats;
  };
  const Case kCases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})", {{1, "a"}}},
      {R"({"a":{"x":1,"x":[2]},"a":{"y":0}})", R"({"a":{"y":0}})", {{2, "x"}, {1, "a"}}},
      {R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])", {}},
      {large, "", {{1, "k3"}, {1, "k39"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::vector<std::pair<std::size_t, std::string>> repeats;
    // Repeats are reported in the order the text reaches them, with 1 as the outermost level. In
    // the second case the inner "x" is therefore heard before the outer "a", even though the
    // object holding "x" is then replaced.
    auto value = json::read(
        c.text, [&repeats](std::size_t level, std::string_view key) { repeats.emplace_back(level, std::string(key)); });
    ASSERT_TRUE(value) << value.error().detail;
    // An empty `want` marks the large object, whose size, ends and repeated values are checked
    // after the loop.
    if (!c.want.empty()) {
      EXPECT_EQ(json::dump(*value), c.want);
    }
    EXPECT_EQ(repeats, c.repeats);
  }
  auto value = *json::parse(large);
  ASSERT_EQ(value.size(), 40u);
  EXPECT_EQ(value.begin().key(), "k0");
  EXPECT_EQ(value["k3"], "again");
  EXPECT_EQ(std::prev(value.end()).key(), "k39");
  EXPECT_EQ(value["k39"], "last");
}

TEST(JsonRead, ManyKeysReadInLinearTime) {
  // Comparing each key with all before it would take about 255,000² / 2, or 32 billion,
  // comparisons. The array holds 510,001 values against the object's 255,001, since keys do not
  // count, so a larger number here must still leave the array readable.
  constexpr int kKeys = 255'000;
  std::string object = "{";
  std::string array = "[";
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "\"" + std::to_string(i) + "\"";
    object += (i ? "," : "") + key + ":0";
    array += (i ? "," : "") + key + ",0";
  }
  object += "}";
  array += "]";
  // CPU time, which a loaded machine stretches far less than the wall clock. The baseline is the same text
  // as an array: the same strings and numbers to read, but no key to meet another.
  const auto cpu_seconds = [] { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
  const double baseline_start = cpu_seconds();
  // The parsed array is destroyed within this statement, so the baseline includes freeing it,
  // while the object outlives its own measurement.
  ASSERT_TRUE(json::parse(array));
  const double baseline = cpu_seconds() - baseline_start;
  const double start = cpu_seconds();
  auto value = json::parse(object);
  const double took = cpu_seconds() - start;
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(value->begin().key(), "0");
  EXPECT_EQ(std::prev(value->end()).key(), std::to_string(kKeys - 1));
  // Alone it takes less than the baseline; a read that compared each key with those before it took minutes.
  EXPECT_LT(took, 10 * baseline) << took << " s against " << baseline << " s";
}

// Long strings are read apart from the rest of the text; the value, the repeats and the errors are still
// those of the library's own reader.
TEST(JsonRead, LongStringsReadAsTheLibraryReadsThem) {
  const std::string_view kAlphabet = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0123+/=";
  std::string base64;
  // Gives the same text on every run, with no quote, backslash or control character in it, so only
  // what a case adds can end or break the string.
  for (std::size_t i = 0; base64.size() < 200'000; ++i) base64 += kAlphabet[i * 7 % kAlphabet.size()];
  const std::string utf8 = base64.substr(0, 100'000) + "é✓😀" + base64.substr(0, 100'000);
  const std::string quoted = "\"" + base64 + "\"";
  const std::string kCases[] = {
      R"({"id":7,"result":{"type":"image","data":)" + quoted + R"(,"after":"x"}})",
      "[" + quoted + "," + quoted + ",\"short\"," + quoted + "]",
      "[\"" + utf8 + "\"]",
      "[\"" + base64 + "\\n" + base64 + "\"]",        // an escape: read by the library
      "[\"" + base64 + "\\\"" + base64 + "\"]",       // an escaped quote is no end
      "[\"" + base64 + "\\\\\",\"" + base64 + "\"]",  // an escaped backslash is
      "[\"" + base64 + "\t" + base64 + "\"]",         // a control character
      "[\"" + base64 + "\xff" + base64 + "\"]",       // not UTF-8
      "[\"" + base64 + "\xed\xa0\x80" + "\"]",        // a surrogate
      "{" + quoted + ":1,\"b\":2," + quoted + ":3}",  // a long key named twice
      R"({"a":)" + quoted + R"(,"a" 1})",             // an error after a long string
      "[" + quoted + ",tru]",
      "[" + quoted + "," + quoted.substr(0, 100'000),  // left open
      "[" + quoted + "]]",
      "[" + quoted + "] \"" + base64,
      std::string(100'000, ' ') + quoted,
      "\"" + std::string(300'000, '\\') + "\"",  // escapes all along
  };
  for (const auto& text : kCases) {
    SCOPED_TRACE(::testing::Message() << text.size() << " bytes: " << text.substr(0, 20) << " ... "
                                      << text.substr(text.size() - 20));
    std::vector<std::string> repeats;
    // Called outside the `try`, so an exception escaping from `read` fails the test instead of
    // passing for the library's refusal.
    auto got = json::read(text, [&repeats](std::size_t, std::string_view key) { repeats.emplace_back(key); });
    try {
      // The library's parser supplies the expected outcome for each text: if it returns a value,
      // `read` must return an equal one; if it throws, `read` must fail with the very same
      // message.
      const Json want = Json::parse(text);
      ASSERT_TRUE(got) << got.error().detail;
      EXPECT_EQ(*got, want);
    } catch (const Json::exception& e) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().detail, e.what());
    }
    // Only the case with the long key named twice starts this way; the callback must receive that
    // key whole, and once.
    if (text.starts_with("{" + quoted)) {
      EXPECT_EQ(repeats, std::vector<std::string>{base64});
    }
  }
  // Deep nesting around long strings is still refused.
  const std::string deep = nested(300, "[\"" + base64.substr(0, 5000) + "\",", "]");
  // Each of the 300 arrays holds a 5,000-character string before the next array, so the level
  // count has to carry on across the strings to pass 256.
  auto refused = json::read(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, json::ParseErrorCode::too_deep);
}

// Containers at the kept level become their compact text, which reads back as the value itself; the rest
// is built. The whole dumps as `read` of the text would.
TEST(JsonRead, KeepingHoldsContainersAsTheirCompactText) {
  const std::string long_text(70'000, 'x');
  const std::string kCases[] = {
      R"({"key":"k","doc":{ "a" : [1, -2, 1.5, 1E2, 18446744073709551615, true, false, null] },"n":3})",
      R"({"doc":["\u00e9\n\t\"\\\u0001\u2028", {}, [], [[{}]], {"x":{"y":[]}}],"s":"plain"})",
      R"({"doc":{"a":1,"a":2,"b":[3]},"empty":[]})",  // a key named twice inside kept text
      R"({"doc":[")" + long_text + R"(",")" + long_text + R"("],"after":")" + long_text + R"("})",
      R"([{"a":1},[2],3])",
      R"("only a string")",
  };
  for (const auto& text : kCases) {
    SCOPED_TRACE(text.substr(0, 60));
    const Json want = json::read(text).value();
    // The outermost container is level 1, so containers directly inside it are at level 2 and are
    // held as text, while scalars there are built as usual. A lone string has no container to
    // keep.
    auto got = json::read_keeping(text, {.kept_level = 2});
    ASSERT_TRUE(got) << got.error().detail;
    // Kept text may still hold both members of a repeated key, where the built value has only the
    // last, so the text comparisons are skipped for that case. After `unkept` it must equal the
    // built value all the same.
    const bool twice = text.find(R"("a":1,"a":2)") != std::string::npos;
    if (got->is_object() || got->is_array()) {
      auto wanted = want.begin();
      for (const auto& member : *got) {
        SCOPED_TRACE(json::dump(*wanted).substr(0, 40));
        EXPECT_EQ(json::is_kept(member), wanted->is_object() || wanted->is_array());
        // Comparing inside EXPECT_TRUE keeps a failure from printing two very long texts.
        if (!twice && json::is_kept(member)) EXPECT_TRUE(json::kept_text(member) == json::dump(*wanted));
        ++wanted;
      }
    } else {
      EXPECT_FALSE(json::is_kept(*got));
    }
    if (!twice) EXPECT_TRUE(json::dump(*got) == json::dump(want));
    EXPECT_EQ(json::unkept(*got).value(), want);
  }
}

TEST(JsonRead, KeepingBoundsEachValueAtItsLevelAndKeepsTheReadBounds) {
  const auto rows = [](std::size_t first, std::size_t second) {
    return R"({"rows":[{"id":"a","doc":[")" + std::string(first, 'x') + R"("]},{"id":"b","doc":")" +
           std::string(second, 'y') + R"("}]})";
  };
  // The outer object is level 1, the `rows` array 2, each row 3 and a `doc` array 4. The byte
  // bound therefore applies to each row: two rows of some 920 bytes pass together, although their
  // sum exceeds 1000.
  const json::Keeping keeping{.kept_level = 4, .bounded_level = 3, .max_bytes = 1000};
  auto fits = json::read_keeping(rows(900, 900), keeping);
  ASSERT_TRUE(fits) << fits.error().detail;
  EXPECT_TRUE(json::is_kept((*fits)["rows"][0]["doc"]));
  EXPECT_TRUE((*fits)["rows"][1]["doc"].is_string());
  // One oversized row is enough, whether first or second, and whether its `doc` is a kept array or
  // a plain string that is never kept.
  for (const auto& [first, second] : {std::pair{1000, 10}, {10, 1000}, {100'000, 10}}) {
    SCOPED_TRACE(first);
    auto refused = json::read_keeping(rows(first, second), keeping);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, json::ParseErrorCode::too_long);
  }
  auto deep = json::read_keeping(R"({"doc":)" + nested(300, "[", "]") + "}", {.kept_level = 2});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code, json::ParseErrorCode::too_deep);
  // Values inside kept text count although they are not built: the object, the array and five
  // numbers make seven, over the limit of five.
  auto many = json::read_keeping(R"({"doc":[1,2,3,4,5]})", {.kept_level = 2}, {.max_values = 5});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().code, json::ParseErrorCode::too_many);
  auto broken = json::read_keeping(R"({"doc":[1,2)", {.kept_level = 2});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, json::ParseErrorCode::syntax);
}

TEST(Json, DumpSplicedWritesTheGivenTextInPlace) {
  const Json value = json::parse(R"({"a":1,"list":[{"x":"é"},{"x":2}],"b/c":null,"last":[]})").value();
  struct Case {
    std::vector<json::Splice> splices;
    std::string_view want;
  };
  // Each splice pairs a path with text that is written as it stands in place of the value found
  // there, be it a scalar or a whole container. A path that leads nowhere is ignored: an index
  // past the end, an unknown key, or a step below a number.
  const Case kCases[] = {
      {{}, R"({"a":1,"list":[{"x":"é"},{"x":2}],"b/c":null,"last":[]})"},
      {{{"/a", R"("one")"}, {"/last", "[1,2]"}}, R"({"a":"one","list":[{"x":"é"},{"x":2}],"b/c":null,"last":[1,2]})"},
      {{{"/list/1/x", "true"}}, R"({"a":1,"list":[{"x":"é"},{"x":true}],"b/c":null,"last":[]})"},
      {{{"/list/5", "0"}, {"/missing", "0"}, {"/a/deeper", "0"}},
       R"({"a":1,"list":[{"x":"é"},{"x":2}],"b/c":null,"last":[]})"},
      {{{"/list", "{}"}}, R"({"a":1,"list":{},"b/c":null,"last":[]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(json::dump_spliced(value, c.splices), c.want);
  }
}

}  // namespace
}  // namespace quorvia
