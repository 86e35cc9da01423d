/*
 * Stores credentials in the database with the secret encrypted, and looks after the key file that
 * the encryption rests on. `ensure_key` gives the text of the key, reading it from the data folder
 * or writing a new one. `Locked` works on a connection that its caller already holds, and `Store`
 * borrows one through `db_.with` for a single operation. `Kept` answers repeated lookups from
 * memory as long as nothing has been committed since. Secrets are decrypted in `Locked::secret`,
 * whose failures are logged with their cause and passed on as a fixed text.
 */
#include "backend/core/credentials.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "backend/common/fd.hpp"
#include "backend/common/files.hpp"
#include "backend/common/log.hpp"

namespace quorvia::credentials {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModule = "quorvia::credentials";
constexpr std::string_view kKeyFile = "credentials.key";
// A key file is 44 characters; anything much longer is not a key, and is not read whole.
constexpr std::size_t kMaxKeyFileSize = 4096;

// `map` reads these by position, so the order here and the indexes there change together.
// SECRET_VALUE is left out, which keeps the encrypted text out of a `Credential`.
constexpr std::string_view kColumns = "CREDENTIAL_ID, NAME, VENDOR, BASE_URL, UPDATED_AT";

// The secret's read failures: the cause goes to the log only.
CredentialError storage_failure(const db::DbError& error) {
  log::event(log::Level::error, kModule, "db_error", {{"error", error.text()}});
  return CredentialError{CredentialErrorCode::storage, std::string(CredentialError::kStorageText)};
}

CredentialError undecryptable(const fernet::FernetError& error) {
  log::event(log::Level::error, kModule, "credential_crypto_error", {{"error", error.text()}});
  return CredentialError{CredentialErrorCode::undecryptable, std::string(CredentialError::kUndecryptableText)};
}

KeyFileError io_error(int err, std::string_view doing, const fs::path& path) {
  return KeyFileError{std::error_code(err, std::generic_category()),
                      fmt::format("{} {}: {}", doing, path.string(), std::strerror(err))};
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// May return more than `limit` bytes, by up to one buffer: with 4096 the loop still reads at
// exactly 4096 and can end at 5120. The caller takes a size above the limit as the sign of a file
// too large.
std::expected<std::string, KeyFileError> read_up_to(int fd, std::size_t limit, const fs::path& path) {
  std::string content;
  char buffer[1024];
  while (content.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno, "reading", path));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

// Writes a new key beside `path` and renames it into place, so that a crash leaves either the old file
// or the whole new one, never a truncated key.
std::expected<std::string, KeyFileError> write_new_key(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(KeyFileError{ec, fmt::format("creating {}: {}", folder.string(), ec.message())});

  const std::string key = fernet::Fernet::generate_key();
  auto written = files::replace(path, key, {.mode = 0600, .prefix = std::string(kKeyFile) + "."});
  if (!written) return std::unexpected(KeyFileError{written.error().error, written.error().text()});
  log::event(log::Level::info, kModule, "credentials_key_created", {{"file", path.string()}});
  return key;
}

// Moves a key file that holds no key out of the way, keeping it for whoever wants to recover it.
std::expected<void, KeyFileError> set_aside(const fs::path& folder, const fs::path& path) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string base = fmt::format("{}.damaged-{}", kKeyFile, now);
  fs::path aside = folder / base;
  // Two damaged files within one second must not overwrite each other.
  struct stat st {};
  // `lstat` also finds a dangling symbolic link, and `rename` would silently replace a file that
  // bears the name.
  for (int n = 2; ::lstat(aside.c_str(), &st) == 0; ++n) aside = folder / fmt::format("{}-{}", base, n);
  // On failure the file stays put and `ensure_key` stops, so that no new key is written over it.
  if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(io_error(errno, "renaming", path));
  if (::chmod(aside.c_str(), 0600) != 0) {
    log::event(log::Level::warn, kModule, "credentials_key_chmod_failed",
               {{"file", aside.string()}, {"error", std::strerror(errno)}});
  }
  log::event(log::Level::warn, kModule, "credentials_key_damaged", {{"moved_to", aside.string()}});
  return {};
}

}  // namespace

// Returns the key as text without surrounding white space. No file means a new key, a file with a
// valid key is used as it is, and one without is set aside and replaced. Failures to open or read
// it are returned and leave the file alone.
std::expected<std::string, KeyFileError> ensure_key(const fs::path& data_folder) {
  const fs::path path = data_folder / kKeyFile;
  // Non-blocking, so that a FIFO in its place cannot hang start-up; regular files read as usual.
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (fd.get() < 0) {
    // Only a file that is not there is made anew: any other failure may be passing, and the key it
    // holds protects every stored secret.
    if (errno != ENOENT) return std::unexpected(io_error(errno, "opening", path));
    return write_new_key(data_folder, path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno, "reading", path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "reading", path));

  auto content = read_up_to(fd.get(), kMaxKeyFileSize, path);
  if (!content) return std::unexpected(std::move(content).error());
  const std::string_view key = trim(*content);
  // The size is that of the untrimmed text: a valid key followed by 5000 spaces still counts as
  // damaged.
  if (content->size() <= kMaxKeyFileSize && fernet::Fernet::from_key(key)) {
    // 077 covers the rights of group and others: 0644 leaves 044 and is narrowed to 0600, while
    // 0400 leaves 0 and is not touched. A failed `fchmod` is logged and the key still used.
    if ((st.st_mode & 077) != 0) {
      if (::fchmod(fd.get(), 0600) == 0) {
        log::event(log::Level::warn, kModule, "credentials_key_permissions_narrowed",
                   {{"file", path.string()}, {"was", fmt::format("{:o}", st.st_mode & 0777)}});
      } else {
        log::event(log::Level::warn, kModule, "credentials_key_chmod_failed",
                   {{"file", path.string()}, {"error", std::strerror(errno)}});
      }
    }
    return std::string(key);
  }

  fd.close();
  // Moved before the new key is written, which goes to the same path and would otherwise replace
  // the damaged file. Secrets encrypted with the old key stay in the database but cannot be
  // decrypted with the new one.
  auto moved = set_aside(data_folder, path);
  if (!moved) return std::unexpected(std::move(moved).error());
  return write_new_key(data_folder, path);
}

Credential map(const db::Stmt& row) {
  return Credential{row.text_or_empty(0), row.text_or_empty(1), row.text_or_empty(2), row.text(3),
                    db::iso(row.text(4)).value_or(std::string())};
}

namespace {

// Three outcomes: an error when the database fails, an empty optional when no row matches, else
// the first row. `sql` must select `kColumns` and have one placeholder.
db::Result<std::optional<Credential>> find_one(db::Conn& conn, std::string_view sql, std::string_view arg) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind(1, arg);
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::optional<Credential>();
  return std::optional<Credential>(map(*stmt));
}

// Where several rows share the name, the one with the earliest CREATED_AT is taken. The text is
// put together on the first call and then shared.
const std::string& by_name_sql() {
  static const std::string sql =
      fmt::format("SELECT {} FROM config_CREDENTIALS WHERE NAME = ? ORDER BY CREATED_AT LIMIT 1", kColumns);
  return sql;
}

const std::string& by_id_sql() {
  static const std::string sql = fmt::format("SELECT {} FROM config_CREDENTIALS WHERE CREDENTIAL_ID = ?", kColumns);
  return sql;
}

}  // namespace

db::Result<Credential> Locked::create(std::string_view name, std::string_view vendor, std::string_view secret,
                                      std::string_view description, const std::optional<std::string>& base_url) {
  const std::string id = db::new_id();
  const std::string token = fernet_.encrypt(secret);
  auto inserted = conn_.run(
      "INSERT INTO config_CREDENTIALS (CREDENTIAL_ID, NAME, VENDOR, SECRET_VALUE, DESCRIPTION, BASE_URL, "
      "CREATED_AT, UPDATED_AT) VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
      id, name, vendor, token, description, base_url);
  if (!inserted) return std::unexpected(std::move(inserted).error());
  // Read back under the same lock, so nobody can remove the row in between.
  auto row = find_one(conn_, by_id_sql(), id);
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::unexpected(db::DbError{1, "credential not found after insert"});
  return std::move(**row);
}

db::Result<std::optional<Credential>> Locked::by_name(std::string_view name) {
  return find_one(conn_, by_name_sql(), name);
}

std::expected<std::optional<Secret>, CredentialError> Locked::secret(std::string_view id) {
  // Both columns come from one row in one statement, so the secret and the address that goes with
  // it cannot be from before and after a `replace`.
  auto stmt = conn_.prepare("SELECT SECRET_VALUE, BASE_URL FROM config_CREDENTIALS WHERE CREDENTIAL_ID = ?");
  if (!stmt) return std::unexpected(storage_failure(stmt.error()));
  stmt->bind(1, id);
  auto found = stmt->step();
  if (!found) return std::unexpected(storage_failure(found.error()));
  if (!*found) return std::optional<Secret>();
  auto value = fernet_.decrypt(stmt->text_or_empty(0));
  if (!value) return std::unexpected(undecryptable(value.error()));
  return std::optional<Secret>(Secret{std::move(*value), stmt->text(1)});
}

// Writes both values at once; `base_url` is written even when it is empty, in place of the earlier
// address. CREATED_AT stays, so the order `by_name` goes by does not change. An `id` without a row
// changes nothing and is no error.
db::Result<void> Locked::replace(std::string_view id, std::string_view secret,
                                 const std::optional<std::string>& base_url) {
  const std::string token = fernet_.encrypt(secret);
  return conn_.run(
      "UPDATE config_CREDENTIALS SET SECRET_VALUE = ?, BASE_URL = ?, UPDATED_AT = CURRENT_TIMESTAMP "
      "WHERE CREDENTIAL_ID = ?",
      token, base_url, id);
}

db::Result<Credential> Store::create(std::string_view name, std::string_view vendor, std::string_view secret,
                                     std::string_view description, const std::optional<std::string>& base_url) {
  return db_.with(
      [&](db::Conn& conn) { return Locked(conn, fernet_).create(name, vendor, secret, description, base_url); });
}

db::Result<std::optional<Credential>> Store::by_id(std::string_view id) {
  return db_.with([&](db::Conn& conn) { return find_one(conn, by_id_sql(), id); });
}

db::Result<std::optional<Credential>> Store::by_name(std::string_view name) {
  return db_.with([&](db::Conn& conn) { return Locked(conn, fernet_).by_name(name); });
}

std::expected<std::optional<Secret>, CredentialError> Store::secret(std::string_view id) {
  return db_.with([&](db::Conn& conn) { return Locked(conn, fernet_).secret(id); });
}

db::Result<void> Store::replace(std::string_view id, std::string_view secret,
                                const std::optional<std::string>& base_url) {
  return db_.with([&](db::Conn& conn) { return Locked(conn, fernet_).replace(id, secret, base_url); });
}

// `changes` tells of the connection's latest statement, so it has to be read before the lock is
// given up; false means no row had this `id`.
db::Result<bool> Store::remove(std::string_view id) {
  return db_.with([&](db::Conn& conn) -> db::Result<bool> {
    auto deleted = conn.run("DELETE FROM config_CREDENTIALS WHERE CREDENTIAL_ID = ?", id);
    if (!deleted) return std::unexpected(std::move(deleted).error());
    return conn.changes() > 0;
  });
}

namespace {

// The kept value of `key` while nothing has been committed since it was read, else `read` run and, when it
// succeeds, kept. Under the connection's lock and then `mutex`, always in that order.
template <typename T, typename Read>
auto kept_or_read(std::mutex& mutex, std::map<std::string, T, std::less<>>& kept, std::size_t limit,
                  const db::Conn& conn, std::string_view key, Read read) -> decltype(read()) {
  {
    std::lock_guard lock(mutex);
    if (auto it = kept.find(key); it != kept.end() && db::unchanged_since(conn, it->second.seen)) {
      return it->second.value;
    }
  }
  // Taken before the read, so that a commit landing during it is not taken as seen.
  const db::Seen before = db::seen(conn);
  auto value = read();
  // Errors are not kept, so the next call tries again. An empty optional is a success and is kept:
  // a name that does not exist is not looked up again until something is committed.
  if (!value) return value;
  std::lock_guard lock(mutex);
  // At the limit everything goes, not just the oldest entry; that bounds the map without tracking
  // use, at the price of reading again.
  if (kept.size() >= limit) kept.clear();
  kept.insert_or_assign(std::string(key), T{db::seen_after_read(before, conn), *value});
  return value;
}

}  // namespace

db::Result<std::optional<Credential>> Kept::by_name(db::Db& db, std::string_view name) {
  return db.with([&](db::Conn& conn) {
    return kept_or_read(mutex_, names_, kMaxKept, conn, name, [&] { return find_one(conn, by_name_sql(), name); });
  });
}

// Entries go by `id` alone and `fernet` has no part in the match, so after a change of key
// `forget` has to come first, or a value decrypted with the old one may be returned.
std::expected<std::optional<Secret>, CredentialError> Kept::secret(db::Db& db, const fernet::Fernet& fernet,
                                                                   std::string_view id) {
  return db.with([&](db::Conn& conn) {
    return kept_or_read(mutex_, secrets_, kMaxKept, conn, id, [&] { return Locked(conn, fernet).secret(id); });
  });
}

// Takes `mutex_` without the connection's lock; that keeps to the lock order above, because no
// connection is asked for while it is held.
void Kept::forget() {
  std::lock_guard lock(mutex_);
  names_.clear();
  secrets_.clear();
}

}  // namespace quorvia::credentials
