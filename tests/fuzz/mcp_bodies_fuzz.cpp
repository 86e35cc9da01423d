// What an MCP client sends the local server: the POST body, read as one JSON-RPC message, and the bearer
// token of its Authorization header, checked against a fixed sign-in service. The first byte picks which.
// A body is also read under a bound on its values small enough for the inputs to pass, and with its lone
// surrogate escapes replaced, as model answers are read.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/common/json.hpp"
#include "backend/mcp/mcp_auth.hpp"
#include "backend/mcp/mcp_front.hpp"
#include "backend/mcp/mcp_methods.hpp"
#include "tests/fuzz/check.hpp"

namespace {

using namespace quorvia;

constexpr std::size_t kSmallBound = 64;

// The values of `value`, itself included.
std::size_t values_in(const Json& value) {
  std::size_t count = 1;
  if (value.is_structured()) {
    for (const auto& element : value) count += values_in(element);
  }
  return count;
}

void body(std::string_view text) {
  auto value = json::read(text, {}, {.max_values = mcp_local::kMaxBodyValues});
  auto bounded = json::read(text, {}, {.max_values = kSmallBound});
  const std::string mended = json::replace_lone_surrogates(std::string(text));
  FUZZ_CHECK(mended.size() == text.size());
  if (auto again = json::read(mended); !again) FUZZ_CHECK(again.error().detail.find("surrogate") == std::string::npos);
  if (!value) {
    FUZZ_CHECK(!value.error().detail.empty());
    FUZZ_CHECK(!bounded);
    return;
  }
  // A key named twice counts each of its values while it is read, so a read can pass the bound with fewer
  // values left in what it would have built.
  if (bounded) FUZZ_CHECK(*bounded == *value);
  if (values_in(*value) > kSmallBound) FUZZ_CHECK(!bounded && bounded.error().code == json::ParseErrorCode::too_many);
  // The reader refuses lone surrogates, so the text it read holds none; it ends its input at a NUL byte, as
  // nlohmann's parser does, so what follows one was never read.
  if (text.find('\0') == std::string_view::npos) FUZZ_CHECK(mended == text);
  const mcp_local::Message message = mcp_local::classify(*value);
  if (message.kind != mcp_local::Message::Kind::request) return;
  FUZZ_CHECK(message.id.is_string() || mcp_local::fits_int64(message.id));
  FUZZ_CHECK(message.params.is_null() || message.params.is_object());
  if (auto version = json::string_at(message.params, "protocolVersion")) (void)mcp_local::supported_version(*version);
}

// A key set as the sign-in service's discovery gives it; the token's signature never matches it, so every
// check up to the signature runs on what the client sent.
const mcp_auth::Provider& provider() {
  static const mcp_auth::Provider kProvider = [] {
    mcp_auth::Provider p{.issuer = "https://signin.example", .audience = "quorvia", .keys = {}};
    const auto key = json::parse(R"({"kty":"RSA","kid":"k1","e":"AQAB","n":")" + std::string(342, 'w') + R"("})");
    if (key) {
      if (auto parsed = mcp_auth::rsa_key(*key)) p.keys.insert(std::move(*parsed));
    }
    return p;
  }();
  return kProvider;
}

void token(std::string_view header) {
  auto token = mcp_auth::bearer(std::string(header));
  if (!token) return;
  FUZZ_CHECK(!token->empty());
  (void)mcp_auth::kid_of(*token);
  (void)mcp_auth::part(*token, 1);
  auto refusal = mcp_auth::verify(*token, provider(), "http://127.0.0.1:8790/mcp", "person-1", 1.8e9);
  FUZZ_CHECK(refusal.has_value());
}

void key(std::string_view text) {
  auto value = json::read(text);
  if (!value) return;
  (void)mcp_auth::rsa_key(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int which = input.ConsumeIntegralInRange(0, 2);
  const std::string text = input.ConsumeRemainingBytesAsString();
  if (which == 0) body(text);
  if (which == 1) token(text);
  if (which == 2) key(text);
  return 0;
}
