/*
 * Makes, stores and loads the identity that a browser's probe host serves with. The init function
 * returns a stored identity if load finds a usable one; otherwise it creates the folder, generates
 * a P-256 key and self-signed certificate in memory, and writes three files with the JSON record
 * last. That record carries the certificate's fingerprint, so record and certificate must come
 * from the same run. OpenSSL objects are held by owning pointers, and a failing step becomes an
 * IoError that names it.
 */
#include "backend/host/identity.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <span>

#include "backend/browser/protocol.hpp"
#include "backend/common/base64.hpp"
#include "backend/common/json.hpp"
#include "backend/crypto/digest.hpp"

namespace quorvia::host::identity {
namespace {

namespace fs = std::filesystem;

// One day, so that a peer whose clock runs up to a day behind does not find a new certificate not
// yet valid.
constexpr long kBackdateSeconds = 86'400;
constexpr long kLifetimeSeconds = 315'360'000;  // 3650 days
constexpr std::string_view kFallbackName = "probe";

// These deleters let every early return in make_certificate release what was built so far.
struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const noexcept { BIO_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;

std::string random_bytes(std::size_t count) {
  std::string raw(count, '\0');
  // Without secure randomness no key may be made; this is not input, so it is not an error value.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(count)) != 1) std::abort();
  return raw;
}

// Reports the oldest queued OpenSSL error and then empties the thread's queue, so that a later
// failure cannot pick up a stale reason. With nothing queued the text says "unknown error".
IoError generator_error(std::string_view step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  return IoError{IoErrorCode::other, {}, fmt::format("generating the certificate ({}): {}", step, reason)};
}

// BIO_get_mem_data only lends a pointer into the BIO's own buffer, so the text is copied out
// before the BIO is freed.
std::optional<std::string> bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

struct Certificate {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;
};

// A self-signed ECDSA P-256 certificate whose subject is only CN=`name` and whose one alternative name is
// DNS:`name`. `name` is a machine name, so it holds nothing that the extension syntax would read.
std::expected<Certificate, IoError> make_certificate(const std::string& name) {
  PkeyPtr key{EVP_EC_gen("P-256")};
  if (!key) return std::unexpected(generator_error("key"));
  X509Ptr cert{X509_new()};
  if (!cert) return std::unexpected(generator_error("certificate"));

  const std::string serial = random_bytes(16);
  // Only 15 of the 16 bytes are used, and BN_bin2bn reads them as unsigned, so the serial stays
  // below 2^120, within the 20 octets X.509 allows.
  BIGNUM* serial_bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 15, nullptr);  // positive
  // The number is written into the serial that the certificate already owns. BN_free accepts null,
  // so one call below covers both outcomes.
  const bool serial_set = serial_bn != nullptr && BN_to_ASN1_INTEGER(serial_bn, X509_get_serialNumber(cert.get()));
  BN_free(serial_bn);
  std::time_t now = std::time(nullptr);
  if (!serial_set || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -kBackdateSeconds, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, kLifetimeSeconds, &now) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return std::unexpected(generator_error("fields"));
  }
  // This pointer belongs to the certificate: adding the entry edits the subject in place, and it
  // must not be freed here. The issuer is copied from it afterwards, so the name has to be
  // complete first; equal names are what a self-signed certificate needs.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return std::unexpected(generator_error("subject"));
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject in the extension context, and no configuration
  // database is attached.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string san = "DNS:" + name;
  ExtPtr ext{X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str())};
  // X509_add_ext stores a copy, so `ext` still frees its own object.
  if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return std::unexpected(generator_error("alternative name"));
  // Signing comes after all fields and extensions are set, because the signature covers them and a
  // later change would invalidate it. Success returns the signature's size, not 1, hence the test
  // for zero or less.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return std::unexpected(generator_error("signature"));

  BioPtr cert_bio{BIO_new(BIO_s_mem())};
  BioPtr key_bio{BIO_new(BIO_s_mem())};
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(generator_error("PEM"));
  }
  auto cert_pem = bio_text(cert_bio.get());
  auto key_pem = bio_text(key_bio.get());
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so both paths below release it
  // with OPENSSL_free, which also accepts null.
  const int der_size = i2d_X509(cert.get(), &der);
  if (!cert_pem || !key_pem || der_size <= 0) {
    OPENSSL_free(der);
    return std::unexpected(generator_error("encoding"));
  }
  // Hashes the DER bytes rather than the PEM text, so line breaks or armour in the file do not
  // affect the fingerprint.
  std::string fingerprint =
      protocol::fingerprint_of(std::span<const std::uint8_t>(der, static_cast<std::size_t>(der_size)));
  OPENSSL_free(der);
  return Certificate{std::move(*cert_pem), std::move(*key_pem), std::move(fingerprint)};
}

}  // namespace

fs::path dir_for(const fs::path& probe_home, std::string_view browser) {
  if (browser == "chrome") return probe_home;
  // With a probe home of /p, "edge" gives /p/edge while "chrome" stays at /p.
  return probe_home / browser;
}

std::uint16_t default_port(std::string_view browser) {
  if (browser == "edge") return 8767;
  if (browser == "chromium") return 8768;
  return 8766;
}

std::optional<Identity> load(const fs::path& dir) {
  auto text = read_file(dir / kJsonFile);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const Json* port = json::find(*value, "port");
  auto name = json::string_at(*value, "name");
  auto key = json::string_at(*value, "key");
  auto fingerprint = json::string_at(*value, "fingerprint");
  if (!name || !key || !fingerprint || port == nullptr) return std::nullopt;
  std::uint16_t port_number = 0;
  // The unsigned case is tested first because is_number_integer is true for it as well. The range
  // is checked before narrowing: 65536 would otherwise wrap to 0. A value such as 8766.0 is a
  // float and is refused.
  if (port->is_number_unsigned()) {
    if (port->get<std::uint64_t>() > 65535) return std::nullopt;
    port_number = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  } else if (port->is_number_integer()) {
    const auto signed_port = port->get<std::int64_t>();
    if (signed_port < 0 || signed_port > 65535) return std::nullopt;
    port_number = static_cast<std::uint16_t>(signed_port);
  } else {
    return std::nullopt;
  }
  return Identity{dir, std::move(*name), port_number, std::move(*key), std::move(*fingerprint)};
}

std::expected<Identity, IoError> init(const fs::path& dir, std::string_view wanted_name, std::uint16_t wanted_port) {
  // Returning here keeps the key and fingerprint stable when set-up runs again; new ones would no
  // longer match what a desktop has stored.
  if (auto stored = load(dir)) return *stored;
  const std::string name = protocol::normalize_name(wanted_name).value_or(std::string(kFallbackName));
  if (auto made = create_folders(dir, 0700); !made) return std::unexpected(made.error());
  auto cert = make_certificate(name);
  if (!cert) return std::unexpected(cert.error());
  // Takes the normalised name, the same one the certificate carries, not the name the caller asked
  // for.
  Identity identity{dir, name, wanted_port, new_key(), cert->fingerprint};

  Json record = Json::object();
  record["name"] = identity.name;
  record["port"] = identity.port;
  record["key"] = identity.key;
  record["fingerprint"] = identity.fingerprint;
  if (auto w = write_private(dir / kCertFile, cert->cert_pem); !w) return std::unexpected(w.error());
  if (auto w = write_private(dir / kKeyFile, cert->key_pem); !w) return std::unexpected(w.error());
  // If an earlier write failed, load still finds no usable record, so the next init generates
  // everything afresh and replaces the leftover certificate and key.
  if (auto w = write_private(dir / kJsonFile, json::dump(record)); !w) return std::unexpected(w.error());
  return identity;
}

std::string new_key() { return base64::encode_url(random_bytes(32)); }

std::string new_nonce() { return digest::hex(random_bytes(32)); }

std::expected<void, IoError> write_private(const fs::path& path, std::string_view bytes) {
  // No temporary name is passed, so concurrent writers do not share one temporary file.
  return replace_file(path, bytes, 0600);
}

}  // namespace quorvia::host::identity
