#include "backend/common/base64.hpp"

#include <gtest/gtest.h>

namespace quorvia::base64 {
namespace {

TEST(Base64, EncodesTheStandardVectorsWithAndWithoutPadding) {
  struct Case {
    std::string_view bytes, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(encode(c.bytes), c.standard);
    EXPECT_EQ(encode_url(c.bytes), c.url);
    EXPECT_EQ(decode(c.standard), c.bytes);
  }
}

TEST(Base64, DecodesOnlyPaddedStandardText) {
  // Missing or extra padding, the URL alphabet, white space, and unused bits that are not zero.
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Zm8", "-_-_", "Zm9v\n", " Zm9v", "Zh==", "Zm9=", "=Zm9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode(bad));
  }
}

}  // namespace
}  // namespace quorvia::base64
