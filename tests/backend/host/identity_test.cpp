#include "backend/host/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "tests/support/processes.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::host::identity {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::output_of;
using testing::read_file;

constexpr const char* kOpenssl = "/usr/bin/openssl";

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// An old file that others may read.
void write(const fs::path& path, std::string_view text) {
  testing::write_file(path, text);
  fs::permissions(path, fs::perms(0644));
}

// "notBefore=Dec 13 08:40:00 2026 GMT" as seconds since the epoch.
std::time_t openssl_time(std::string line) {
  line = line.substr(line.find('=') + 1);
  std::tm tm{};
  EXPECT_NE(::strptime(line.c_str(), "%b %d %H:%M:%S %Y", &tm), nullptr) << line;
  return ::timegm(&tm);
}

TEST(Identity, ANewIdentityIsAPrivateP256CertificateForTheName) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "probe-home";
  const std::time_t before = std::time(nullptr);
  auto made = init(dir, "  Work-Laptop-Chrome ", 8766);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(made->name, "work-laptop-chrome");
  EXPECT_EQ(made->port, 8766);
  EXPECT_EQ(made->dir, dir);

  // probe.json: compact, in its key order, no newline.
  const std::string json = read_file(dir / "probe.json");
  EXPECT_EQ(json, R"({"name":"work-laptop-chrome","port":8766,"key":")" + made->key + R"(","fingerprint":")" +
                      made->fingerprint + R"("})");
  EXPECT_EQ(made->key.size(), 43u);
  EXPECT_EQ(made->key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(load(dir), made.value());

  const std::string crt = (dir / "probe.crt").string();
  const std::string text = output_of(kOpenssl, {"x509", "-in", crt, "-noout", "-text"});
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("DNS:work-laptop-chrome\n"), std::string::npos);
  EXPECT_EQ(output_of(kOpenssl, {"x509", "-in", crt, "-noout", "-subject", "-nameopt", "RFC2253"}),
            "subject=CN=work-laptop-chrome\n");
  EXPECT_EQ(output_of(kOpenssl, {"x509", "-in", crt, "-noout", "-issuer", "-nameopt", "RFC2253"}),
            "issuer=CN=work-laptop-chrome\n");

  const std::time_t not_before = openssl_time(output_of(kOpenssl, {"x509", "-in", crt, "-noout", "-startdate"}));
  const std::time_t not_after = openssl_time(output_of(kOpenssl, {"x509", "-in", crt, "-noout", "-enddate"}));
  EXPECT_EQ(not_after - not_before, 3651 * 86400);
  EXPECT_GE(not_before, before - 86400);
  EXPECT_LE(not_before, std::time(nullptr) - 86400);

  // The fingerprint is the SHA-256 of the certificate's DER, as the desktop pins it.
  const fs::path der = tmp / "probe.der";
  (void)output_of(kOpenssl, {"x509", "-in", crt, "-outform", "DER", "-out", der.string()});
  const std::string digest = output_of(kOpenssl, {"dgst", "-sha256", "-r", der.string()});
  EXPECT_EQ(digest.substr(0, 64), made->fingerprint);

  // probe.key: unencrypted PKCS#8, the certificate's own key.
  const std::string key_pem = read_file(dir / "probe.key");
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << key_pem.substr(0, 40);
  EXPECT_EQ(output_of(kOpenssl, {"pkey", "-in", (dir / "probe.key").string(), "-pubout"}),
            output_of(kOpenssl, {"x509", "-in", crt, "-noout", "-pubkey"}));

  for (const char* file : {"probe.json", "probe.crt", "probe.key"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(mode_of(dir / file), 0600u);
  }
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3) << "no temporary file is left";
}

TEST(Identity, AStoredIdentityIsKeptWhateverIsAskedAndNothingIsWritten) {
  testing::TempDir tmp;
  auto first = init(tmp.path(), "first", 8767);
  ASSERT_TRUE(first.has_value());
  fs::remove(tmp / "probe.crt");  // only probe.json decides; the certificate is not checked here
  const ino_t json_inode = inode_of(tmp / "probe.json");
  const ino_t key_inode = inode_of(tmp / "probe.key");

  auto again = init(tmp.path(), "second", 9000);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again.value(), first.value());
  EXPECT_EQ(inode_of(tmp / "probe.json"), json_inode);
  EXPECT_EQ(inode_of(tmp / "probe.key"), key_inode);
  EXPECT_FALSE(fs::exists(tmp / "probe.crt"));
}

TEST(Identity, AnUnusableRecordIsReplacedWholeAndEndsPrivate) {
  const std::string kFingerprint(64, 'a');
  struct Case {
    std::string name, json;
  };
  const std::vector<Case> cases = {
      {"port out of range", R"({"name":"old","port":70000,"key":"k","fingerprint":")" + kFingerprint + "\"}"},
      {"port as a string", R"({"name":"old","port":"8766","key":"k","fingerprint":")" + kFingerprint + "\"}"},
      {"negative port", R"({"name":"old","port":-1,"key":"k","fingerprint":")" + kFingerprint + "\"}"},
      {"fractional port", R"({"name":"old","port":8766.5,"key":"k","fingerprint":")" + kFingerprint + "\"}"},
      {"no fingerprint", R"({"name":"old","port":8766,"key":"k"})"},
      {"name not a string", R"({"name":7,"port":8766,"key":"k","fingerprint":")" + kFingerprint + "\"}"},
      {"not an object", R"(["old",8766,"k"])"},
      {"not JSON", "{\"name\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    write(tmp / "probe.json", c.json);
    write(tmp / "probe.crt", "old certificate");
    write(tmp / "probe.key", "old key");
    const unsigned folder_mode = mode_of(tmp.path());
    EXPECT_EQ(load(tmp.path()), std::nullopt);

    auto made = init(tmp.path(), "fresh", 8768);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->name, "fresh");
    EXPECT_EQ(made->port, 8768);
    EXPECT_EQ(load(tmp.path()), made.value());
    EXPECT_TRUE(read_file(tmp / "probe.crt").starts_with("-----BEGIN CERTIFICATE-----"));
    EXPECT_TRUE(read_file(tmp / "probe.key").starts_with("-----BEGIN PRIVATE KEY-----"));
    for (const char* file : {"probe.json", "probe.crt", "probe.key"}) {
      SCOPED_TRACE(file);
      EXPECT_EQ(mode_of(tmp / file), 0600u) << "an old 0644 file must not stay readable by others";
    }
    EXPECT_EQ(mode_of(tmp.path()), folder_mode) << "an existing folder keeps its mode";
  }
}

TEST(Identity, LoadsARecordWithExtraKeysAndTheLargestPort) {
  testing::TempDir tmp;
  write(tmp / "probe.json", R"({"extra":true,"fingerprint":"ff","key":"k","port":65535,"name":"n"})");
  EXPECT_EQ(load(tmp.path()), (Identity{tmp.path(), "n", 65535, "k", "ff"}));
}

TEST(Identity, AWantedNameTheRuleRefusesBecomesProbe) {
  struct Case {
    std::string wanted, name;
  };
  const std::vector<Case> cases = {
      {std::string(64, 'a'), "probe"},
      {"-starts-with-hyphen", "probe"},
      {"", "probe"},
      {"has space", "probe"},
      {std::string(63, 'a'), std::string(63, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    testing::TempDir tmp;
    auto made = init(tmp / "a" / "b", c.wanted, 8766);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->name, c.name);
    EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  }
}

TEST(Identity, AFolderThatCannotBeMadeIsAnIoError) {
  testing::TempDir tmp;
  write(tmp / "file", "x");
  auto made = init(tmp / "file" / "probe", "name", 8766);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().code, IoErrorCode::io);
  EXPECT_NE(made.error().text().find((tmp / "file").string()), std::string::npos) << made.error().text();
}

TEST(Identity, KeysAndNoncesAreFreshAndWellFormed) {
  std::set<std::string> keys;
  std::set<std::string> nonces;
  for (int i = 0; i < 20; ++i) {
    const std::string key = new_key();
    const std::string nonce = new_nonce();
    EXPECT_EQ(key.size(), 43u);
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(nonce.size(), 64u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    keys.insert(key);
    nonces.insert(nonce);
  }
  EXPECT_EQ(keys.size(), 20u);
  EXPECT_EQ(nonces.size(), 20u);
}

TEST(Identity, FoldersAndPortsByBrowser) {
  EXPECT_EQ(dir_for("/h", "chrome"), "/h");
  EXPECT_EQ(dir_for("/h", "edge"), "/h/edge");
  EXPECT_EQ(dir_for("/h", "chromium"), "/h/chromium");
  EXPECT_EQ(default_port("chrome"), 8766);
  EXPECT_EQ(default_port("edge"), 8767);
  EXPECT_EQ(default_port("chromium"), 8768);
  EXPECT_EQ(default_port("brave"), 8766);
}

}  // namespace
}  // namespace quorvia::host::identity
