#include "backend/core/environment.hpp"

#include <gtest/gtest.h>

#include "backend/common/log.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia {
namespace {

using testing::FakeEnv;

TEST(Cloud, EnvironmentFromVariable) {
  struct Case {
    std::optional<std::string> value;
    std::string_view want;
  };
  const Case kCases[] = {
      {std::nullopt, "prod"},   {"", "prod"},     {"staging", "prod"}, {" Local ", "local"}, {"DEV", "dev"},
      {"\tprod\u3000", "prod"}, {"de v", "prod"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    FakeEnv env;
    if (c.value) env.vars["QUORVIA_CLOUD_ENV"] = *c.value;
    EXPECT_EQ(environment::cloud_env_with(env), c.want);
  }
  EXPECT_EQ(environment::build_env(), "prod");
}

TEST(Cloud, Secure) {
  struct Case {
    std::string_view address;
    bool secure;
  };
  const Case kCases[] = {
      {"https://example.com/x", true},
      {"  HTTPS://anything", true},
      {"HTTP://LOCALHOST:8000", true},
      {"http://127.0.0.1:9000/api", true},
      {"http://[::1]:8000", true},
      {"http://localhost?x=1", true},
      {"http://127.0.0.2:8000", false},
      {"http://localhost.:8000", false},
      {"http://[0:0:0:0:0:0:0:1]:8000", false},
      {"http://user:pw@localhost:8000", false},
      {"http://example.com", false},
      {"ftp://localhost", false},
      {"localhost:8000", false},
      {"   ", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(environment::secure(c.address), c.secure);
  }
}

TEST(Cloud, BaseUrl) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string_view want;
  };
  const Case kCases[] = {
      {{}, "https://cloud.quorvia.app"},
      {{{"QUORVIA_CLOUD_ENV", "staging"}}, "https://cloud.quorvia.app"},
      {{{"QUORVIA_CLOUD_ENV", "dev"}}, "https://staging.cloud.quorvia.app"},
      {{{"QUORVIA_CLOUD_ENV", " Local "}}, "http://localhost:8000"},
      {{{"QUORVIA_CLOUD_URL", "  https://Cloud.Example/base// "}}, "https://Cloud.Example/base"},
      {{{"QUORVIA_CLOUD_URL", "HTTP://LOCALHOST:9000"}}, "HTTP://LOCALHOST:9000"},
      {{{"QUORVIA_CLOUD_URL", " \t "}, {"QUORVIA_CLOUD_ENV", "local"}}, "http://localhost:8000"},
  };
  log::Capture capture;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(environment::base_url_with(FakeEnv{c.vars}), c.want);
  }
  EXPECT_TRUE(capture.named("cloud_url_refused_insecure").empty());  // blank is unset, not refused
}

TEST(Cloud, RefusedUrlIsLoggedWithoutUserInformation) {
  struct Case {
    std::string_view url, logged;
  };
  const Case kCases[] = {
      {"http://example.com/x", "http://example.com/x"},
      {" http://user:secret@localhost:8000/p ", "http://***@localhost:8000/p"},
      {"ftp://a@b@host", "ftp://***@host"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    log::Capture capture;
    FakeEnv env{{{"QUORVIA_CLOUD_URL", std::string(c.url)}, {"QUORVIA_CLOUD_ENV", "dev"}}};
    EXPECT_EQ(environment::base_url_with(env), "https://staging.cloud.quorvia.app");
    const auto events = capture.named("cloud_url_refused_insecure");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::warn);
    EXPECT_EQ(events[0].field("url"), c.logged);
  }
}

TEST(Cloud, ProcessEnvSkipsTextThatIsNotUtf8) {
  ::setenv("QUORVIA_TEST_CLOUD_VAR", "caf\xE9", 1);
  EXPECT_FALSE(environment::process_env("QUORVIA_TEST_CLOUD_VAR").has_value());
  ::setenv("QUORVIA_TEST_CLOUD_VAR", "café", 1);
  EXPECT_EQ(environment::process_env("QUORVIA_TEST_CLOUD_VAR"), "café");
  ::unsetenv("QUORVIA_TEST_CLOUD_VAR");
  EXPECT_FALSE(environment::process_env("QUORVIA_TEST_CLOUD_VAR").has_value());
}

}  // namespace
}  // namespace quorvia
