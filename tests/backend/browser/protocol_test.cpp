/*
 * Pins down the browser wire protocol by calling its functions directly on literal data, with no
 * connection involved. Frames pass through decode and encode, and refusals are compared with the
 * shared error constants, so callers can rely on which one they get. Proofs and fingerprints are
 * compared with fixed digests as well as with each other, so a change in what gets hashed fails
 * here even when both ends of the code change together. The tables run under SCOPED_TRACE so that
 * a failure names its row.
 */
#include "backend/browser/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.hpp"

namespace quorvia::protocol {
namespace {

TEST(Decode, RefusesMalformedFramesWithTheirSentence) {
  struct Case {
    std::string name, text, error;
  };
  // Text that is not one acceptable JSON value gives kNotJson; valid JSON that is not an object
  // with a string "type" gives kNoType, even an array wrapping a good frame. The bracket rows are
  // balanced, so depth alone gets them refused, at one level past the limit and at 100,000 levels.
  const std::vector<Case> cases = {
      {"unfinished object", R"({"type":"hello")", std::string(kNotJson)},
      {"trailing text", R"({"type":"hello"} x)", std::string(kNotJson)},
      {"two objects", R"({"type":"a"}{"type":"b"})", std::string(kNotJson)},
      {"empty text", "", std::string(kNotJson)},
      {"invalid utf-8", "{\"type\":\"\xff\"}", std::string(kNotJson)},
      {"too deep", std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), std::string(kNotJson)},
      {"too deep inside a frame",
       R"({"type":"req","args":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}", std::string(kNotJson)},
      {"array", R"([{"type":"hello"}])", std::string(kNoType)},
      {"empty object", "{}", std::string(kNoType)},
      {"number type", R"({"type":7})", std::string(kNoType)},
      {"null type", R"({"type":null})", std::string(kNoType)},
      {"string", R"("hello")", std::string(kNoType)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = decode(c.text);
    // error() has meaning only on a refusal, so the assert has to end the test before it is read.
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error(), c.error);
  }
}

TEST(Decode, RefusesATextOverTheMessageLimit) {
  std::string text = R"({"type":"res","result":")";
  // The 2 reserves room for the closing quote and brace. The opening is 24 bytes, so
  // kMaxMessageBytes - 26 letters bring the text exactly to the limit.
  text.append(kMaxMessageBytes - text.size() - 2, 'a').append("\"}");
  ASSERT_EQ(text.size(), kMaxMessageBytes);
  EXPECT_TRUE(decode(text).has_value());
  // Inserting before the closing quote keeps the JSON well formed, so size is the only reason left
  // to refuse it.
  text.insert(text.size() - 2, "a");
  ASSERT_FALSE(decode(text).has_value());
  EXPECT_EQ(decode(text).error(), kNotJson);
}

TEST(Decode, KeepsMembersInTheirWireOrderAndAllowsNestingUpToTheLimit) {
  auto frame = decode(R"({"type":"x","a":1})");
  ASSERT_TRUE(frame.has_value());
  // A JSON type that sorts its keys would write "a" before "type" and fail here.
  EXPECT_EQ(encode(*frame), R"({"type":"x","a":1})");
  EXPECT_EQ(frame->begin().key(), "type");

  // Brackets inside strings are data, not nesting.
  std::string nested = R"({"type":"x","s":")" + std::string(1000, '[') + R"(\"[","a":)" +
                       std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}";
  // The frame's own object uses one level, so kMaxDepth - 1 arrays reach the limit exactly. The
  // escaped quote followed by a bracket catches a depth count that takes \" for the end of the
  // string.
  EXPECT_TRUE(decode(nested).has_value());
}

TEST(Encode, WritesCompactJsonInInsertionOrderAndRoundTrips) {
  Json req = Json::object();
  req["type"] = "req";
  req["id"] = "12";
  req["op"] = "browser_type";
  req["args"] = {{"text", "quote \" slash \\ line\n ünï"}, {"n", 1.5}, {"list", Json::array({1, nullptr, true})}};
  std::string text = encode(req);
  EXPECT_EQ(text, R"({"type":"req","id":"12","op":"browser_type","args":{"text":"quote \" slash \\ line\n ünï",)"
                  R"("n":1.5,"list":[1,null,true]}})");
  auto back = decode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, req);
  EXPECT_EQ(encode(*back), text);
}

TEST(Proof, MatchesAnIndependentHmacAndVerifiesOnlyTheRightProof) {
  const std::string key(43, 'k');
  std::string nonce;
  for (int i = 0; i < 32; ++i) nonce += "ab";
  // HMAC-SHA256(key text, "quorvia-desktop1" + nonce) as computed by Python's hmac module.
  const std::string expected = "0bd20511cec3db9ec07a0cbcdd24a8ea10605644a1b8cd936bf0dcfee96034fd";
  std::string proof = proof_for(key, nonce);
  EXPECT_EQ(proof, expected);

  std::string upper = proof;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string changed = proof;
  // Picks a digit that is sure to differ: here the c at index 10 becomes 0.
  changed[10] = changed[10] == '0' ? '1' : '0';
  std::string non_hex = proof;
  non_hex[5] = 'g';

  EXPECT_TRUE(verify_proof(key, nonce, proof));
  EXPECT_TRUE(verify_proof(key, nonce, upper));
  struct Case {
    std::string name, key, nonce, proof;
  };
  // A full proof has 64 hex digits. The short and long rows cover whole bytes (62 and 66) and a
  // half byte (63), so a comparison that stops at the shorter length would be caught.
  const std::vector<Case> refused = {
      {"one digit changed", key, nonce, changed},     {"62 digits", key, nonce, proof.substr(0, 62)},
      {"63 digits", key, nonce, proof.substr(0, 63)}, {"66 digits", key, nonce, proof + "00"},
      {"non-hex character", key, nonce, non_hex},     {"empty", key, nonce, ""},
      {"other nonce", key, nonce + "0", proof},       {"other key", std::string(42, 'k') + "l", nonce, proof},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_proof(c.key, c.nonce, c.proof));
  }
}

TEST(Proof, UsesTheKeyTextNotItsDecodedBytes) {
  // A pairing key is 43 base64url characters; the same 32 bytes decoded give another proof.
  const std::string text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  std::string decoded;
  // Builds the bytes 0 to 31, which is what the base64url text above decodes to.
  for (int i = 0; i < 32; ++i) decoded.push_back(static_cast<char>(i));
  EXPECT_NE(proof_for(text, "n"), proof_for(decoded, "n"));
  EXPECT_FALSE(verify_proof(decoded, "n", proof_for(text, "n")));
}

TEST(Fingerprint, IsTheSha256OfTheBytesInLowercaseHex) {
  EXPECT_EQ(fingerprint_of({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::vector<std::uint8_t> der = {'a', 'b', 'c'};
  EXPECT_EQ(fingerprint_of(der), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(fingerprint_of(der), fingerprint_of(der));
}

TEST(NormalizeName, TrimsLowerCasesAndChecksThePattern) {
  struct Case {
    std::string name, text, expected;  // expected empty: refused
  };
  // One letter plus 62 digits makes 63 characters, the longest name accepted; the next row but one
  // in the table adds a digit and is refused.
  const std::string longest = "a" + std::string(62, '9');
  const std::vector<Case> cases = {
      {"trimmed and lower-cased", "  My-Mac.Local_1 \t", "my-mac.local_1"},
      {"unicode spaces around", "\u00a0\u3000box\u2029", "box"},
      {"single letter", "a", "a"},
      {"single digit", "7", "7"},
      {"63 characters", longest, longest},
      {"64 characters", longest + "9", ""},
      {"empty", "", ""},
      {"only spaces", "   ", ""},
      {"leading dash", "-mac", ""},
      {"leading dot", ".mac", ""},
      {"space inside", "my mac", ""},
      {"bang", "mac!", ""},
      {"non-ascii letter", "m\u00e4c", ""},
      {"newline inside", "my\nmac", ""},
      {"nul inside", std::string("my\0mac", 6), ""},
      {"very long", std::string(100'000, 'a'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = normalize_name(c.text);
    // An accepted name is never empty, so an empty expected value can stand for a refusal. The NUL
    // row passes its length of 6, because without it the string would end at "my", which is a good
    // name.
    if (c.expected.empty()) {
      ASSERT_FALSE(name.has_value());
      EXPECT_EQ(name.error(), kBadName);
    } else {
      ASSERT_TRUE(name.has_value());
      EXPECT_EQ(*name, c.expected);
      // Whatever normalize_name returns must also satisfy is_machine_name, so the two cannot drift
      // apart on the pattern.
      EXPECT_TRUE(is_machine_name(*name));
    }
  }
}

}  // namespace
}  // namespace quorvia::protocol
