#include "backend/common/url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "backend/common/json.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::url {
namespace {

// Addresses a person might type, and the awkward corners of the standard's http(s) parsing.
const std::vector<std::string> kAddresses = {
    "http://localhost:11434/v1",
    "https://dashscope-intl.aliyuncs.com/compatible-mode/v1",
    "HTTP://LocalHost:1234",
    "localhost:11434",
    "localhost",
    "ftp://example.com",
    "http:/example.com",
    "http:example.com",
    "http:\\\\example.com\\v1",
    "https:////example.com///v1",
    "  http://example.com  ",
    "http://exa\tmple.com/v\n1",
    "http://",
    "http:///v1",
    "http://:80",
    "http://@example.com",
    "http://user@example.com",
    "http://user:pass@example.com",
    "http://:pass@example.com",
    "http://:@example.com",
    "http://a@b@example.com",
    "http://user@/v1",
    "http://example.com?x=1",
    "http://example.com/v1?",
    "http://example.com#frag",
    "http://example.com/v1#",
    "http://a?b@example.com",
    "http://example.com:8080",
    "http://example.com:80",
    "https://example.com:443/v1",
    "http://example.com:",
    "http://example.com:65535",
    "http://example.com:65536",
    "http://example.com:8a",
    "http://example.com:-1",
    "http://exa mple.com",
    "http://example.com/a b",
    "http://exa%20mple.com",
    "http://%6c%6fcalhost:1234",
    "http://exa%2Fmple.com",
    "http://exa%zzmple.com",
    "http://exa<mple.com",
    "http://exa^mple.com",
    "http://exa|mple.com",
    "http://exa%mple.com",
    "http://127.0.0.1:8080/v1",
    "http://127.1",
    "http://0x7f.1",
    "http://0177.0.0.1",
    "http://2130706433",
    "http://1.2.3.256",
    "http://1.2.3.4.5",
    "http://1.2.3.4.",
    "http://256.256.256.256",
    "http://999999999999",
    "http://foo.09",
    "http://foo.0x",
    "http://foo.1a",
    "http://1..2",
    "http://0x",
    "http://[::1]:8080/v1",
    "http://[::1",
    "http://[::]",
    "http://[1:2:3:4:5:6:7:8]",
    "http://[1:2:3:4:5:6:7:8:9]",
    "http://[1::2::3]",
    "http://[::ffff:192.168.0.1]",
    "http://[::ffff:192.168.0.256]",
    "http://[::1.2.3]",
    "http://[0:0:0:0:0:0:0:1]",
    "http://[1:0:0:2:0:0:0:3]",
    "http://[fe80::1%25eth0]",
    "http://[g::1]",
    "http://example.com./v1",
    "http://.example.com",
    "http://a..b",
    "http://bücher.de/v1",
    "http://ＥＸＡＭＰＬＥ．com",
    "http://例え。テスト",
    "http://\x01localhost",
    "http://exa\x01mple.com",
    "1http://example.com",
    "ht!tp://example.com",
    "",
    "http:",
    "https:",
};

// What this reader says of an address, in the shape the Node script prints.
Json ours(const std::string& address) {
  const auto parsed = parse_http(address);
  if (!parsed) return Json{{"ok", false}};
  return Json{{"ok", true},
              {"scheme", parsed->scheme},
              {"credentials", !parsed->username.empty() || !parsed->password.empty()},
              {"host", parsed->host},
              {"port", parsed->port ? std::to_string(*parsed->port) : ""},
              {"query", parsed->has_query},
              {"fragment", parsed->has_fragment}};
}

constexpr std::string_view kNodeScript = R"(const fs = require("fs");
const inputs = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const out = inputs.map((s) => {
  let u;
  try { u = new URL(s); } catch (e) { return { ok: false }; }
  if (u.protocol !== "http:" && u.protocol !== "https:") return { ok: false };
  const hash = u.href.indexOf("#");
  const beforeHash = hash < 0 ? u.href : u.href.slice(0, hash);
  return { ok: true, scheme: u.protocol.slice(0, -1), credentials: u.username !== "" || u.password !== "",
           host: u.hostname, port: u.port, query: beforeHash.includes("?"), fragment: hash >= 0 };
});
fs.writeFileSync(process.argv[3], JSON.stringify(out));
)";

bool have_node() { return std::system("node --version >/dev/null 2>&1") == 0; }

TEST(WhatwgUrl, AgreesWithNode) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  testing::TempDir dir;
  std::ofstream(dir / "check.js") << kNodeScript;
  std::ofstream(dir / "in.json") << json::dump(Json(kAddresses));
  const std::string cmd =
      "node " + (dir / "check.js").string() + " " + (dir / "in.json").string() + " " + (dir / "out.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const Json node = json::parse(testing::read_file(dir / "out.json")).value();
  ASSERT_EQ(node.size(), kAddresses.size());
  for (std::size_t i = 0; i < kAddresses.size(); ++i) {
    SCOPED_TRACE("address: " + kAddresses[i]);
    const Json mine = ours(kAddresses[i]);
    EXPECT_EQ(mine["ok"], node[i]["ok"]);
    if (!mine["ok"].get<bool>() || !node[i]["ok"].get<bool>()) continue;
    EXPECT_EQ(mine["scheme"], node[i]["scheme"]);
    EXPECT_EQ(mine["credentials"], node[i]["credentials"]);
    // Node writes Unicode hosts in their ASCII form; this reader keeps them as typed.
    if (json::dump(node[i]["host"]).find("xn--") == std::string::npos) {
      EXPECT_EQ(mine["host"], node[i]["host"]);
    }
    EXPECT_EQ(mine["port"], node[i]["port"]);
    EXPECT_EQ(mine["query"], node[i]["query"]);
    EXPECT_EQ(mine["fragment"], node[i]["fragment"]);
  }
}

TEST(WhatwgUrl, ReadsTheParts) {
  const auto url = parse_http("HTTPS://Us:Pw@Example.COM:8443/v1?x#y");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "Us");
  EXPECT_EQ(url->password, "Pw");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_TRUE(url->has_query);
  EXPECT_TRUE(url->has_fragment);
  EXPECT_EQ(parse_http("http://[0:0:0:0:0:0:0:1]")->host, "[::1]");
  EXPECT_EQ(parse_http("http://0x7f.1")->host, "127.0.0.1");
}

}  // namespace
}  // namespace quorvia::url
