/*
 * Pins how a conversation is measured and cut to fit a model's context window. estimate turns JSON
 * into a token count, weight does so for a message list with images at a flat price, and budget
 * says how much room a provider leaves. prepare uses these to drop old images, shorten old tool
 * results and remove the oldest exchanges, in that order. Small helpers build the messages, and
 * the last test runs prepare beside a plain reference version on random conversations.
 */
#include "backend/chat/context.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "backend/common/json.hpp"
#include "backend/common/text.hpp"

namespace quorvia::context {
namespace {

Json parse(std::string_view text) { return *json::parse(text); }

Json user(std::string content) { return Json{{"role", "user"}, {"content", std::move(content)}}; }
Json assistant(std::string content) {
  return Json{{"role", "assistant"}, {"content", std::move(content)}, {"tool_calls", Json::array()}};
}
Json image(std::string data) { return Json{{"media_type", "image/png"}, {"data", std::move(data)}}; }
// A null argument leaves the key out, while an empty array puts the key in. Several tests rest on
// that difference, because an empty images array does not count as an image.
Json tool(std::string id, std::string content, Json images = nullptr, Json shown = nullptr) {
  Json m{{"role", "tool"},
         {"tool_call_id", std::move(id)},
         {"name", "browser_screenshot"},
         {"content", std::move(content)},
         {"is_error", false}};
  if (!images.is_null()) m["images"] = std::move(images);
  if (!shown.is_null()) m["shown_images"] = std::move(shown);
  return m;
}

TEST(Budget, FollowsTheWindowOfEachProvider) {
  struct Case {
    const char* provider;
    std::uint64_t window;
  };
  const Case cases[] = {{"openai", 272000},   {"anthropic", 200000}, {"gemini", 1000000}, {"alibaba", 128000},
                        {"deepseek", 128000}, {"mistral", 128000},   {"sakana", 128000},  {"sakura", 128000},
                        {"local", 8192},      {"nobody", 8192},      {"", 8192}};
  const Json tools = parse(R"([{"name": "t", "description": "d", "input_schema": {}}])");
  const std::uint64_t fixed = estimate(Json("sys")) + estimate(tools);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(context_window(c.provider), c.window);
    // The room kept for the answer is a quarter of the window, capped at 16000: 2048 for the 8192
    // window, but 16000 rather than 32000 for 128000. A tenth of what remains is then held back,
    // and the fraction is cut off.
    const std::uint64_t reserve = std::min<std::uint64_t>(c.window / 4, 16000);
    EXPECT_EQ(budget(c.provider, "sys", tools, 16000),
              static_cast<std::uint64_t>(static_cast<double>(c.window - reserve - fixed) * 0.9));
  }
  EXPECT_EQ(budget("anthropic", "", Json::array(), 16000), static_cast<std::uint64_t>((184000.0 - 2) * 0.9));
  // The prompt alone is estimated at 30002 / 3 + 1 = 10001, more than the 6144 that remain of the
  // local window. The result has to stop at 0, as an unsigned subtraction would wrap to a huge
  // budget.
  EXPECT_EQ(budget("local", std::string(30000, 'x'), Json::array(), 16000), 0u);
}

TEST(Estimate, CountsCharactersOfTheCompactText) {
  // The rule is characters / 3 + 1 in whole numbers, counted on the dumped text: the empty string
  // is two quotes, so 0 + 1, and "abcd" gives 6 / 3 + 1 = 3.
  EXPECT_EQ(estimate(Json("")), 1u);
  EXPECT_EQ(estimate(Json("abcd")), 3u);               // "abcd" is 6 characters
  EXPECT_EQ(estimate(Json("éééé")), 3u);               // characters, not bytes
  EXPECT_EQ(estimate(parse(R"({"a": [1, 2]})")), 4u);  // {"a":[1,2]}
}

TEST(Estimate, CountsExactlyWhatTheWriterWrites) {
  const Json values[] = {Json("plain"),
                         Json("quote \" backslash \\ slash /"),
                         Json("\b\f\n\r\t\x01\x1f\x7f"),
                         Json("é ü 日本 🎉"),
                         Json(std::string("bad \xff\xfe bytes \xe2\x82")),
                         Json(12),
                         Json(-7),
                         Json(1.5),
                         Json(1e300),
                         Json(true),
                         Json(false),
                         Json(nullptr),
                         parse(R"({"k\n": ["é", {"": null}], "x": 0.1})"),
                         Json::array(),
                         Json::object()};
  for (const auto& value : values) {
    SCOPED_TRACE(json::dump(value));
    const auto chars = text::char_count(json::dump(value));
    // Padding the value by 0, 1 and 2 characters shows an error of a single character in the estimate.
    for (std::size_t pad = 0; pad < 3; ++pad) {
      // The array adds five characters of its own: two brackets, a comma and two quotes. "plain"
      // dumps to 7, so the three paddings give 12, 13 and 14, which all estimate to 5. One
      // character too many would show at padding 2 (15 gives 6), one too few at padding 0 (11
      // gives 4).
      const Json padded = Json::array({value, std::string(pad, 'p')});
      EXPECT_EQ(estimate(padded), (chars + pad + 5) / 3 + 1);
    }
  }
}

// Strings are measured eight bytes at a time where no byte needs care; wherever in a word the first such
// byte falls, the count is the writer's.
TEST(Estimate, CountsTheWriterWhereverASpecialByteFalls) {
  const std::string_view kInserts[] = {"é", "日本", "\"", "\\", "\n", "\x01", "\x7f", "\xff", "\xe6\x97"};
  for (const auto insert : kInserts) {
    // Offsets 0 to 17 put the special byte at each place in the first two eight-byte words and
    // just past them.
    for (std::size_t before = 0; before < 18; ++before) {
      const Json value(std::string(before, 'a') + std::string(insert) + std::string(13, 'b'));
      SCOPED_TRACE(json::dump(value));
      const auto chars = text::char_count(json::dump(value));
      for (std::size_t pad = 0; pad < 3; ++pad) {
        EXPECT_EQ(estimate(Json::array({value, std::string(pad, 'p')})), (chars + pad + 5) / 3 + 1);
      }
    }
  }
}

TEST(Weight, CountsImagesFlatOnceAnyIsPresent) {
  // With an empty images array nothing is priced flat, so the key is measured as ordinary text.
  const Json plain = Json::array({user("hi"), tool("c1", "x", Json::array())});
  EXPECT_EQ(weight(plain), estimate(plain));
  const Json with_images = Json::array({user("hi"), tool("c1", "x", Json::array({image(std::string(9000, 'A'))}))});
  Json stripped = Json::array({user("hi"), tool("c1", "x")});
  EXPECT_EQ(weight(with_images), estimate(stripped) + 1600);
  EXPECT_EQ(weight(Json::array({"text", 5})), estimate(Json::array({"text", 5})));
  // Once an image is present, a value that is not an object is measured as an empty object, so
  // "text" counts as the two characters of {}. The row above shows that without images it is
  // measured as it stands.
  EXPECT_EQ(weight(Json::array({"text", tool("c", "x", Json::array({image("A")}))})),
            estimate(Json::array({Json::object(), tool("c", "x")})) + 1600);
  EXPECT_EQ(weight(Json::array()), 1u);
}

TEST(Shorten, CutsOnlyAboveFifteenHundredCharacters) {
  struct Case {
    std::size_t length;
    bool cut;
  };
  for (const auto& c : {Case{1500, false}, Case{1501, true}, Case{4000, true}}) {
    SCOPED_TRACE(c.length);
    std::string content;
    // Mixing one-byte and two-byte letters tells characters from bytes: 1500 characters take 2250
    // bytes here, and still have to stay uncut.
    for (std::size_t i = 0; i < c.length; ++i) content += i % 2 ? "ü" : "a";
    const Json message = tool("c", content);
    const Json out = shorten(message);
    if (!c.cut) {
      EXPECT_EQ(out, message);
      continue;
    }
    const auto expected = std::string(text::first_chars(content, 1500)) + "\n…[an earlier result, shortened from " +
                          std::to_string(c.length) + " characters]";
    EXPECT_EQ(out["content"], expected);
    EXPECT_EQ(message["content"], content) << "the argument is left alone";
  }
  EXPECT_EQ(shorten(parse(R"({"role": "tool", "content": 5})")), parse(R"({"role": "tool", "content": 5})"));
  EXPECT_EQ(shorten(parse(R"({"role": "tool"})")), parse(R"({"role": "tool"})"));
}

TEST(WithoutImages, ReplacesTheMarkerAndDropsImageKeys) {
  const Json one = tool("c", "before [image attached] and [image attached]", Json::array({image("A")}));
  const Json out = without_image(one, "[gone]");
  EXPECT_EQ(out["content"], "before [gone] and [gone]");
  EXPECT_FALSE(out.contains("images"));

  EXPECT_EQ(without_image(tool("c", "no marker", Json::array({image("A")})), "[gone]")["content"], "no marker");
  EXPECT_EQ(without_image(parse(R"({"role": "tool", "content": 3, "images": []})"), "x")["content"], "");
  EXPECT_EQ(without_image(Json("not an object"), "x"), parse(R"({"content": ""})"));

  // The list version touches a message's text only if it holds a real image. The third message has
  // an empty images array and a shown image, so its marker stays although shown_images is dropped.
  const Json conversation = Json::array(
      {user("u"), one, tool("d", "[image attached]", Json::array(), Json::array({image("S")})), "loose text"});
  const Json copy = conversation;
  const Json all = without_images(conversation, "[gone]");
  EXPECT_EQ(conversation, copy);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], user("u"));
  EXPECT_EQ(all[1]["content"], "before [gone] and [gone]");
  // An empty images array is not an image: the message keeps its text, and loses only what the model never sees.
  EXPECT_EQ(all[2]["content"], "[image attached]");
  EXPECT_TRUE(all[2].contains("images"));
  EXPECT_FALSE(all[2].contains("shown_images"));
  EXPECT_EQ(all[3], "loose text");
}

TEST(ShownImages, ListsTheNewestEightByToolCall) {
  Json conversation = Json::array();
  for (int i = 0; i < 10; ++i) {
    conversation.push_back(assistant(""));
    conversation.push_back(tool("c" + std::to_string(i), "[image attached]", Json::array({image(std::to_string(i))})));
  }
  const Json listed = shown_images(conversation);
  ASSERT_EQ(listed.size(), 8u);
  // The object is filled newest first, so the loop walks from c9 down to c2, and the two oldest
  // are the ones left out.
  int expected = 9;
  for (const auto& [id, images] : listed.items()) {
    EXPECT_EQ(id, "c" + std::to_string(expected));
    EXPECT_EQ(images, Json::array({image(std::to_string(expected))}));
    --expected;
  }

  // Model images first, then the person's; a list that only partly fits keeps its last images.
  const Json partly = Json::array(
      {tool("old", "", Json::array({image("o1"), image("o2"), image("o3")})),
       tool("new", "", Json::array({image("m1"), image("m2")}), Json::array({image("s1")})),
       parse(
           R"({"role": "tool", "images": [{"media_type": "image/png", "data": "x"}, {"media_type": "image/png", "data": "y"}]})"),
       tool("newest", "", nullptr, Json::array({image("s2"), image("s3")}))});
  // Counting from the newest, two images go to "newest", two to the message without an id and
  // three to "new". That makes seven, so one place is left and "old" keeps just its last image,
  // o3.
  const Json got = shown_images(partly);
  EXPECT_EQ(json::dump(got), json::dump(Json{{"newest", Json::array({image("s2"), image("s3")})},
                                             {"new", Json::array({image("m1"), image("m2"), image("s1")})},
                                             {"old", Json::array({image("o3")})}}))
      << "the message without an id still used up two of the eight";
}

TEST(ShownImages, AReusedCallIdKeepsTheNewestResultsImages) {
  const Json conversation = Json::array({tool("call_0", "", Json::array({image("first")})), assistant(""),
                                         tool("call_0", "", Json::array({image("second")}))});
  EXPECT_EQ(shown_images(conversation), (Json{{"call_0", Json::array({image("second")})}}));
}

TEST(Prepare, KeepsTheTwoNewestImages) {
  const Json conversation = Json::array({user("u"), tool("a", "older [image attached]", Json::array({image("a1")})),
                                         tool("b", "newer", Json::array({image("b1"), image("b2"), image("b3")}))});
  const auto fitted = prepare(conversation, 1000000);
  EXPECT_EQ(fitted.dropped, 0u);
  // The quota of two is spent inside the newest message first, on its last images. Nothing is left
  // for the older one, whose marker turns into the placeholder text.
  EXPECT_EQ(fitted.messages[2]["images"], Json::array({image("b2"), image("b3")}));
  EXPECT_FALSE(fitted.messages[1].contains("images"));
  EXPECT_EQ(fitted.messages[1]["content"], "older [an earlier image, no longer shown to the model]");

  const Json split = Json::array(
      {user("u"), tool("a", "x", Json::array({image("a1"), image("a2")})), tool("b", "y", Json::array({image("b1")}))});
  const auto fitted_split = prepare(split, 1000000);
  EXPECT_EQ(fitted_split.messages[2]["images"], Json::array({image("b1")}));
  EXPECT_EQ(fitted_split.messages[1]["images"], Json::array({image("a2")}));
}

TEST(Prepare, ShortensOldToolResultsOnlyWithMoreThanTwoUserMessages) {
  const std::string big(1600, 'r');
  const Json two = Json::array({user("1"), tool("a", big), user("2"), tool("b", big)});
  EXPECT_EQ(prepare(two, 1000000).messages, two);

  const Json three = Json::array({user("1"), tool("a", big), user("2"), tool("b", big), user("3"), tool("c", big)});
  const auto fitted = prepare(three, 1000000);
  EXPECT_EQ(fitted.dropped, 0u);
  // With three user messages, shortening covers the tool results before the second-to-last one, so
  // of the three results just the first is cut. The added note, with its line break and the number
  // 1600, is 53 characters long.
  EXPECT_EQ(text::char_count(fitted.messages[1]["content"].get<std::string>()), 1500 + 53);
  EXPECT_EQ(fitted.messages[3]["content"], big);
  EXPECT_EQ(fitted.messages[5]["content"], big);
}

TEST(Prepare, DropsOldestExchangesButNeverTheLast) {
  EXPECT_EQ(prepare(Json::array(), 0).messages, Json::array());
  EXPECT_EQ(prepare(Json::array(), 0).dropped, 0u);

  // A lone user message with a huge history of tool results is never cut.
  Json single = Json::array({tool("early", "before any user"), user("only")});
  for (int i = 0; i < 6; ++i) single.push_back(tool("t" + std::to_string(i), std::string(3000, 'x')));
  const auto kept = prepare(single, 0);
  EXPECT_EQ(kept.dropped, 0u);
  ASSERT_EQ(kept.messages.size(), single.size());
  // Last resort: all but the newest four tool results are shortened, however heavy the rest is.
  for (std::size_t i = 0; i < kept.messages.size(); ++i) {
    const bool shortened = kept.messages[i]["content"] != single[i]["content"];
    // Seven tool results sit at indexes 0 and 2 to 7. Keeping the newest four leaves 0, 2 and 3 to
    // shorten, but index 0 is below the 1500 limit and comes out unchanged.
    EXPECT_EQ(shortened, i == 2 || i == 3) << i;
  }

  // With a zero budget everything but the last exchange goes, and what is left is still sent. What comes
  // before the first user message goes with the first exchange.
  const Json many = Json::array(
      {assistant("greeting"), user("1"), assistant("a"), user("2"), assistant("b"), user("3"), assistant("c")});
  const auto fitted = prepare(many, 0);
  EXPECT_EQ(fitted.dropped, 2u);
  EXPECT_EQ(fitted.messages, Json::array({user("3"), assistant("c")}));

  // With room for two exchanges, only the oldest one goes.
  const Json last_two = Json::array({user("2"), assistant("b"), user("3"), assistant("c")});
  // The budget is exactly the weight of the last two exchanges, so this also shows that a list
  // equal to its budget counts as fitting.
  const auto roomy = prepare(many, weight(last_two));
  EXPECT_EQ(roomy.dropped, 1u);
  EXPECT_EQ(roomy.messages, last_two);

  // A conversation that just fits stays whole, even when it holds values that are no messages (a bare
  // number is shorter than an empty object) and an empty image list.
  Json odd = Json::array({user("1"), parse(R"({"role": "tool", "content": "r", "images": []})")});
  for (int i = 0; i < 300; ++i) odd.push_back(i % 10);
  for (const char* text : {"2", "3"}) {
    odd.push_back(user(text));
    odd.push_back(assistant(std::string(50, 'a')));
  }
  const auto whole = prepare(odd, weight(odd));
  EXPECT_EQ(whole.dropped, 0u);
  EXPECT_EQ(whole.messages, odd);
  // One unit less, and the whole first exchange goes, with the 300 bare numbers that follow its
  // tool result.
  EXPECT_EQ(prepare(odd, weight(odd) - 1).dropped, 1u);
}

// The fitting as a direct reading of its rules, serialising the whole list for every check.
struct Reference {
  // Walks from the newest message back with two images to give out. A message takes as many as are
  // left and keeps its last ones: after a newest message with one image, the next one with images
  // may keep one.
  static Json keep_images(const Json& conversation) {
    Json list = conversation;
    std::size_t kept = 0;
    for (std::size_t i = list.size(); i-- > 0;) {
      Json& m = list[i];
      if (!m.is_object() || !m.contains("images") || !m["images"].is_array() || m["images"].empty()) continue;
      if (kept < 2) {
        const std::size_t keep = std::min<std::size_t>(m["images"].size(), 2 - kept);
        Json last = Json::array();
        for (std::size_t j = m["images"].size() - keep; j < m["images"].size(); ++j) last.push_back(m["images"][j]);
        m["images"] = last;
        kept += keep;
      } else {
        m = without_image(m, kEarlierImage);
      }
    }
    return list;
  }
  // Uses the same weight, turn_starts, shorten and without_image as prepare's tests do, so what it
  // checks is the order and extent of the steps, not those helpers.
  static Prepared run(const Json& conversation, std::uint64_t budget) {
    Json list = keep_images(conversation);
    auto starts = turn_starts(list);
    if (starts.size() > 2) {
      for (std::size_t i = 0; i < starts[starts.size() - 2]; ++i) {
        if (list[i].is_object() && list[i].value("role", "") == "tool") list[i] = shorten(list[i]);
      }
    }
    Prepared out;
    while (weight(list) > budget) {
      starts = turn_starts(list);
      if (starts.size() < 2) break;
      // Erasing up to the second user message takes the first exchange and whatever stood before
      // it, so a greeting at the start goes along without being counted as a drop of its own.
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(starts[1]));
      ++out.dropped;
    }
    if (weight(list) > budget) {
      std::vector<std::size_t> tools;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].is_object() && list[i].value("role", "") == "tool") tools.push_back(i);
      }
      if (tools.size() > 4) {
        // Still being over budget here means that fewer than two user messages are left. The first
        // shortening stopped before the second-to-last user message, so no result is cut twice.
        // With seven results, k runs over 0, 1 and 2.
        for (std::size_t k = 0; k + 4 < tools.size(); ++k) list[tools[k]] = shorten(list[tools[k]]);
      }
    }
    out.messages = list;
    return out;
  }
};

TEST(Prepare, MatchesTheRulesReadDirectlyOnRandomConversations) {
  // A fixed seed with plain remainders gives the same conversations on any standard library; the
  // standard's distributions may differ between them. A failing round can therefore be repeated
  // from its number.
  std::mt19937 random(20240501);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  int with_drops = 0, over_budget = 0;
  for (int round = 0; round < 300; ++round) {
    Json conversation = Json::array();
    const int length = pick(40);
    for (int i = 0; i < length; ++i) {
      switch (pick(6)) {
        case 0:
          conversation.push_back(user(std::string(static_cast<std::size_t>(pick(200) + 1), 'u')));
          break;
        case 1:
          conversation.push_back(assistant(std::string(static_cast<std::size_t>(pick(300)), 'a')));
          break;
        case 2:
          conversation.push_back(tool("c" + std::to_string(i), std::string(static_cast<std::size_t>(pick(3000)), 't')));
          break;
        case 3: {
          Json images = Json::array();
          for (int k = pick(4); k > 0; --k)
            images.push_back(image(std::string(static_cast<std::size_t>(pick(50)), 'I')));
          conversation.push_back(tool("c" + std::to_string(i), "[image attached] é", images));
          break;
        }
        case 4:
          conversation.push_back(tool("c", "ü", nullptr, Json::array({image("s")})));
          break;
        default:
          conversation.push_back(pick(2) ? Json("loose") : parse(R"({"role": "tool", "content": 7, "images": []})"));
      }
    }
    const Json before = conversation;
    // Budgets from 0 to 5999 are small beside conversations whose tool results run to 2999
    // characters, so that rounds with drops and rounds that stay over budget both come up.
    const auto budget = static_cast<std::uint64_t>(pick(6000));
    SCOPED_TRACE(::testing::Message() << "round " << round << " budget " << budget);
    const auto got = prepare(conversation, budget);
    const auto want = Reference::run(conversation, budget);
    ASSERT_EQ(got.dropped, want.dropped);
    ASSERT_EQ(json::dump(got.messages), json::dump(want.messages));
    ASSERT_EQ(conversation, before) << "the caller's list is never changed";
    with_drops += got.dropped > 0;
    over_budget += weight(got.messages) > budget;
  }
  // Guards the test itself: if a change to the generator made drops or overweight results rare,
  // the comparison would still pass while checking little.
  EXPECT_GT(with_drops, 50);
  EXPECT_GT(over_budget, 20) << "the last resort was reached";
}

}  // namespace
}  // namespace quorvia::context
