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
    EXPECT_EQ(decode(c.standard), std::string(c.bytes));
    EXPECT_EQ(decode_url(c.url), std::string(c.bytes));
    const std::string url_padded = encode_url_padded(c.bytes);
    EXPECT_EQ(url_padded.size(), std::string_view(c.standard).size());
    EXPECT_EQ(decode_url_padded(url_padded), std::string(c.bytes));
  }
}

TEST(Base64, DecodesOnlyCanonicalStandardText) {
  // Each is refused: wrong length, missing or misplaced padding, the URL alphabet, white space, and
  // spare bits that are not zero ("Zh==" and "Zm9=" would name the same bytes as "Zg==" and "Zm8=").
  for (std::string_view text :
       {"Zg", "Zg=", "Zg===", "Z===", "Zg==Zg==", "Z=g=", "-_-_", "Zm9v\n", " Zm9v", "Zh==", "Zm9="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode(text), std::nullopt);
  }
  // The padded URL alphabet is as strict; the unpadded one as tokens carry it lets trailing "=" and spare bits
  // through but no character outside the alphabet or a length no bytes have.
  for (std::string_view text : {"Zg", "Zh==", "+/+/", "Zg==Zg=="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_url_padded(text), std::nullopt);
  }
  EXPECT_EQ(decode_url("Zg=="), "f");
  EXPECT_EQ(decode_url("Zh"), "f");
  for (std::string_view text : {"Z", "Zg==Zg", "+/+/", "Zm 9v"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_url(text), std::nullopt);
  }
}

}  // namespace
}  // namespace quorvia::base64
