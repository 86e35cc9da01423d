#include "backend/common/text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvia {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"  a b \t\n", "a b"},
      {"\u00A0\u3000x\u2003\u0085", "x"},  // no-break, ideographic, em space, next line
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {" \xE3\x80", "\xE3\x80"},           // a cut-off sequence is kept, not taken for a space
      {"\x80\xE3\x80\x80", "\x80"},        // a stray continuation byte before a real space
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::trim(c.in), c.want);
  }
  EXPECT_TRUE(text::has_white_space("a\u2009b"));
  EXPECT_FALSE(text::has_white_space("a\u200Bb"));
}

TEST(Text, Utf8ValidityAndReplacement) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view replaced;
  };
  const Case kCases[] = {
      {"plain é 日本 \U0001F600", true, "plain é 日本 \U0001F600"},
      {"a\xFF"
       "b",
       false,
       "a\uFFFD"
       "b"},
      {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},            // a surrogate: three subparts
      {"\xC0\xAF", false, "\uFFFD\uFFFD"},                      // overlong
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"x\xE6\x97", false, "x\uFFFD"},                          // cut short: one replacement
      {"\xF0\x9F\x98"
       "a",
       false,
       "\uFFFD"
       "a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::valid_utf8(c.in), c.valid);
    EXPECT_EQ(text::to_valid_utf8(std::string(c.in)), c.replaced);
  }
}

TEST(Text, CountsAndCutsCharactersNotBytes) {
  EXPECT_EQ(text::char_count("héllo 日本\U0001F600"), 9u);
  EXPECT_EQ(text::first_chars("héllo 日本", 2), "hé");
  EXPECT_EQ(text::first_chars("日本語", 2), "日本");
  EXPECT_EQ(text::first_chars("ab", 5), "ab");
  EXPECT_EQ(text::char_count("a\xE6\x97"
                             "b"),
            3u);  // an ill-formed part counts as one
  EXPECT_EQ(text::ascii_lower("LoCAL É"), "local É");
}

// Only the 26 letters of each case and the ten digits are classed and change case; every other byte,
// the non-ASCII ones above all, is neither and stays as it is.
TEST(Text, AsciiClassesAndCaseTouchOnlyAsciiLettersAndDigits) {
  const std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::string_view digits = "0123456789";
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    SCOPED_TRACE(byte);
    const bool letter = letters.find(c) != std::string_view::npos;
    const bool digit = digits.find(c) != std::string_view::npos;
    EXPECT_EQ(text::is_ascii_alpha(c), letter);
    EXPECT_EQ(text::is_ascii_digit(c), digit);
    EXPECT_EQ(text::is_ascii_alnum(c), letter || digit);
    const auto at = letters.find(c);
    EXPECT_EQ(text::ascii_lower(c), letter ? letters[26 + at % 26] : c);
    EXPECT_EQ(text::ascii_upper(c), letter ? letters[at % 26] : c);
  }
  EXPECT_TRUE(text::iequals("Content-LENGTH", "content-length"));
  EXPECT_FALSE(text::iequals("\xC3\x89", "\xC3\xA9"));  // É and é differ outside ASCII
}

// The word-at-a-time paths agree with reading one character at a time, wherever in a word the first byte
// that needs care falls.
TEST(Text, WordAtATimeAgreesWithCharacterAtATime) {
  const std::string_view kInserts[] = {"é", "日", "\U0001F600", "\"", "\\", "\n", "\x01", "\x7f", "\xff", "\xe6\x97"};
  for (const auto insert : kInserts) {
    for (std::size_t before = 0; before < 18; ++before) {
      const std::string s = std::string(before, 'a') + std::string(insert) + std::string(13, 'b');
      SCOPED_TRACE(::testing::Message() << "insert " << ::testing::PrintToString(insert) << " after " << before);
      std::vector<std::size_t> ends;  // where each character ends, read one at a time
      for (std::size_t i = 0; i < s.size();) {
        (void)text::next_scalar(s, i);
        ends.push_back(i);
      }
      const bool valid = text::to_valid_utf8(s) == s;
      EXPECT_EQ(text::valid_utf8(s), valid);
      EXPECT_EQ(text::char_count(s), ends.size());
      for (std::size_t n = 0; n <= ends.size() + 1; ++n) {
        EXPECT_EQ(text::first_chars(s, n).size(), n == 0 ? 0 : ends[std::min(n, ends.size()) - 1]) << n;
      }
    }
  }
}

}  // namespace
}  // namespace quorvia
