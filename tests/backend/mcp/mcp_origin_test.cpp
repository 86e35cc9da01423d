/*
 * Runs tables of inputs through the functions that decide who may call the local MCP server and
 * under which address it answers. The first test covers how a forwarding address typed by the user
 * becomes an origin, or is refused. The second sends Host and Origin headers through the three
 * functions that judge a request against that origin. The third pins the host name parsing for
 * both kinds of text. No state is shared, so a row can be added or moved freely.
 */
#include "backend/mcp/mcp_origin.hpp"

#include <gtest/gtest.h>

namespace quorvia::mcp_local {
namespace {

TEST(ForwardOrigin, NormalisesDomainsAndRefusesTheRest) {
  struct Case {
    std::string_view in;
    // No value means the input is refused; an empty string is an accepted answer, the one for
    // blank input.
    std::optional<std::string_view> want;
  };
  // A missing scheme becomes https, letter case is folded and trailing slashes go, but a path or
  // query is refused. Ports 0 and 65536 fall just outside the accepted range, and a port stays as
  // written, so "+443" keeps its plus.
  const Case cases[] = {
      {"  ", ""},
      {" MCP.Example.COM ", "https://mcp.example.com"},
      {"http://Mcp.Example.com:8443/", "http://mcp.example.com:8443"},
      {"HTTPS://a.example.com//", "https://a.example.com"},
      {"a.example.com:+443", "https://a.example.com:+443"},
      {"10.0.0.1", "https://10.0.0.1"},
      {"ftp://a.example.com", std::nullopt},
      {"https://a.example.com/mcp", std::nullopt},
      {"a.example.com?x", std::nullopt},
      {"a.example.com:0", std::nullopt},
      {"a.example.com:65536", std::nullopt},
      {"a.example.com:", std::nullopt},
      {"localhost", std::nullopt},
      {"-a.example.com", std::nullopt},
      {"a..example.com", std::nullopt},
      {"user@a.example.com", std::nullopt},
      {"[::1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(forward_origin(c.in), c.want ? std::optional<std::string>(*c.want) : std::nullopt);
  }
}

TEST(Callers, HostAndOriginMustNameThisComputerOrTheForwardingHost) {
  struct Case {
    // No value leaves the header out altogether, which differs from an Origin sent with the text
    // "null": the first is allowed, the second refused.
    std::optional<std::string> host, origin;
    std::string forward;
    bool allowed, forwarded;
    std::string base;
  };
  const Case cases[] = {
      {"127.0.0.1:8790", std::nullopt, "", true, false, "http://127.0.0.1:8790"},
      {"LOCALHOST:8790", std::nullopt, "", true, false, "http://LOCALHOST:8790"},
      {"[::1]:8790", std::nullopt, "", false, false, "http://[::1]:8790"},
      {std::nullopt, std::nullopt, "", false, false, "http://"},
      {"evil.example.com", std::nullopt, "", false, false, "http://evil.example.com"},
      {"127.0.0.1:8790", "null", "", false, false, "http://127.0.0.1:8790"},
      {"127.0.0.1:8790", "https://evil.example.com", "", false, false, "http://127.0.0.1:8790"},
      {"127.0.0.1:8790", "http://localhost:3000", "", true, false, "http://127.0.0.1:8790"},
      {"127.0.0.1:8790", "localhost:3000", "", false, false, "http://127.0.0.1:8790"},
      {"user@127.0.0.1", std::nullopt, "", true, false, "http://user@127.0.0.1"},
      {"MCP.Example.com:443", std::nullopt, "https://mcp.example.com", true, true, "https://mcp.example.com"},
      {"mcp.example.com", "https://MCP.example.com", "https://mcp.example.com:8443", true, true,
       "https://mcp.example.com:8443"},
      {"other.example.com", std::nullopt, "https://mcp.example.com", false, false, "http://other.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(no host)") + " " + c.origin.value_or("(no origin)") + " " + c.forward);
    http::Headers headers;
    if (c.host) headers.add("Host", *c.host);
    if (c.origin) headers.add("Origin", *c.origin);
    EXPECT_EQ(names_this_computer(headers, c.forward), c.allowed);
    EXPECT_EQ(is_forwarded(headers, c.forward), c.forwarded);
    EXPECT_EQ(base_of(headers, c.forward), c.base);
  }
}

TEST(Callers, HostNamesOfHeadersAndOrigins) {
  struct Case {
    std::string_view in;
    std::optional<std::string> host, origin;
  };
  const Case cases[] = {
      {"Example.COM:80", "example.com", std::nullopt},
      {"[::1]:80", "::1", std::nullopt},
      {"[::1", "::1", std::nullopt},
      {"a@b@host:1/x", "host", std::nullopt},
      {":80", std::nullopt, std::nullopt},
      {"http://User@Host.example:1/p", "http", "host.example"},
      {"//host", std::nullopt, "host"},
      {"1x://host", "1x", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(hostname_of(c.in), c.host);
    EXPECT_EQ(origin_hostname(c.in), c.origin);
  }
}

}  // namespace
}  // namespace quorvia::mcp_local
