/*
 * Tests Fernet keys and tokens from three sides: the published vector, tokens assembled by hand
 * with OpenSSL, and Python's `cryptography` where it is installed. The local codec and `build`
 * make tokens with a single wrong field, so that each check in `decrypt` can be reached on its
 * own. Round trips cover texts around the block size as well as large ones. The last test
 * exchanges tokens with Python in both directions.
 */
#include "backend/crypto/fernet.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "backend/common/json.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::fernet {
namespace {

using Bytes = std::vector<unsigned char>;

// The published specification's test vector: key, token (made at 1985-10-26T01:20:00-07:00 with the IV
// 00 01 .. 0f) and plaintext.
constexpr std::string_view kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr std::string_view kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

// Test-side codec, written independently of the module, to build and take apart raw tokens.
std::string b64(const Bytes& data) {
  // Base64 turns each 3 bytes, rounded up, into 4 characters, and EVP_EncodeBlock also writes a
  // closing zero byte. For 16 bytes that is 24 + 1; the resize below drops the extra one.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

Bytes unb64(std::string text) {
  for (auto& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  Bytes out(text.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts the bytes that padding stands for, so they have to be taken off by
  // hand. A 44-character key decodes to 33 bytes, and its single "=" brings that down to 32.
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("=="))
    size -= 2;
  else if (text.ends_with("="))
    size -= 1;
  out.resize(size);
  return out;
}

// A token built by hand, so that each field can be made wrong on its own while the MAC stays valid.
struct RawToken {
  unsigned char version = 0x80;
  std::uint64_t time = 1'700'000'000;
  std::string plaintext;
  bool pkcs7 = true;   // false: `plaintext` is encrypted as it is (whole blocks) without padding
  Bytes after_cipher;  // bytes inserted between the ciphertext and the MAC
};

// Lays a token out as version (1 byte), time (8), IV (16), ciphertext, extra bytes and MAC (32).
// The MAC is computed last over everything before it, so a wrong field is still correctly signed
// and `decrypt` can't refuse it on the MAC alone.
std::string build(std::string_view key_text, const RawToken& raw) {
  const Bytes key = unb64(std::string(key_text));
  Bytes token{raw.version};
  // The time is stored big-endian: the first shift is 56 and the last is 0.
  for (int i = 0; i < 8; ++i) token.push_back(static_cast<unsigned char>(raw.time >> (56 - 8 * i)));
  for (unsigned char i = 0; i < 16; ++i) token.push_back(static_cast<unsigned char>(0xA0 + i));
  // Padding adds at most one 16-byte block, so 32 spare bytes are enough.
  Bytes cipher(raw.plaintext.size() + 32);
  int a = 0;
  int b = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The key has two halves: bytes 0 to 15 sign, bytes 16 to 31 encrypt. The IV begins at offset 9,
  // after the version and the time.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data() + 16, token.data() + 9);
  // With padding off, the plaintext must fill whole blocks or the final step fails. That is why
  // the hand-padded cases are 16 bytes long, such as 13 + 3.
  EVP_CIPHER_CTX_set_padding(ctx, raw.pkcs7 ? 1 : 0);
  EVP_EncryptUpdate(ctx, cipher.data(), &a, reinterpret_cast<const unsigned char*>(raw.plaintext.data()),
                    static_cast<int>(raw.plaintext.size()));
  EVP_EncryptFinal_ex(ctx, cipher.data() + a, &b);
  EVP_CIPHER_CTX_free(ctx);
  cipher.resize(static_cast<std::size_t>(a + b));
  token.insert(token.end(), cipher.begin(), cipher.end());
  token.insert(token.end(), raw.after_cipher.begin(), raw.after_cipher.end());
  unsigned char mac[32];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), 16, token.data(), token.size(), mac, &mac_len);
  token.insert(token.end(), mac, mac + 32);
  return b64(token);
}

Fernet vector_fernet() { return Fernet::from_key(kVectorKey).value(); }

TEST(FernetKey, FromKeyAcceptsOnlyUrlSafe32ByteKeys) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const std::string key(kVectorKey);
  // Three 0xFB bytes encode to "-_v7", so the key holds both characters that differ between the
  // alphabets and the swap below really changes it.
  std::string standard = b64(Bytes(32, 0xFB));  // "-" and "_" in the URL-safe form
  for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // "Unused bits set" swaps the last character '4' (binary 111000) for '5' (111001). The last
  // character carries only four bits of the key, so both decode to the same bytes, and only a
  // strict decoder tells them apart.
  const Case cases[] = {
      {"plain", key, true},
      {"line end", key + "\n", true},
      {"blanks around", "  \t" + key + " \r\n", true},
      {"16-byte key", b64(Bytes(16, 7)), false},
      {"33-byte key", b64(Bytes(33, 7)), false},
      {"standard alphabet", standard, false},
      {"padding missing", key.substr(0, 43), false},
      {"unused bits set", key.substr(0, 42) + "5=", false},
      {"inner blank", key.substr(0, 20) + " " + key.substr(20), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Fernet::from_key(c.text);
    EXPECT_EQ(f.has_value(), c.ok);
    // A failed EXPECT does not stop the test, so `f` is checked again here: `error()` must not be
    // read from a result that holds a value.
    if (!c.ok && !f) {
      EXPECT_EQ(f.error().code, FernetError::Code::BadKey);
      EXPECT_EQ(f.error().text(), "not a valid Fernet key");
    }
  }
}

TEST(FernetKey, GeneratedKeysAre44CharactersOfFreshRandomness) {
  const std::string a = Fernet::generate_key();
  const std::string b = Fernet::generate_key();
  EXPECT_EQ(a.size(), 44u);
  EXPECT_EQ(a.back(), '=');
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(Fernet::from_key(a).has_value());
}

TEST(Fernet, PublishedVectorDecrypts) { EXPECT_EQ(vector_fernet().decrypt(kVectorToken).value(), "hello"); }

TEST(Fernet, RoundTripsTextsAndStampsTheTime) {
  const Fernet f = Fernet::from_key(Fernet::generate_key()).value();
  std::string large;
  // The line number keeps the text from repeating, and the multi-byte characters end up at varying
  // positions within the 16-byte blocks.
  for (int i = 0; large.size() < 300'000; ++i) large += "line " + std::to_string(i) + " — ünïcode ✓\n";
  const std::string texts[] = {
      "", "a", std::string(15, 'x'), std::string(16, 'x'), std::string(17, 'x'), "héllo 日本語 🙂", large};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    const auto before = std::chrono::system_clock::now();
    const std::string token = f.encrypt(text);
    const Bytes raw = unb64(token);
    // 25 bytes of header, the padded ciphertext and 32 bytes of MAC. A text of 15 bytes gives 73,
    // while one of 16 gives 89, because a full last block is followed by a whole block of padding.
    // It is an ASSERT because the bytes are indexed next.
    ASSERT_EQ(raw.size(), 25 + (text.size() / 16 + 1) * 16 + 32);
    EXPECT_EQ(raw[0], 0x80);
    std::uint64_t stamp = 0;
    // Reads bytes 1 to 8 back as a big-endian number of seconds.
    for (int i = 1; i <= 8; ++i) stamp = (stamp << 8) | raw[static_cast<std::size_t>(i)];
    const auto secs = [](auto t) {
      return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    // The stamp must lie between the clock readings taken before and after. Both are cut to whole
    // seconds, as the stamp is, so a call within one second passes.
    EXPECT_GE(static_cast<std::int64_t>(stamp), secs(before));
    EXPECT_LE(static_cast<std::int64_t>(stamp), secs(std::chrono::system_clock::now()));
    EXPECT_EQ(f.decrypt(token).value(), text);
    EXPECT_NE(f.encrypt(text), token) << "each token draws its own IV";
  }
  // The empty text: 73 bytes, 100 characters.
  EXPECT_EQ(f.encrypt("").size(), 100u);
}

TEST(Fernet, IgnoresBlanksAroundATokenAndItsAge) {
  const Fernet f = vector_fernet();
  EXPECT_EQ(f.decrypt(std::string(kVectorToken) + "\n").value(), "hello");
  EXPECT_EQ(f.decrypt(" \t" + std::string(kVectorToken) + "\r\n").value(), "hello");
  // Second 1 of 1970 is accepted: `decrypt` sets no limit on a token's age.
  EXPECT_EQ(f.decrypt(build(kVectorKey, {.time = 1, .plaintext = "from long ago"})).value(), "from long ago");
  EXPECT_EQ(f.decrypt(build(kVectorKey, {.time = 0, .plaintext = "epoch"})).value(), "epoch");
}

TEST(Fernet, RefusesEveryDamagedToken) {
  const Fernet f = vector_fernet();
  const std::string good(kVectorToken);
  // Always puts in a different character that is still in the alphabet, so the token fails for its
  // content and not for being bad base64.
  auto changed_at = [&](std::size_t i) {
    std::string t = good;
    t[i] = t[i] == 'A' ? 'B' : 'A';
    return t;
  };
  Bytes raw = unb64(good);
  // The smallest possible token is 73 bytes (1 + 8 + 16 + 16 + 32), which is the size of this one,
  // so 72 is just one too few.
  raw.resize(72);
  const std::string short72 = b64(raw);

  struct Case {
    std::string name;
    std::string token;
  };
  // The changed positions fall in different fields: character 15 decodes into the IV and character
  // 40 into the ciphertext. Ending in "B==" alters only bits that decoding discards, so the MAC
  // would still match and the base64 check has to refuse it. The cases from `build` carry a valid
  // MAC and so test the version, padding, block length and UTF-8 checks themselves.
  const Case cases[] = {
      {"first character changed", changed_at(0)},
      {"IV character changed", changed_at(15)},
      {"ciphertext character changed", changed_at(40)},
      {"MAC character changed", changed_at(good.size() - 4)},
      {"last character's unused bits set", good.substr(0, good.size() - 3) + "B=="},
      {"shortened to 72 bytes", short72},
      {"version 0x81", build(kVectorKey, {.version = 0x81, .plaintext = "hello"})},
      {"plaintext not UTF-8", build(kVectorKey, {.plaintext = "caf\xE9"})},
      {"plaintext a lone surrogate", build(kVectorKey, {.plaintext = "\xED\xA0\x80"})},
      {"padding byte 0", build(kVectorKey, {.plaintext = std::string(15, 'a') + '\0', .pkcs7 = false})},
      {"padding byte 17", build(kVectorKey, {.plaintext = std::string(15, 'a') + '\x11', .pkcs7 = false})},
      {"padding bytes unequal",
       build(kVectorKey, {.plaintext = std::string(13, 'a') + "\x02\x03\x03", .pkcs7 = false})},
      {"ciphertext not whole blocks", build(kVectorKey, {.plaintext = "hello", .after_cipher = {1, 2, 3}})},
      {"another key's token", Fernet::from_key(Fernet::generate_key()).value().encrypt("hello")},
      {"standard alphabet",
       [&] {
         // Each encryption draws a new IV, so repeating it soon yields a token with "-" or "_".
         // Without one, the swap to the standard alphabet would change nothing and the token would
         // still be good.
         std::string t;
         while (t.find_first_of("-_") == std::string::npos) t = f.encrypt("hello");
         for (auto& c : t) c = c == '-' ? '+' : c == '_' ? '/' : c;
         return t;
       }()},
      {"padding removed", good.substr(0, good.size() - 2)},
      {"not base64", "not a token!"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = f.decrypt(c.token);
    ASSERT_FALSE(plain.has_value()) << *plain;
    // Whatever the damage, the error is the same, so a caller can't tell which check refused the
    // token.
    EXPECT_EQ(plain.error(), FernetError::invalid_token());
    EXPECT_EQ(plain.error().text(), "invalid token");
  }
  // The builder itself makes good tokens when nothing is wrong.
  EXPECT_EQ(f.decrypt(build(kVectorKey, {.plaintext = "hello"})).value(), "hello");
}

// Another implementation of the format: Python's `cryptography`, when the system Python has it.
bool python_has_fernet() {
  // The result is 0 only if the interpreter starts and the import succeeds, so a machine without
  // Python counts as lacking the module.
  return std::system("/usr/bin/python3 -c 'import cryptography.fernet' >/dev/null 2>&1") == 0;
}

// Takes the request path and the result path as arguments. Answers keep the order of the request,
// so they can be matched by index, and a refused token becomes null. Plaintexts travel as hex,
// which lets them be compared byte for byte.
constexpr std::string_view kPeerScript = R"(import json, sys
from cryptography.fernet import Fernet, InvalidToken
req = json.load(open(sys.argv[1]))
f = Fernet(req["key"].encode())
out = {"decrypted": [], "encrypted": []}
for t in req["tokens"]:
    try:
        out["decrypted"].append(f.decrypt(t.encode()).hex())
    except InvalidToken:
        out["decrypted"].append(None)
for p in req["plain_hex"]:
    out["encrypted"].append(f.encrypt(bytes.fromhex(p)).decode())
json.dump(out, open(sys.argv[2], "w"))
)";

std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a negative char the shift would index in front of the digits.
  // Byte 0xE9 gives "e9".
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(Fernet, InteroperatesWithPythonCryptography) {
  if (!python_has_fernet()) GTEST_SKIP() << "/usr/bin/python3 lacks the cryptography module";
  testing::TempDir dir;
  const std::string key = Fernet::generate_key();
  const Fernet f = Fernet::from_key(key).value();

  std::string large;
  for (int i = 0; large.size() < 1'000'000; ++i) large += std::to_string(i) + " ñ 中文 😀 ";
  const std::vector<std::string> texts = {"", "hello, world", "naïve café — 日本語 🙂", large};

  Json req;
  req["key"] = key;
  req["tokens"] = Json::array();
  req["plain_hex"] = Json::array();
  for (const auto& t : texts) {
    req["tokens"].push_back(f.encrypt(t));
    req["plain_hex"].push_back(hex(t));
  }
  std::string tampered = f.encrypt("secret");
  // Character 30 decodes into the IV, which the MAC covers. The token goes in last, so its answer
  // is the last one.
  tampered[30] = tampered[30] == 'x' ? 'y' : 'x';
  req["tokens"].push_back(tampered);

  // Both streams are temporaries that close at the end of their statement, so the files are
  // complete before Python starts.
  std::ofstream(dir / "peer.py") << kPeerScript;
  std::ofstream(dir / "req.json") << json::dump(req);
  const std::string cmd = "/usr/bin/python3 " + (dir / "peer.py").string() + " " + (dir / "req.json").string() + " " +
                          (dir / "out.json").string();
  // An ASSERT, because the result file is read next and exists only if the script succeeded.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const Json out = json::parse(testing::read_file(dir / "out.json")).value();

  // One answer per text plus one for the tampered token: 4 + 1 = 5.
  ASSERT_EQ(out["decrypted"].size(), texts.size() + 1);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out["decrypted"][i], hex(texts[i])) << "our token, read there";
    const std::string theirs = out["encrypted"][i].get<std::string>();
    EXPECT_EQ(f.decrypt(theirs).value(), texts[i]) << "their token, read here";
    std::string broken = theirs;
    broken[40] = broken[40] == 'Q' ? 'R' : 'Q';
    EXPECT_FALSE(f.decrypt(broken).has_value()) << "their token, tampered";
  }
  EXPECT_TRUE(out["decrypted"].back().is_null()) << "our tampered token is refused there";
}

}  // namespace
}  // namespace quorvia::fernet
