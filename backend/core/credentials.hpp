#pragma once
// Secrets the person gives the system (provider keys, database passwords, paired machines' keys), kept in
// config_CREDENTIALS only as Fernet tokens under the key of `credentials.key` in the data folder.
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "backend/crypto/fernet.hpp"
#include "backend/store/db.hpp"
#include "backend/store/memo.hpp"

namespace quorvia::credentials {

// A failure to read or write the key file: the operating system's error and what was being done.
struct KeyFileError {
  std::error_code error;
  std::string detail;  // e.g. "reading /path/credentials.key: Permission denied"
  [[nodiscard]] const std::string& text() const { return detail; }
};

// The key text of `<data_folder>/credentials.key` (44 characters, white space trimmed), made on first use.
//  - No file: the folder is created with its parents and a new key is written.
//  - A file that holds something other than a 32-byte key (including an empty or truncated one) is kept
//    as `credentials.key.damaged-<unix seconds>` (0600) with a warning, and a new key is written. Secrets
//    stored under the old key no longer decrypt, but the old key is not lost.
//  - Any other failure to read it (permissions, I/O) is answered as the error and nothing is written.
// A key is written atomically: a temporary file created 0600 beside it, flushed to disk, renamed over
// `credentials.key`. A key file that others may read is narrowed to 0600 with a warning.
[[nodiscard]] std::expected<std::string, KeyFileError> ensure_key(const std::filesystem::path& data_folder);

// What the store tells about a credential; never the secret.
struct Credential {
  std::string id;
  std::string name;
  std::string vendor;
  std::optional<std::string> base_url;
  std::string updated_at;  // "YYYY-MM-DDTHH:MM:SS", UTC, no zone designator
  friend bool operator==(const Credential&, const Credential&) = default;
};

// A decrypted secret.
struct Secret {
  std::string value;
  std::optional<std::string> base_url;
  friend bool operator==(const Secret&, const Secret&) = default;
};

// A secret that could not be read: the database failed (`storage`), or its token does not decrypt under
// this key (`undecryptable`, e.g. one made under an earlier key). The cause is logged where it happens;
// `detail` is the sentence for the person, which never holds it.
enum class CredentialErrorCode { storage, undecryptable };
struct CredentialError {
  static constexpr std::string_view kStorageText = "The database could not be read or written.";
  static constexpr std::string_view kUndecryptableText = "A stored credential could not be read.";

  CredentialErrorCode code = CredentialErrorCode::storage;
  std::string detail;
};

// A `Credential` from a row of the columns CREDENTIAL_ID, NAME, VENDOR, BASE_URL, UPDATED_AT, in that order.
[[nodiscard]] Credential map(const db::Stmt& row);

// The store's statements on a connection the caller already holds inside `Db::with`, for callers that
// must look up and write under one lock. Same contracts as the `Store` members of the same names; both
// references must outlive it.
class Locked {
 public:
  Locked(db::Conn& conn, const fernet::Fernet& fernet) : conn_(conn), fernet_(fernet) {}

  [[nodiscard]] db::Result<Credential> create(std::string_view name, std::string_view vendor, std::string_view secret,
                                              std::string_view description,
                                              const std::optional<std::string>& base_url = std::nullopt);
  [[nodiscard]] db::Result<std::optional<Credential>> by_name(std::string_view name);
  [[nodiscard]] std::expected<std::optional<Secret>, CredentialError> secret(std::string_view id);
  [[nodiscard]] db::Result<void> replace(std::string_view id, std::string_view secret,
                                         const std::optional<std::string>& base_url);

 private:
  db::Conn& conn_;
  const fernet::Fernet& fernet_;
};

// A short-lived view of the credentials table. Borrows the database and the key; both must outlive it.
// Every statement runs under the database lock; nothing is retried.
class Store {
 public:
  Store(db::Db& db, const fernet::Fernet& fernet) : db_(db), fernet_(fernet) {}

  // Encrypts `secret` and stores it under a new id; answers the row as stored.
  [[nodiscard]] db::Result<Credential> create(std::string_view name, std::string_view vendor, std::string_view secret,
                                              std::string_view description,
                                              const std::optional<std::string>& base_url = std::nullopt);
  [[nodiscard]] db::Result<std::optional<Credential>> by_id(std::string_view id);
  // The oldest credential of that name (names are not unique).
  [[nodiscard]] db::Result<std::optional<Credential>> by_name(std::string_view name);
  // The decrypted secret; nothing for an unknown id. A database failure answers `storage`, a token that
  // does not decrypt (e.g. made under an earlier key) `undecryptable`; both are logged at error level.
  [[nodiscard]] std::expected<std::optional<Secret>, CredentialError> secret(std::string_view id);
  // Stores `secret` encrypted anew and overwrites the base address (NULL when absent). An unknown id
  // changes nothing and is no error.
  [[nodiscard]] db::Result<void> replace(std::string_view id, std::string_view secret,
                                         const std::optional<std::string>& base_url);
  // Whether a row was removed.
  [[nodiscard]] db::Result<bool> remove(std::string_view id);

 private:
  db::Db& db_;
  const fernet::Fernet& fernet_;
};

// Credentials looked up by name, and secrets decrypted, kept for callers that read the same ones on every
// request (a provider's key on each chat turn). What is kept stands only while no connection, in this process
// or another, has committed to the database since it was read: any commit (a key saved, replaced or removed,
// the data wiped) makes the next call read again. Failures are never kept. `forget` drops everything at once,
// for the moments a secret is known to change. Secrets are held in memory only. Any thread; the database and
// the key must outlive every call that names them.
class Kept {
 public:
  // As `Store::by_name`.
  [[nodiscard]] db::Result<std::optional<Credential>> by_name(db::Db& db, std::string_view name);
  // As `Store::secret`.
  [[nodiscard]] std::expected<std::optional<Secret>, CredentialError> secret(db::Db& db, const fernet::Fernet& fernet,
                                                                             std::string_view id);
  void forget();

 private:
  template <typename T>
  struct Entry {
    db::Seen seen;
    T value;
  };
  // Few credentials are read this way (one per provider); past this many, all are dropped and read again.
  static constexpr std::size_t kMaxKept = 32;

  std::mutex mutex_;
  std::map<std::string, Entry<std::optional<Credential>>, std::less<>> names_;
  std::map<std::string, Entry<std::optional<Secret>>, std::less<>> secrets_;
};

}  // namespace quorvia::credentials
