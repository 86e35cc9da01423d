// A stand-in for the token verifier: nothing is fetched and no token is accepted.
#include "backend/mcp/mcp_auth.hpp"

namespace quorvia {

asio::awaitable<std::optional<mcp_auth::Provider>> McpAuth::provider(http::Client&, std::string,
                                                                     std::optional<std::string>) {
  co_return std::nullopt;
}

asio::awaitable<mcp_auth::Checked> McpAuth::check(http::Client&, std::string, std::optional<std::string> authorization,
                                                  std::optional<std::string> subject, std::string, std::int64_t) {
  if (!subject) co_return mcp_auth::Checked{mcp_auth::Verdict::signed_out, ""};
  if (!authorization) co_return mcp_auth::Checked{mcp_auth::Verdict::no_token, ""};
  co_return mcp_auth::Checked{mcp_auth::Verdict::refused, "The token's signature does not match."};
}

}  // namespace quorvia
