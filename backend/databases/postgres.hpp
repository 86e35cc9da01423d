#pragma once
// Connections to the person's own PostgreSQL servers (libpq), one per call: opened for one connection of
// an agent's "postgres_databases", used, and closed when the `Client` goes. There is no pool.
//
// What the program does is decided only by the connection record: every libpq parameter that the
// environment (PG* variables), ~/.pgpass, a service file or ~/.postgresql client certificates could
// supply is given explicitly, and the host is resolved here, so none of them changes where a password
// goes or how TLS is checked. "verify" checks the server certificate against the system's bundle of
// public roots and the host name; "require" insists on TLS but accepts any certificate; "disable" never
// uses TLS.
//
// All waiting is asynchronous on the calling coroutine's executor and honours cancellation; every wait
// is bounded on the client side as well as by the server's statement time-out. A connection closed while
// a statement still runs (a Stop, a time-out, an answer cut short) first asks the server to cancel that
// statement, on a thread of its own that nothing waits for, so that it ends on the server too.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"

struct pg_conn;

namespace quorvia::credentials {
class Store;
}

namespace quorvia::postgres {

enum class Ssl { verify, require, disable };

// One connection of an agent's setting "postgres_databases" (postgres_tools reads them). It never holds a
// password: `password_id` names the credential that does (empty when there is none).
struct Connection {
  std::string name;
  std::string description;
  std::string host;
  std::uint16_t port = 5432;
  std::string database;
  std::string user;
  Ssl ssl = Ssl::verify;
  bool changes = false;
  std::string password_id;
};

// The limits of one tool call.
struct CallLimits {
  std::chrono::milliseconds connect{10'000};    // resolving, TCP, TLS, start-up and authentication
  std::chrono::milliseconds statement{30'000};  // the session's statement_timeout on the server
  // How long the client waits for a statement's answers: the server's own time-out plus a margin, so a
  // server that stops answering altogether cannot hold the caller.
  std::chrono::milliseconds answer{35'000};
  std::chrono::milliseconds total{45'000};  // the whole tool call, connecting included
};

// An open connection; closes it when destroyed. Move-only.
class Client {
 public:
  Client();
  // Takes ownership of an open libpq connection made for `connection`.
  Client(pg_conn* conn, Connection connection, CallLimits limits);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  [[nodiscard]] pg_conn* handle() const { return conn_.get(); }
  [[nodiscard]] const Connection& connection() const { return connection_; }
  [[nodiscard]] CallLimits limits() const { return limits_; }
  // Closes the connection now (the server rolls back whatever it had open, and a statement still running
  // is cancelled); the client is unusable after.
  void close();

 private:
  struct Finish {
    void operator()(pg_conn* conn) const noexcept;
  };
  std::unique_ptr<pg_conn, Finish> conn_;
  Connection connection_;
  CallLimits limits_;
};

// "PostgreSQL: {host}:{port} did not answer within {seconds} seconds."
[[nodiscard]] std::string no_answer(const Connection& connection, std::chrono::milliseconds limit);

// The session options sent at start-up: "-c statement_timeout={ms}", plus
// " -c default_transaction_read_only=on" when the connection may not change data.
[[nodiscard]] std::string session_options(const Connection& connection, const CallLimits& limits);

// Opens a connection (TLS as the record's `ssl` says), with `password` when one is given. Fails with a
// sentence beginning "PostgreSQL: ": the server's own message when the server refused, else the client's
// description, or `no_answer` when the connect limit passed.
asio::awaitable<std::expected<Client, std::string>> connect(Connection connection, std::optional<std::string> password,
                                                            CallLimits limits);

// Runs one query and answers the first column of its first row as text (nothing for SQL NULL); a query
// that gives no row fails. Bounded by the client's answer limit (`no_answer` with that limit, after which
// the client is closed).
asio::awaitable<std::expected<std::optional<std::string>, std::string>> first_value(Client& client, std::string sql);

// The text cut to its first 2000 characters followed by "…" when it is longer.
[[nodiscard]] std::string cut(std::string_view text);

// One column of a statement's answer: its name and the type's oid.
struct Column {
  std::string name;
  std::uint32_t type = 0;
};

// `sql`, one statement that answers `columns`, as a statement that answers the same columns with every
// value as its text cut on the server to one character more than a value keeps, SQL NULL kept. Where the
// server `counts_bytes` (SQL_ASCII), the cut keeps as many bytes as that many characters may take.
[[nodiscard]] std::string cut_on_server(std::string_view sql, const std::vector<Column>& columns,
                                        bool counts_bytes = false);

// The sentence that refuses, on a read-only connection, a statement that writes outside the database.
inline constexpr std::string_view kWritesOutsideText =
    "PostgreSQL: this connection is read only, and this statement would write outside the database (COPY "
    "... TO a file or a program, lo_export, or another writer of the server's files); it was not run.";

// Whether `sql` writes outside the database: a COPY whose target is not STDOUT or that names a PROGRAM,
// or a call of a server-side writer of files (lo_export, adminpack's pg_file_*) or of a dblink function
// that runs a statement (dblink, dblink_exec, dblink_open, dblink_send_query). The text is read as
// PostgreSQL's lexer reads it (comments, quoted and U&"" names with their UESCAPE, strings, dollar
// quotes), and a string is read in turn only where PostgreSQL runs it: the body of a DO block, a PL/pgSQL
// EXECUTE, the statement given to query_to_xml, crosstab and the like. A block that runs statements it
// builds at run time has every string in it read, a writer's name anywhere counting. A read-only
// transaction does not stop these writers; only the role's rights do, and no reading of the text holds
// against a role that may write the server's files or run programs (see `Tested::warning`).
[[nodiscard]] bool writes_outside_database(std::string_view sql);

// The sentences that answer a COPY whose data cannot go through the tool.
inline constexpr std::string_view kCopyFromStdinText =
    "PostgreSQL: COPY ... FROM STDIN reads data that this tool cannot send; the copy was stopped and nothing was "
    "copied. Use INSERT to add rows.";
inline constexpr std::string_view kCopyBinaryText =
    "PostgreSQL: COPY ... TO STDOUT in binary format cannot be shown as text; use the text or csv format, or a "
    "SELECT.";

// Runs one SQL statement: first a prepare on the server (which refuses anything but exactly one
// statement), then, inside "START TRANSACTION READ ONLY" ... "ROLLBACK" when `read_only`, the statement
// itself; when `read_only`, a statement that `writes_outside_database` is refused with
// `kWritesOutsideText` before anything is sent. Answers {"columns", "rows", "truncated"} for a statement that describes
// rows (every value as the server's text, null for NULL; at most 200 rows and about 48,000 bytes of them, values cut at
// 2000 characters), else {"rows_affected"}. A COPY ... TO STDOUT answers its lines the same way, split into
// values as its text or csv options say, the columns named by its header line when it has one and else
// "column1", "column2" ...; a binary one answers `kCopyBinaryText`. A COPY ... FROM STDIN is ended at
// once with an error, so the server copies nothing, and answers `kCopyFromStdinText`. A read-only run stops reading at
// the first row past the limits and closes the connection; a run that may change data reads to the end, so a change is
// either committed or failed when the answer comes. Bounded by the client's answer limit, after which the client is
// closed.
asio::awaitable<std::expected<Json, std::string>> run_sql(Client& client, std::string sql, bool read_only);

// What the connection test found.
struct Tested {
  std::string version;                 // the server's version text
  std::optional<std::string> warning;  // `kUnsafeRoleText` when the role may write outside the database
};

inline constexpr std::string_view kUnsafeRoleText =
    "This role is a superuser or may write the server's files or run programs on it (pg_write_server_files, "
    "pg_execute_server_program), so \"Read only\" cannot hold against it: statements can change files and data "
    "through the server. Use a role without those rights.";

// The connection test of the agent settings page. `entry` is the connection as the page holds it (it may
// carry a typed "password"); `config` the agent's settings as stored (null for an unknown agent). A
// saved password is used only for the server, port, database and user it was saved with. Answers the
// server's version text, with the warning when the role is a superuser or a member of
// pg_write_server_files or pg_execute_server_program, or the sentence saying why not.
asio::awaitable<std::expected<Tested, std::string>> test(credentials::Store* store, Json entry, Json config,
                                                         CallLimits limits = {});

}  // namespace quorvia::postgres
