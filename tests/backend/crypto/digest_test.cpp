/*
 * Checks that the raw, hex and unpadded URL-safe base64 forms of SHA-256 agree with fixed values
 * for the same inputs.
 */
#include "backend/crypto/digest.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvia::digest {
namespace {

TEST(Digest, Sha256KnownVectors) {
  struct Case {
    // An owning string with an explicit length, so that an input may hold a zero byte.
    std::string in;
    // The 32 digest bytes make 64 hex digits, or 43 base64 characters once the "=" is dropped.
    std::string_view hex, base64url;
  };
  // The FIPS 180-2 examples, the empty message, and bytes that are not text (a zero byte, 0xff).
  const Case kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "JI1qYdIGOLjlwCaTDD5gOaM85Flk_yFn9uzt1BnbBsE"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "zcduXJkU-5KBocfihNc-Z_GAmkiklyAOBG05zMcRLNA"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8",
       "But9amnuGeX733SQGNPSq_oEvL0TZdsxLrhtxxaTibg"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(sha256_hex(c.in), c.hex);
    EXPECT_EQ(sha256_base64url(c.in), c.base64url);
    std::string raw_hex;
    // The unsigned type keeps 0xff from printing as a negative number, and the width of two keeps
    // leading zeros: byte 6 gives "06".
    for (unsigned char b : sha256(c.in)) raw_hex += fmt::format("{:02x}", b);
    EXPECT_EQ(raw_hex, c.hex);
  }
}

}  // namespace
}  // namespace quorvia::digest
