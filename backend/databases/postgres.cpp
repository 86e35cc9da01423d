#include "backend/databases/postgres.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/core/credentials.hpp"
#include "backend/databases/postgres_tools.hpp"

namespace quorvia::postgres {
namespace {

// A path that can never exist (nothing lives below /dev/null), given wherever libpq would otherwise look
// for a file of its own choosing: the password file, client certificates, root certificates in
// "require" mode, revocation lists.
constexpr const char* kNowhere = "/dev/null/quorvia-none";
// The public roots a "verify" connection trusts.
constexpr const char* kPublicRoots = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kNotThisConnection = "That saved password is not this connection's.";
constexpr std::string_view kRetype =
    "The saved password is for another server, database or user: type the password to test this connection.";

struct ClearResult {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ClearResult>;

// libpq's messages end with a line break and put hints on indented lines; one line reads better.
std::string one_line(std::string_view message) {
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    out += c;
  }
  return std::string(text::trim(out));
}

// The server's own message inside a connection failure ("... failed: FATAL:  {message}"), when the
// server reported one.
std::optional<std::string> server_message(std::string_view message) {
  for (std::string_view severity : {"FATAL:  ", "ERROR:  ", "PANIC:  "}) {
    const auto at = message.rfind(severity);
    if (at == std::string_view::npos) continue;
    const auto start = at + severity.size();
    return std::string(message.substr(start, message.find('\n', start) - start));
  }
  return std::nullopt;
}

std::string connection_error(PGconn* conn) {
  const std::string_view message = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
  if (auto server = server_message(message)) return "PostgreSQL: " + *server;
  return "PostgreSQL: " + one_line(message);
}

std::string result_error(PGconn* conn, const PGresult* result) {
  if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) {
    return fmt::format("PostgreSQL: {}", primary);
  }
  const char* message = PQresultErrorMessage(result);
  if (message == nullptr || *message == '\0') return connection_error(conn);
  return "PostgreSQL: " + one_line(message);
}

bool is_cancel(const boost::system::system_error& e) { return e.code() == boost::asio::error::operation_aborted; }

// Cancel requests whose thread has not ended yet: a server that stopped answering holds each for as long as
// a TCP connect may take, so their number is capped.
std::atomic<int> pending_cancels{0};
constexpr int kMaxPendingCancels = 16;

// Asks the server to cancel the statement that `conn` is running. PQcancel opens a connection of its own
// and waits for the server, with no time-out of its own, so it runs on a detached thread: no io thread
// waits for it, and neither does the program's shutdown. The request carries its own copy of what it needs,
// so `conn` may be closed at once.
void cancel_on_server(PGconn* conn) noexcept {
  if (pending_cancels.load() >= kMaxPendingCancels) return;
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  ++pending_cancels;
  try {
    std::thread([cancel] {
      std::array<char, 256> error{};
      (void)PQcancel(cancel, error.data(), static_cast<int>(error.size()));
      PQfreeCancel(cancel);
      --pending_cancels;
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);
    --pending_cancels;
  }
}

// Waits until libpq's socket is ready for reading or writing. The socket belongs to libpq: the descriptor
// object only borrows it and gives it back on every way out, cancellation included.
asio::awaitable<bool> wait_socket(PGconn* conn, bool for_write) {
  const int fd = PQsocket(conn);
  if (fd < 0) co_return false;
  const auto executor = co_await asio::this_coro::executor;
  struct Borrowed {
    asio::posix::stream_descriptor descriptor;
    Borrowed(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}
    ~Borrowed() { descriptor.release(); }
  } borrowed(executor, fd);
  const auto type = for_write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read;
  try {
    co_await borrowed.descriptor.async_wait(type, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (is_cancel(e)) throw;
    co_return false;
  }
  co_return true;
}

std::string ssl_mode(Ssl ssl) {
  switch (ssl) {
    case Ssl::disable:
      return "disable";
    case Ssl::require:
      return "require";
    case Ssl::verify:
      return "verify-full";
  }
  return "verify-full";
}

// Resolves the host here, so that libpq connects to exactly these addresses (and a PGHOSTADDR in the
// environment cannot send it elsewhere). Answers the addresses, each once, in the resolver's order.
//
// The system resolver cannot be interrupted, so it runs as a task of its own and the caller only waits
// for its answer: a caller that gives up (the connect limit) leaves at once, and the task ends on its own
// when the resolver answers.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> resolve(std::string host, std::uint16_t port) {
  using Addresses = std::expected<std::vector<std::string>, std::string>;
  const auto unresolved = [host](std::string_view why) {
    return Addresses(std::unexpect,
                     fmt::format("PostgreSQL: could not translate host name \"{}\" to address: {}", host, why));
  };
  // libpq reads a comma as a list of hosts and a leading slash as a socket folder; neither is a host.
  if (host.find(',') != std::string::npos || host.starts_with('/')) co_return unresolved("not a host name");

  struct Pending {
    std::mutex mutex;
    std::optional<Addresses> answer;
    runtime::Notify done;
  };
  auto pending = std::make_shared<Pending>();
  runtime::spawn("postgres_resolve",
                 [pending, host, service = std::to_string(port), unresolved]() -> asio::awaitable<void> {
                   asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
                   Addresses answer;
                   try {
                     auto results = co_await resolver.async_resolve(host, service, asio::use_awaitable);
                     for (const auto& entry : results) {
                       std::string address = entry.endpoint().address().to_string();
                       if (std::find(answer->begin(), answer->end(), address) == answer->end())
                         answer->push_back(address);
                     }
                     if (answer->empty()) answer = unresolved("no address");
                   } catch (const boost::system::system_error& e) {
                     answer = unresolved(e.code().message());
                   }
                   {
                     std::lock_guard lock(pending->mutex);
                     pending->answer = std::move(answer);
                   }
                   pending->done.notify();
                 });
  for (;;) {
    {
      std::lock_guard lock(pending->mutex);
      if (pending->answer) co_return std::move(*pending->answer);
    }
    (void)co_await pending->done.wait_for(std::chrono::hours(1));
  }
}

struct Finish {
  void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};

asio::awaitable<std::expected<Client, std::string>> open(Connection c, std::optional<std::string> password,
                                                         CallLimits limits) {
  auto addresses = co_await resolve(c.host, c.port);
  if (!addresses) co_return std::unexpected(std::move(addresses).error());

  std::string hosts;
  std::string hostaddrs;
  for (const auto& address : *addresses) {
    hosts += (hosts.empty() ? "" : ",") + c.host;
    hostaddrs += (hostaddrs.empty() ? "" : ",") + address;
  }
  const std::string port = std::to_string(c.port);
  const std::string timeout = std::to_string(std::max<long long>(1, (limits.connect.count() + 999) / 1000));
  const std::string options = session_options(c, limits);
  const std::string mode = ssl_mode(c.ssl);
  const char* roots = c.ssl == Ssl::verify ? kPublicRoots : kNowhere;

  // libpq takes an empty value as "not given" and then falls back to the environment, so every value is
  // non-empty. The password is the one exception: without one, it is left out unless PGPASSWORD would
  // stand in for it, in which case an unusable one is given instead.
  std::vector<std::pair<const char*, std::string>> params = {
      {"host", hosts},
      {"hostaddr", hostaddrs},
      {"port", port},
      {"dbname", c.database},
      {"user", c.user},
      {"passfile", kNowhere},
      {"channel_binding", "prefer"},
      {"connect_timeout", timeout},
      {"client_encoding", "UTF8"},
      {"options", options},
      {"application_name", "Quorvia"},
      {"sslmode", mode},
      {"sslcompression", "0"},
      {"sslcert", kNowhere},
      {"sslkey", kNowhere},
      {"sslrootcert", roots},
      {"sslcrl", kNowhere},
      {"sslcrldir", kNowhere},
      {"sslsni", "1"},
      {"ssl_min_protocol_version", "TLSv1.2"},
      {"ssl_max_protocol_version", "TLSv1.3"},
      {"gssencmode", "disable"},
      {"krbsrvname", "postgres"},
      {"target_session_attrs", "any"},
  };
  if (password && !password->empty()) {
    params.emplace_back("password", *password);
  } else if (const char* env = std::getenv("PGPASSWORD"); env != nullptr && *env != '\0') {
    params.emplace_back("password", "\x7f");
  }
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [key, value] : params) {
    keywords.push_back(key);
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  // Owned from the moment libpq hands it out, also when the start already failed.
  std::unique_ptr<PGconn, Finish> owned(PQconnectStartParams(keywords.data(), values.data(), 0));
  PGconn* conn = owned.get();
  if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) co_return std::unexpected(connection_error(conn));

  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) co_return std::unexpected(connection_error(conn));
    if (!co_await wait_socket(conn, status == PGRES_POLLING_WRITING)) co_return std::unexpected(connection_error(conn));
    status = PQconnectPoll(conn);
  }
  if (PQsetnonblocking(conn, 1) != 0) co_return std::unexpected(connection_error(conn));
  // Server notices ("table ... does not exist, skipping") are not for the desktop's standard error.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  co_return Client(owned.release(), std::move(c), limits);
}

// Sends what libpq has queued, waiting for the socket as needed.
asio::awaitable<bool> flush(PGconn* conn) {
  for (;;) {
    const int flushed = PQflush(conn);
    if (flushed == 0) co_return true;
    if (flushed < 0) co_return false;
    const bool ready = co_await wait_socket(conn, true);
    if (!ready) co_return false;
  }
}

// The next result of the command in flight as libpq gives it, waiting for the server as needed; null when
// the command's results are all read. A result that starts a COPY comes back again on every call until
// its data has been read or ended. A broken connection gives its sentence.
asio::awaitable<std::expected<ResultPtr, std::string>> next_raw_result(PGconn* conn) {
  while (PQisBusy(conn)) {
    const bool readable = co_await wait_socket(conn, false);
    if (!readable || PQconsumeInput(conn) == 0) {
      co_return std::unexpected(connection_error(conn));
    }
  }
  co_return ResultPtr(PQgetResult(conn));
}

// Ends a COPY ... FROM STDIN (or the sending half of a COPY BOTH) that the server has begun: this side has
// no data to send, so the copy fails with a message of ours and the server aborts it.
asio::awaitable<bool> refuse_copy_in(PGconn* conn) {
  for (;;) {
    const int put = PQputCopyEnd(conn, "the client sends no data to COPY FROM STDIN");
    if (put < 0) co_return false;
    if (put > 0) break;
    const bool ready = co_await wait_socket(conn, true);
    if (!ready) co_return false;
  }
  co_return co_await flush(conn);
}

// The next line of a COPY ... TO STDOUT, as the server sent it; nothing once the copy's data has all come.
// Waits on the socket whenever libpq holds no whole line.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> copy_line(PGconn* conn) {
  using Line = std::expected<std::optional<std::string>, std::string>;
  for (;;) {
    char* buffer = nullptr;
    const int length = PQgetCopyData(conn, &buffer, 1);
    if (length > 0) {
      std::string line(buffer, static_cast<std::size_t>(length));
      PQfreemem(buffer);
      co_return Line(std::move(line));
    }
    if (length == -1) co_return Line(std::nullopt);
    if (length < -1) co_return std::unexpected(connection_error(conn));
    const bool readable = co_await wait_socket(conn, false);
    if (!readable || PQconsumeInput(conn) == 0) co_return std::unexpected(connection_error(conn));
  }
}

bool is_copy_in(ExecStatusType status) { return status == PGRES_COPY_IN || status == PGRES_COPY_BOTH; }

// The next result of the command in flight, waiting for the server as needed; null when the command's
// results are all read. For commands whose answer is not shown: a COPY FROM STDIN is ended as refused and
// the lines of a COPY TO STDOUT are read and dropped. A broken connection gives its sentence.
asio::awaitable<std::expected<ResultPtr, std::string>> next_result(PGconn* conn) {
  for (;;) {
    auto result = co_await next_raw_result(conn);
    if (!result || !*result) co_return result;
    const ExecStatusType status = PQresultStatus(result->get());
    if (is_copy_in(status)) {
      const bool ended = co_await refuse_copy_in(conn);
      if (!ended) co_return std::unexpected(connection_error(conn));
      continue;
    }
    if (status != PGRES_COPY_OUT) co_return result;
    for (;;) {
      auto line = co_await copy_line(conn);
      if (!line) co_return std::unexpected(std::move(line).error());
      if (!*line) break;
    }
  }
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> run_first_value(PGconn* conn, std::string sql) {
  using Out = std::expected<std::optional<std::string>, std::string>;
  if (PQsendQuery(conn, sql.c_str()) == 0) co_return std::unexpected(connection_error(conn));
  const bool sent = co_await flush(conn);
  if (!sent) co_return std::unexpected(connection_error(conn));

  bool have_row = false;
  std::optional<std::string> value;
  std::optional<std::string> failure;
  for (;;) {
    auto next = co_await next_result(conn);
    if (!next) co_return std::unexpected(std::move(next).error());
    if (!*next) break;
    const PGresult* result = next->get();
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK) {
      if (!have_row && PQntuples(result) > 0 && PQnfields(result) > 0) {
        have_row = true;
        if (!PQgetisnull(result, 0, 0)) value = PQgetvalue(result, 0, 0);
      }
    } else if (status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY && !failure) {
      failure = result_error(conn, result);
    }
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  if (!have_row) co_return std::unexpected("PostgreSQL: the query returned no row");
  co_return Out(std::move(value));
}

bool failed(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_SINGLE_TUPLE &&
         status != PGRES_EMPTY_QUERY;
}

// Reads every remaining result of the command in flight; answers the first failure among them.
asio::awaitable<std::expected<void, std::string>> drain(PGconn* conn) {
  std::optional<std::string> failure;
  for (;;) {
    auto result = co_await next_result(conn);
    if (!result) co_return std::unexpected(std::move(result).error());
    if (!*result) break;
    if (!failure && failed(result->get())) failure = result_error(conn, result->get());
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, std::string>();
}

// Runs a command without rows ("START TRANSACTION READ ONLY", "ROLLBACK").
asio::awaitable<std::expected<void, std::string>> command(PGconn* conn, const char* sql) {
  if (PQsendQuery(conn, sql) == 0) co_return std::unexpected(connection_error(conn));
  const bool sent = co_await flush(conn);
  if (!sent) co_return std::unexpected(connection_error(conn));
  co_return co_await drain(conn);
}

// The server's check that the text is exactly one statement it can run: a prepare of the unnamed
// statement, which the next query replaces.
asio::awaitable<std::expected<void, std::string>> prepare(PGconn* conn, const std::string& sql) {
  if (PQsendPrepare(conn, "", sql.c_str(), 0, nullptr) == 0) co_return std::unexpected(connection_error(conn));
  const bool sent = co_await flush(conn);
  if (!sent) co_return std::unexpected(connection_error(conn));
  co_return co_await drain(conn);
}

// The columns the prepared unnamed statement answers; none for a statement without rows.
asio::awaitable<std::expected<std::vector<Column>, std::string>> described_columns(PGconn* conn) {
  if (PQsendDescribePrepared(conn, "") == 0) co_return std::unexpected(connection_error(conn));
  const bool sent = co_await flush(conn);
  if (!sent) co_return std::unexpected(connection_error(conn));
  std::vector<Column> columns;
  std::optional<std::string> failure;
  for (;;) {
    auto result = co_await next_result(conn);
    if (!result) co_return std::unexpected(std::move(result).error());
    if (!*result) break;
    if (failed(result->get())) {
      if (!failure) failure = result_error(conn, result->get());
      continue;
    }
    for (int i = 0; i < PQnfields(result->get()); ++i) {
      columns.push_back(Column{PQfname(result->get(), i), static_cast<std::uint32_t>(PQftype(result->get(), i))});
    }
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return columns;
}

std::string quoted_name(std::string_view name) { return "\"" + text::replace_all(name, "\"", "\"\"") + "\""; }

// The most bytes one character takes in UTF-8 (and in any encoding a server may use).
constexpr std::size_t kMaxCharBytes = 4;

constexpr std::uint32_t kTextType = 25;
constexpr std::uint32_t kVarcharType = 1043;

}  // namespace

std::string cut_on_server(std::string_view sql, const std::vector<Column>& columns, bool counts_bytes) {
  while (!sql.empty() && (sql.back() == ';' || text::is_white_space(static_cast<unsigned char>(sql.back())))) {
    sql.remove_suffix(1);
  }
  const std::size_t keep = (postgres_tools::kMaxValueChars + 1) * (counts_bytes ? kMaxCharBytes : 1);
  std::string aliases;
  std::string values;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string alias = fmt::format("\"{}\"", i + 1);
    aliases += (i > 0 ? ", " : "") + alias;
    values += i > 0 ? ",\n  " : "";
    if (columns[i].type == kTextType || columns[i].type == kVarcharType) {
      // Text is its own output: cut as it is, NULL staying NULL.
      values += fmt::format("left({}, {})", alias, keep);
    } else {
      // format's %s writes the type's own text; num_nulls tells SQL NULL from a row whose fields are null.
      values += fmt::format("CASE WHEN num_nulls({}) = 0 THEN left(format('%s', {}), {}) END", alias, alias, keep);
    }
    values += " AS " + quoted_name(columns[i].name);
  }
  // The statement stands on lines of its own, so that a trailing comment cannot swallow what follows.
  // OFFSET 0 keeps its values computed once, not once for every use above.
  return fmt::format(
      "WITH quorvia_answer({}) AS (\n{}\n)\nSELECT {}\nFROM (SELECT * FROM quorvia_answer OFFSET 0) AS "
      "quorvia_answer",
      aliases, sql, values);
}

namespace {

// The value of hex or octal digits at `i` (at most `most` of them); `i` ends past them.
std::uint32_t digits_at(std::string_view s, std::size_t& i, int base, std::size_t most) {
  std::uint32_t value = 0;
  for (std::size_t taken = 0; taken < most && i < s.size(); ++taken, ++i) {
    const int c = std::tolower(static_cast<unsigned char>(s[i]));
    const int v = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : base);
    if (v >= base) break;
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(v);
  }
  return value;
}

struct Collected {
  Json columns = Json::array();
  Json rows = Json::array();
  std::size_t size = 0;
  std::optional<std::uint64_t> rows_affected;
  bool truncated = false;
};

// How a COPY ... TO STDOUT writes its lines, as its options say.
struct CopyFormat {
  bool csv = false;
  char delimiter = '\t';
  std::string null = "\\N";
  bool header = false;
  char quote = '"';
  char escape = '"';
};

// The value of a text-format field: its backslash escapes undone.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size();) {
    if (field[i] != '\\' || i + 1 >= field.size()) {
      out += field[i++];
      continue;
    }
    const char c = field[i + 1];
    i += 2;
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x': {
        const std::size_t from = i;
        const auto value = digits_at(field, i, 16, 2);
        out += i > from ? static_cast<char>(value) : 'x';
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          --i;
          out += static_cast<char>(digits_at(field, i, 8, 3));
        } else {
          out += c;
        }
    }
  }
  return out;
}

// The values of one line of a COPY ... TO STDOUT; nothing for the format's NULL.
std::vector<std::optional<std::string>> copy_values(std::string_view line, const CopyFormat& format) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  std::vector<std::optional<std::string>> out;
  std::size_t i = 0;
  for (;;) {
    if (!format.csv) {
      const std::size_t end = std::min(line.find(format.delimiter, i), line.size());
      const std::string_view field = line.substr(i, end - i);
      out.push_back(field == format.null ? std::nullopt : std::optional<std::string>(unescaped(field)));
      if (end >= line.size()) break;
      i = end + 1;
      continue;
    }
    std::string value;
    bool quoted = false;
    const std::size_t start = i;
    while (i < line.size() && line[i] != format.delimiter) {
      if (line[i] != format.quote) {
        value += line[i++];
        continue;
      }
      quoted = true;
      for (++i; i < line.size(); ++i) {
        if (line[i] == format.escape && i + 1 < line.size() &&
            (line[i + 1] == format.quote || line[i + 1] == format.escape)) {
          value += line[++i];
        } else if (line[i] == format.quote) {
          ++i;
          break;
        } else {
          value += line[i];
        }
      }
    }
    const bool is_null = !quoted && line.substr(start, i - start) == format.null;
    out.push_back(is_null ? std::nullopt : std::optional<std::string>(std::move(value)));
    if (i >= line.size()) break;
    ++i;
  }
  return out;
}

// Adds a row unless the answer is full (then marks it truncated). Only what the cut can keep is copied.
void add_row(Collected& out, const std::vector<std::optional<std::string_view>>& row) {
  if (out.truncated) return;
  if (out.rows.size() >= postgres_tools::kMaxRows || out.size >= postgres_tools::kMaxRowBytes) {
    out.truncated = true;
    return;
  }
  Json values = Json::array();
  for (const auto& value : row) {
    if (!value) {
      values.push_back(nullptr);
      continue;
    }
    const std::string_view head = value->substr(0, (postgres_tools::kMaxValueChars + 1) * kMaxCharBytes);
    values.push_back(cut(text::to_valid_utf8(std::string(head))));
  }
  out.size += json::dump(values).size() + 1;
  out.rows.push_back(std::move(values));
}

// Reads the lines of a COPY ... TO STDOUT into `out` as rows; with `keep_reading` it goes on to the end
// after the limits are reached, only discarding lines, otherwise it stops at the first line left out.
asio::awaitable<std::expected<void, std::string>> collect_copy(PGconn* conn, const PGresult* result,
                                                               const CopyFormat& format, bool keep_reading,
                                                               Collected& out) {
  bool header = format.header;
  if (!header) {
    for (int i = 0; i < PQnfields(result); ++i) out.columns.push_back(fmt::format("column{}", i + 1));
  }
  std::uint64_t lines = 0;
  for (;;) {
    auto line = co_await copy_line(conn);
    if (!line) co_return std::unexpected(std::move(line).error());
    if (!*line) break;
    if (out.truncated) continue;
    auto values = copy_values(**line, format);
    if (header) {
      header = false;
      for (const auto& name : values) out.columns.push_back(cut(text::to_valid_utf8(name.value_or(""))));
      continue;
    }
    ++lines;
    std::vector<std::optional<std::string_view>> row(values.begin(), values.end());
    add_row(out, row);
    if (out.truncated && !keep_reading) co_return std::expected<void, std::string>();
  }
  out.rows_affected = lines;
  co_return std::expected<void, std::string>();
}

// Reads the answers of the statement in flight (single-row mode). `keep_reading` goes on to the end
// after the limits are reached, only discarding rows; otherwise reading stops at the first row left out.
asio::awaitable<std::expected<Collected, std::string>> collect(PGconn* conn, bool keep_reading, CopyFormat format) {
  Collected out;
  std::optional<std::string> failure;
  for (;;) {
    auto next = co_await next_raw_result(conn);
    if (!next) co_return std::unexpected(std::move(next).error());
    if (!*next) break;
    const PGresult* result = next->get();
    const ExecStatusType status = PQresultStatus(result);
    if (is_copy_in(status)) {
      const bool ended = co_await refuse_copy_in(conn);
      if (!ended) co_return std::unexpected(connection_error(conn));
      failure = std::string(kCopyFromStdinText);
      continue;
    }
    if (status == PGRES_COPY_OUT) {
      if (PQbinaryTuples(result) != 0) {
        // Nothing of it can be shown: a run that must not read on stops here and its connection is closed.
        if (!failure) failure = std::string(kCopyBinaryText);
        if (!keep_reading) co_return std::unexpected(std::move(*failure));
        format.header = false;
        out.truncated = true;
      }
      auto copied = co_await collect_copy(conn, result, format, keep_reading, out);
      if (!copied) co_return std::unexpected(std::move(copied).error());
      if (out.truncated && !keep_reading) co_return out;
      continue;
    }
    if (failed(result)) {
      if (!failure) failure = result_error(conn, result);
      continue;
    }
    if ((status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) && PQnfields(result) > 0 && out.columns.empty()) {
      for (int i = 0; i < PQnfields(result); ++i) out.columns.push_back(text::to_valid_utf8(PQfname(result, i)));
    }
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      if (const char* count = PQcmdTuples(const_cast<PGresult*>(result)); count != nullptr && *count != '\0') {
        out.rows_affected = std::strtoull(count, nullptr, 10);
      }
    }
    for (int row = 0; row < PQntuples(result); ++row) {
      std::vector<std::optional<std::string_view>> values;
      for (int i = 0; i < PQnfields(result); ++i) {
        if (PQgetisnull(result, row, i)) {
          values.emplace_back(std::nullopt);
        } else {
          values.emplace_back(std::string_view(PQgetvalue(result, row, i), PQgetlength(result, row, i)));
        }
      }
      add_row(out, values);
      if (out.truncated) break;
    }
    if (out.truncated && !keep_reading) co_return out;
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return out;
}

bool is_sql_ascii(PGconn* conn, const char* parameter) {
  const char* encoding = PQparameterStatus(conn, parameter);
  return encoding != nullptr && std::string_view(encoding) == "SQL_ASCII";
}

// ---- statements that write outside the database

// One token of PostgreSQL's SQL as far as the check needs: a name (unquoted names in lower case), a
// string's text (a doubled quote as one, in E'' strings a backslash escape as the character after the
// backslash: the text is only read again for names), or one other character.
struct SqlToken {
  enum class Kind { name, text, other } kind;
  std::string value;
};

bool name_start(unsigned char c) { return std::isalpha(c) != 0 || c == '_' || c >= 0x80; }
bool name_part(unsigned char c) { return name_start(c) || std::isdigit(c) != 0 || c == '$'; }

// The text of a quoted token that starts at `i` (just past its opening `quote`), with a doubled quote
// read as one and, when `escapes` (an E'' string), backslash escapes undone as PostgreSQL does; `i` ends
// past the closing quote.
std::string quoted(std::string_view s, std::size_t& i, char quote, bool escapes) {
  std::string text;
  while (i < s.size()) {
    if (escapes && s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[i + 1];
      i += 2;
      switch (c) {
        case 'b':
          text += '\b';
          break;
        case 'f':
          text += '\f';
          break;
        case 'n':
          text += '\n';
          break;
        case 'r':
          text += '\r';
          break;
        case 't':
          text += '\t';
          break;
        case 'x': {
          const std::size_t from = i;
          const auto value = digits_at(s, i, 16, 2);
          text += i > from ? static_cast<char>(value) : 'x';
          break;
        }
        case 'u':
        case 'U': {
          const std::size_t want = c == 'u' ? 4 : 8;
          const std::size_t from = i;
          const auto value = digits_at(s, i, 16, want);
          if (i - from == want) {
            text::append_utf8(static_cast<char32_t>(value), text);
          } else {
            text += c;
            i = from;
          }
          break;
        }
        default:
          if (c >= '0' && c <= '7') {
            --i;
            text += static_cast<char>(digits_at(s, i, 8, 3));
          } else {
            text += c;
          }
      }
    } else if (s[i] == quote && i + 1 < s.size() && s[i + 1] == quote) {
      text += quote;
      i += 2;
    } else if (s[i] == quote) {
      ++i;
      break;
    } else {
      text += s[i++];
    }
  }
  return text;
}

// Skips a comment at `i` ("--" to the line's end, or "/* */", which nest); false when none starts there.
bool skip_comment(std::string_view s, std::size_t& i) {
  const auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  if (s[i] == '-' && at(i + 1) == '-') {
    while (i < s.size() && s[i] != '\n') ++i;
    return true;
  }
  if (s[i] != '/' || at(i + 1) != '*') return false;
  int depth = 0;
  while (i < s.size()) {
    if (s[i] == '/' && at(i + 1) == '*') {
      ++depth;
      i += 2;
    } else if (s[i] == '*' && at(i + 1) == '/') {
      i += 2;
      if (--depth == 0) break;
    } else {
      ++i;
    }
  }
  return true;
}

// The body of a dollar quote $tag$...$tag$ at `i`; nothing when "$" starts none there ("$1" is a
// parameter).
std::optional<std::string> dollar_quoted(std::string_view s, std::size_t& i) {
  std::size_t end = i + 1;
  if (end < s.size() && s[end] != '$' && !name_start(static_cast<unsigned char>(s[end]))) return std::nullopt;
  while (end < s.size() && s[end] != '$' && name_part(static_cast<unsigned char>(s[end]))) ++end;
  if (end >= s.size() || s[end] != '$') return std::nullopt;
  const std::string_view tag = s.substr(i, end - i + 1);
  const std::size_t close = s.find(tag, end + 1);
  std::string body(s.substr(end + 1, close == std::string_view::npos ? std::string_view::npos : close - end - 1));
  i = close == std::string_view::npos ? s.size() : close + tag.size();
  return body;
}

// The text of a U&"" name or U&'' string: `escape` followed by four hex digits, or by "+" and six, is that
// code point; doubled, the escape character itself.
std::string unicode_unescaped(std::string_view raw, char escape) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != escape || i + 1 >= raw.size()) {
      out += raw[i++];
      continue;
    }
    if (raw[i + 1] == escape) {
      out += escape;
      i += 2;
      continue;
    }
    const bool six = raw[i + 1] == '+';
    std::size_t at = i + (six ? 2 : 1);
    const std::size_t from = at;
    const auto value = digits_at(raw, at, 16, six ? 6 : 4);
    if (at - from != (six ? 6u : 4u)) {
      out += raw[i++];
      continue;
    }
    text::append_utf8(static_cast<char32_t>(value), out);
    i = at;
  }
  return out;
}

// Past the white space and comments at `i`.
std::size_t past_blanks(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    if (std::isspace(static_cast<unsigned char>(s[i])) != 0) {
      ++i;
    } else if (!skip_comment(s, i)) {
      break;
    }
  }
  return i;
}

// A U&"" name or U&'' string at `i` (at the "U"), with the UESCAPE clause that may follow it; `i` ends
// past both.
SqlToken unicode_quoted(std::string_view s, std::size_t& i) {
  const char quote = s[i + 2];
  i += 3;
  const std::string raw = quoted(s, i, quote, false);
  char escape = '\\';
  std::size_t k = past_blanks(s, i);
  std::string word;
  for (std::size_t w = k; w < s.size() && w < k + 7; ++w)
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(s[w])));
  if (word == "uescape" && (k + 7 >= s.size() || !name_part(static_cast<unsigned char>(s[k + 7])))) {
    k = past_blanks(s, k + 7);
    if (k < s.size() && s[k] == '\'') {
      ++k;
      const std::string chosen = quoted(s, k, '\'', false);
      if (chosen.size() == 1) escape = chosen[0];
      i = k;
    }
  }
  return {quote == '"' ? SqlToken::Kind::name : SqlToken::Kind::text, unicode_unescaped(raw, escape)};
}

std::vector<SqlToken> sql_tokens(std::string_view s) {
  std::vector<SqlToken> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    const bool e_string = (c == 'e' || c == 'E') && i + 1 < s.size() && s[i + 1] == '\'';
    const bool unicode =
        (c == 'u' || c == 'U') && i + 2 < s.size() && s[i + 1] == '&' && (s[i + 2] == '"' || s[i + 2] == '\'');
    if (std::isspace(c) != 0) {
      ++i;
    } else if (unicode) {
      out.push_back(unicode_quoted(s, i));
    } else if (skip_comment(s, i)) {
      // nothing of a comment counts
    } else if (c == '\'' || e_string) {
      i += e_string ? 2 : 1;
      out.push_back({SqlToken::Kind::text, quoted(s, i, '\'', e_string)});
    } else if (c == '"') {
      ++i;
      out.push_back({SqlToken::Kind::name, quoted(s, i, '"', false)});
    } else if (auto body = c == '$' ? dollar_quoted(s, i) : std::nullopt) {
      out.push_back({SqlToken::Kind::text, std::move(*body)});
    } else if (name_start(c)) {
      std::string name;
      for (; i < s.size() && name_part(static_cast<unsigned char>(s[i])); ++i) {
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
      }
      out.push_back({SqlToken::Kind::name, std::move(name)});
    } else {
      out.push_back({SqlToken::Kind::other, std::string(1, static_cast<char>(c))});
      ++i;
    }
  }
  return out;
}

bool is_name(const SqlToken& token, std::string_view name) {
  return token.kind == SqlToken::Kind::name && token.value == name;
}
bool is_other(const SqlToken& token, char c) {
  return token.kind == SqlToken::Kind::other && token.value.size() == 1 && token.value[0] == c;
}

// Where a statement may start: the text's beginning, or after ";" or a PL/pgSQL word that opens a block
// of statements.
bool starts_statement(const std::vector<SqlToken>& tokens, std::size_t i) {
  if (i == 0) return true;
  const SqlToken& before = tokens[i - 1];
  if (is_other(before, ';')) return true;
  for (const std::string_view word : {"begin", "then", "else", "loop", "exception"}) {
    if (is_name(before, word)) return true;
  }
  return false;
}

// A COPY at `i` that writes a file or runs a program: its first TO or FROM outside parentheses is
// followed by PROGRAM, or it is a TO followed by a file name (a string; STDOUT is the answer itself).
bool copy_writes_outside(const std::vector<SqlToken>& tokens, std::size_t i) {
  int depth = 0;
  for (std::size_t k = i + 1; k < tokens.size(); ++k) {
    const SqlToken& t = tokens[k];
    if (is_other(t, '(')) ++depth;
    if (is_other(t, ')')) --depth;
    if (depth <= 0 && is_other(t, ';')) return false;
    if (depth != 0 || !(is_name(t, "to") || is_name(t, "from"))) continue;
    if (k + 1 >= tokens.size()) return false;
    const SqlToken& target = tokens[k + 1];
    return is_name(target, "program") || (is_name(t, "to") && target.kind == SqlToken::Kind::text);
  }
  return false;
}

// The format of a COPY ... TO STDOUT as its options give it (both the parenthesised list and the older
// words); the defaults of the text format when the statement is none.
CopyFormat copy_format(std::string_view sql) {
  const auto tokens = sql_tokens(sql);
  CopyFormat format;
  std::optional<char> delimiter;
  std::optional<char> escape;
  std::optional<std::string> null;
  std::size_t k = 0;
  while (k < tokens.size() && !is_name(tokens[k], "stdout")) ++k;
  // The value that follows an option's name, an AS between them skipped.
  const auto value_at = [&](std::size_t at) -> const SqlToken* {
    if (at < tokens.size() && is_name(tokens[at], "as")) ++at;
    return at < tokens.size() ? &tokens[at] : nullptr;
  };
  const auto text_at = [&](std::size_t at) -> std::optional<std::string> {
    const SqlToken* value = value_at(at);
    if (value == nullptr || value->kind != SqlToken::Kind::text) return std::nullopt;
    return value->value;
  };
  for (++k; k < tokens.size(); ++k) {
    const SqlToken& t = tokens[k];
    if (t.kind != SqlToken::Kind::name) continue;
    if (t.value == "csv") {
      format.csv = true;
    } else if (t.value == "format") {
      const SqlToken* value = value_at(k + 1);
      format.csv = value != nullptr && value->value == "csv";
    } else if (t.value == "header") {
      const SqlToken* value = value_at(k + 1);
      format.header = value == nullptr ||
                      !(is_name(*value, "false") || is_name(*value, "off") || is_other(*value, '0') ||
                        (value->kind == SqlToken::Kind::text && (value->value == "false" || value->value == "off")));
    } else if (t.value == "delimiter") {
      if (auto text = text_at(k + 1); text && text->size() == 1) delimiter = (*text)[0];
    } else if (t.value == "null") {
      null = text_at(k + 1);
    } else if (t.value == "quote") {
      if (auto text = text_at(k + 1); text && text->size() == 1) format.quote = (*text)[0];
    } else if (t.value == "escape") {
      if (auto text = text_at(k + 1); text && text->size() == 1) escape = (*text)[0];
    }
  }
  if (format.csv) {
    format.delimiter = delimiter.value_or(',');
    format.null = null.value_or("");
    format.escape = escape.value_or(format.quote);
  } else {
    format.delimiter = delimiter.value_or('\t');
    format.null = null.value_or("\\N");
  }
  return format;
}

// Writers of the server's files, and dblink's runners of a statement, which runs on a server of dblink's
// choosing (this one included) with that connection's rights, outside this transaction.
constexpr std::array<std::string_view, 9> kOutsideWriters = {"lo_export",      "pg_file_write", "pg_file_rename",
                                                             "pg_file_unlink", "pg_file_sync",  "dblink",
                                                             "dblink_exec",    "dblink_open",   "dblink_send_query"};
// Functions that run a statement given to them as text.
constexpr std::array<std::string_view, 9> kRunsText = {"query_to_xml",
                                                       "query_to_xmlschema",
                                                       "query_to_xml_and_xmlschema",
                                                       "crosstab",
                                                       "crosstab2",
                                                       "crosstab3",
                                                       "crosstab4",
                                                       "ts_stat",
                                                       "ts_rewrite"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, const SqlToken& token) {
  return token.kind == SqlToken::Kind::name && std::find(names.begin(), names.end(), token.value) != names.end();
}

bool calls(const std::vector<SqlToken>& tokens, std::size_t i) {
  return i + 1 < tokens.size() && is_other(tokens[i + 1], '(');
}

// Past the parenthesis that closes the one at `open`.
std::size_t after_parentheses(const std::vector<SqlToken>& tokens, std::size_t open) {
  int depth = 0;
  for (std::size_t k = open; k < tokens.size(); ++k) {
    if (is_other(tokens[k], '(')) ++depth;
    if (is_other(tokens[k], ')') && --depth == 0) return k + 1;
  }
  return tokens.size();
}

// The end of the expression of a PL/pgSQL EXECUTE or of a DO that starts at `from`: the first ";" outside
// parentheses, or an EXECUTE's INTO or USING.
std::size_t expression_end(const std::vector<SqlToken>& tokens, std::size_t from) {
  int depth = 0;
  for (std::size_t k = from; k < tokens.size(); ++k) {
    if (is_other(tokens[k], '(')) ++depth;
    if (is_other(tokens[k], ')')) --depth;
    if (depth <= 0 && (is_other(tokens[k], ';') || is_name(tokens[k], "into") || is_name(tokens[k], "using"))) {
      return k;
    }
  }
  return tokens.size();
}

// How a text is read: as SQL or as a PL/pgSQL block, and whether every string in it may be run as a
// statement (`loose`, for a block that builds statements at run time), in which case a writer's name
// anywhere counts.
struct Reading {
  bool plpgsql = false;
  bool loose = false;
};

bool writes_outside_at(std::string_view sql, int depth, Reading reading);

// Whether the text that tokens[from, to) give a statement to run writes outside: a single string is that
// statement; a text built of several parts, each part read loosely and their joined strings as one.
bool run_text_writes(const std::vector<SqlToken>& tokens, std::size_t from, std::size_t to, int depth, bool loose) {
  std::string joined;
  std::size_t pieces = 0;
  for (std::size_t k = from; k < to; ++k) {
    if (tokens[k].kind != SqlToken::Kind::text) continue;
    joined += tokens[k].value;
    ++pieces;
  }
  const bool one_string = pieces == 1 && to == from + 1;
  if (!one_string) {
    for (std::size_t k = from; k < to; ++k) {
      if (tokens[k].kind == SqlToken::Kind::text && writes_outside_at(tokens[k].value, depth + 1, {false, true})) {
        return true;
      }
    }
  }
  return pieces > 0 && writes_outside_at(joined, depth + 1, {false, loose || !one_string});
}

// Whether a PL/pgSQL block runs a statement it builds at run time: an EXECUTE of anything but one string.
bool builds_statements(std::string_view body) {
  const auto tokens = sql_tokens(body);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!is_name(tokens[i], "execute")) continue;
    const std::size_t end = expression_end(tokens, i + 1);
    if (!(end == i + 2 && tokens[i + 1].kind == SqlToken::Kind::text)) return true;
  }
  return false;
}

// Strings are read only where PostgreSQL runs them: a DO block's body, a PL/pgSQL EXECUTE, the statement
// given to a function that runs one; everywhere, when `reading.loose`.
bool writes_outside_at(std::string_view sql, int depth, Reading reading) {
  if (depth > 8) return true;  // strings inside strings this deep are no query a person writes
  const auto tokens = sql_tokens(sql);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const SqlToken& t = tokens[i];
    if (t.kind == SqlToken::Kind::text) {
      if (reading.loose && writes_outside_at(t.value, depth + 1, {false, true})) return true;
      continue;
    }
    if (is_name(t, "copy") && (reading.loose || starts_statement(tokens, i)) && copy_writes_outside(tokens, i)) {
      return true;
    }
    if (is_one_of(kOutsideWriters, t) && (reading.loose || calls(tokens, i))) return true;
    if (is_name(t, "do") && starts_statement(tokens, i)) {
      const std::size_t end = expression_end(tokens, i + 1);
      for (std::size_t k = i + 1; k < end; ++k) {
        if (tokens[k].kind != SqlToken::Kind::text) continue;
        const Reading body{true, reading.loose || builds_statements(tokens[k].value)};
        if (writes_outside_at(tokens[k].value, depth + 1, body)) return true;
      }
    } else if (is_name(t, "execute") && reading.plpgsql) {
      if (run_text_writes(tokens, i + 1, expression_end(tokens, i + 1), depth, reading.loose)) return true;
    } else if (is_one_of(kRunsText, t) && calls(tokens, i)) {
      if (run_text_writes(tokens, i + 2, after_parentheses(tokens, i + 1) - 1, depth, reading.loose)) return true;
    }
  }
  return false;
}

asio::awaitable<std::expected<Json, std::string>> run_statement(Client& client, std::string sql, bool read_only) {
  if (read_only && writes_outside_database(sql)) co_return std::unexpected(std::string(kWritesOutsideText));
  PGconn* conn = client.handle();
  // A SQL_ASCII database stores the bytes it is sent, in no encoding the server knows, and counts a
  // text's characters as its bytes. It checks what it sends against the client's encoding, so a value
  // cut inside a character would fail the whole statement: its bytes are taken as they are instead, and
  // made valid UTF-8 here as every value is.
  const bool bytes = is_sql_ascii(conn, "server_encoding");
  if (bytes && !is_sql_ascii(conn, "client_encoding")) {
    if (auto set = co_await command(conn, "SET client_encoding TO 'SQL_ASCII'"); !set) {
      co_return std::unexpected(std::move(set).error());
    }
  }
  if (auto checked = co_await prepare(conn, sql); !checked) co_return std::unexpected(std::move(checked).error());
  // A statement that answers rows runs with its values cut on the server, so that a huge value never
  // reaches this process whole. Statements that cannot stand inside WITH (EXPLAIN, SHOW, ...) run as
  // they are; the prepare checks that the wrapped text is still exactly one statement.
  auto columns = co_await described_columns(conn);
  if (!columns) co_return std::unexpected(std::move(columns).error());
  if (!columns->empty()) {
    std::string wrapped = cut_on_server(sql, *columns, bytes);
    if (co_await prepare(conn, wrapped)) sql = std::move(wrapped);
  }
  if (read_only) {
    if (auto started = co_await command(conn, "START TRANSACTION READ ONLY"); !started) {
      co_return std::unexpected(std::move(started).error());
    }
  }
  if (PQsendQuery(conn, sql.c_str()) == 0 || PQsetSingleRowMode(conn) == 0) {
    co_return std::unexpected(connection_error(conn));
  }
  const bool sent = co_await flush(conn);
  if (!sent) co_return std::unexpected(connection_error(conn));
  auto collected = co_await collect(conn, !read_only, copy_format(sql));
  if (PQtransactionStatus(conn) == PQTRANS_ACTIVE) {
    // A run stopped in the middle of an answer leaves the statement running: closing the connection
    // cancels it and rolls back as well.
    client.close();
  } else if (read_only) {
    (void)co_await command(conn, "ROLLBACK");
  }
  if (!collected) co_return std::unexpected(std::move(collected).error());
  Json out = Json::object();
  if (!collected->columns.empty()) {
    out["columns"] = std::move(collected->columns);
    out["rows"] = std::move(collected->rows);
    out["truncated"] = collected->truncated;
  } else {
    out["rows_affected"] = collected->rows_affected.value_or(0);
  }
  co_return out;
}

}  // namespace

bool writes_outside_database(std::string_view sql) { return writes_outside_at(sql, 0, {}); }

void Client::Finish::operator()(pg_conn* conn) const noexcept {
  if (PQtransactionStatus(conn) == PQTRANS_ACTIVE) cancel_on_server(conn);
  PQfinish(conn);
}

Client::Client() = default;
Client::Client(pg_conn* conn, Connection connection, CallLimits limits)
    : conn_(conn), connection_(std::move(connection)), limits_(limits) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::string no_answer(const Connection& connection, std::chrono::milliseconds limit) {
  return fmt::format("PostgreSQL: {}:{} did not answer within {} seconds.", connection.host, connection.port,
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::string session_options(const Connection& connection, const CallLimits& limits) {
  std::string out = fmt::format("-c statement_timeout={}", limits.statement.count());
  if (!connection.changes) out += " -c default_transaction_read_only=on";
  return out;
}

asio::awaitable<std::expected<Client, std::string>> connect(Connection connection, std::optional<std::string> password,
                                                            CallLimits limits) {
  const Connection target = connection;
  auto attempt = open(std::move(connection), std::move(password), limits);
  auto done = co_await runtime::with_timeout(std::move(attempt), limits.connect);
  if (!done) co_return std::unexpected(no_answer(target, limits.connect));
  co_return std::move(*done);
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> first_value(Client& client, std::string sql) {
  if (client.handle() == nullptr) co_return std::unexpected(std::string("PostgreSQL: the connection is closed"));
  auto run = run_first_value(client.handle(), std::move(sql));
  auto done = co_await runtime::with_timeout(std::move(run), client.limits().answer);
  if (!done) {
    client.close();
    co_return std::unexpected(no_answer(client.connection(), client.limits().answer));
  }
  co_return std::move(*done);
}

std::string cut(std::string_view text) {
  const auto head = text::first_chars(text, postgres_tools::kMaxValueChars);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "…";
}

void Client::close() { conn_.reset(); }

asio::awaitable<std::expected<Json, std::string>> run_sql(Client& client, std::string sql, bool read_only) {
  if (client.handle() == nullptr) co_return std::unexpected(std::string("PostgreSQL: the connection is closed"));
  auto run = run_statement(client, std::move(sql), read_only);
  auto done = co_await runtime::with_timeout(std::move(run), client.limits().answer);
  if (!done) {
    client.close();
    co_return std::unexpected(no_answer(client.connection(), client.limits().answer));
  }
  co_return std::move(*done);
}

asio::awaitable<std::expected<Tested, std::string>> test(credentials::Store* store, Json entry, Json config,
                                                         CallLimits limits) {
  auto parsed = postgres_tools::parse_one(entry, 1);
  if (!parsed) co_return std::unexpected(std::move(parsed).error());
  Connection connection = std::move(*parsed);

  // The saved connection that holds the posted password id, if any.
  std::optional<Connection> owner;
  if (!connection.password_id.empty()) {
    for (auto& saved : postgres_tools::connections_of(config)) {
      if (saved.password_id == connection.password_id) {
        owner = std::move(saved);
        break;
      }
    }
    if (!owner) co_return std::unexpected(std::string(kNotThisConnection));
  }

  std::optional<std::string> password;
  if (auto typed = json::string_at(entry, "password"); typed && !typed->empty()) {
    password = std::move(*typed);
  } else if (owner) {
    // A saved password goes only to the server, database and user it was saved for.
    if (owner->host != connection.host || owner->port != connection.port || owner->database != connection.database ||
        owner->user != connection.user) {
      co_return std::unexpected(std::string(kRetype));
    }
    auto saved = postgres_tools::password_of(store, connection);
    if (!saved) co_return std::unexpected(std::move(saved).error());
    password = std::move(*saved);
  }

  auto client = co_await connect(connection, std::move(password), limits);
  if (!client) co_return std::unexpected(std::move(client).error());
  auto version = co_await first_value(*client, "SELECT version()");
  if (!version) co_return std::unexpected(std::move(version).error());
  // Membership counts, inherited or not: a member may SET ROLE to the right it lacks.
  auto unsafe = co_await first_value(
      *client,
      "SELECT (SELECT rolsuper FROM pg_roles WHERE rolname = current_user) OR pg_has_role(current_user, "
      "'pg_write_server_files', 'MEMBER') OR pg_has_role(current_user, 'pg_execute_server_program', 'MEMBER')");
  if (!unsafe) co_return std::unexpected(std::move(unsafe).error());
  Tested out{version->value_or(""), std::nullopt};
  if (unsafe->value_or("t") != "f") out.warning = std::string(kUnsafeRoleText);
  co_return out;
}

}  // namespace quorvia::postgres
