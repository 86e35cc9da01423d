/*
 * Exercises the helpers that stand between the page and the operating system. For a download, a
 * suggested name is cut to a bare file name, then numbered until it is free in the folder, the
 * content is decoded from base64, and the outcome goes back as JSON text. For links, one function
 * sorts addresses into stay, open outside or block, and another normalizes those that may be
 * opened.
 */
#include "desktop/system.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "backend/common/log.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::shell {
namespace {

TEST(SaveNames, SafeNameKeepsOnlyABareName) {
  struct Case {
    std::string_view in, want;
  };
  // Both slash kinds separate folders, and only the last part survives. Trimming includes the wide
  // space U+3000. Whatever ends up empty, "." or ".." becomes "download", so "folder/" does too.
  constexpr Case kCases[] = {
      {"../../report.png", "report.png"},
      {"a\\b\\c.txt", "c.txt"},
      {"  chart.png \u3000", "chart.png"},
      {"", "download"},
      {"   ", "download"},
      {".", "download"},
      {"..", "download"},
      {"folder/", "download"},
      {"notes", "notes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safe_name(c.in), c.want);
  }
}

TEST(SaveNames, FreePathNumbersBeforeTheLastExtension) {
  testing::TempDir dir;
  // Only existence matters here, not content; each temporary stream closes at the end of its
  // statement, so the files are there before the names are tried.
  for (const auto* taken : {"chart.png", "chart (2).png", "archive.tar.gz", ".env", "notes", "end."})
    std::ofstream(dir.path() / taken) << "x";
  struct Case {
    std::string_view name, want;
  };
  // Numbering starts at 2 and skips taken names: "chart.png" and "chart (2).png" exist, so 3 is
  // next. A leading dot starts no extension, hence ".env (2)", while a trailing dot counts as an
  // empty one and stays last.
  constexpr Case kCases[] = {
      {"chart.png", "chart (3).png"}, {"archive.tar.gz", "archive.tar (2).gz"},
      {".env", ".env (2)"},           {"notes", "notes (2)"},
      {"end.", "end (2)."},           {"free.txt", "free.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(free_path(dir.path(), c.name), dir.path() / c.want);
  }
}

TEST(SaveNames, SaveAnswerIsCompactInMemberOrder) {
  // Both members are present even when nothing was saved, with an empty path.
  EXPECT_EQ(save_answer(std::nullopt), R"({"saved":false,"path":""})");
  EXPECT_EQ(save_answer(std::filesystem::path("/tmp/a \"b\".png")), R"({"saved":true,"path":"/tmp/a \"b\".png"})");
}

TEST(Base64, DecodesOnlyStrictStandardText) {
  EXPECT_EQ(decode_base64("aGVsbG8="), "hello");
  EXPECT_EQ(decode_base64("aGk="), "hi");
  EXPECT_EQ(decode_base64("YWJj"), "abc");
  EXPECT_EQ(decode_base64(""), "");
  // These characters stand for 62, 63, 62, 63, whose 24 bits regroup into the bytes fb ff bf.
  EXPECT_EQ(decode_base64("+/+/"), std::string("\xfb\xff\xbf"));
  // Besides missing padding and foreign characters, spare bits must be zero: "aGk=" gives "hi",
  // but "aGl=" sets one of the two bits left after the second byte and is refused.
  for (std::string_view bad :
       {"aGVsbG8", "aGVsbG8!", "aGk", "aGl=", "aGVsbA==x", "a=Vs", "aGVs-G8=", "aGVsbG9=", "===="}) {
    SCOPED_TRACE(bad);
    const auto decoded = decode_base64(bad);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_FALSE(decoded.error().empty());
  }
}

TEST(Navigation, OnlyThePageSchemesStay) {
  struct Case {
    std::string_view address;
    Navigation want;
  };
  // Schemes compare without regard to case. An address without a scheme, even an empty one, is
  // blocked.
  constexpr Case kCases[] = {
      {"quorvia://app/index.html", Navigation::allow},
      {"QUORVIA://app/settings", Navigation::allow},
      {"about:blank", Navigation::allow},
      {"about:srcdoc", Navigation::allow},
      {"data:text/html,x", Navigation::allow},
      {"blob:quorvia://app/1234", Navigation::allow},
      {"https://example.org/", Navigation::external},
      {"http://localhost:8080/", Navigation::external},
      {"mailto:a@example.org", Navigation::block},
      {"file:///etc/passwd", Navigation::block},
      {"javascript:alert(1)", Navigation::block},
      {"/relative", Navigation::block},
      {"", Navigation::block},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(navigation(c.address), c.want);
  }
}

TEST(OpenExternal, OnlyHttpAddressesWithAHostInNormalForm) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> want;
  };
  // Scheme and host are lowered, an empty path becomes "/", and the default port 443 is dropped
  // while 8080 stays. The path slash is also added before a bare query.
  const Case kCases[] = {
      {"HTTPS://EXAMPLE.COM", "https://example.com/"},
      {"https://example.org", "https://example.org/"},
      {"https://example.org/a/b?q=1#top", "https://example.org/a/b?q=1#top"},
      {"http://Example.org:8080?x", "http://example.org:8080/?x"},
      {"https://example.org:443/", "https://example.org/"},
      {"  https://example.org/x  ", "https://example.org/x"},
      {"mailto:a@example.org", std::nullopt},
      {"file:///tmp/x", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"example.org", std::nullopt},
      {"/relative", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    const auto got = external_address(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(RevealPath, MissingOrEmptyPathsAreRefusedQuietly) {
  log::Capture capture;
  EXPECT_FALSE(reveal_path(""));
  EXPECT_FALSE(reveal_path("/no/such/file/anywhere"));
  // Refusal shows only in the return value; neither call may log an event.
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace quorvia::shell
