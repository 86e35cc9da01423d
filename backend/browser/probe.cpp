/*
 * Keeps the paired browser machines in the database and one running link per connected machine
 * name in memory. The database functions turn rows of config_REMOTE_MACHINES into `Machine` values
 * and back, while `Probes` maps names to links and their tasks behind one mutex. Calls that wait
 * on a link copy its shared pointer under the lock and wait after releasing it, so a slow browser
 * does not hold up the registry and a link outlives its removal during a call. The two sides are
 * not tied together: `delete_machine` removes only the row, and the link runs on until
 * `disconnect`.
 */
#include "backend/browser/probe.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"

namespace quorvia::probe {
namespace {

// `map` reads these columns by position, 0 to 6, so a change of order or number here must be made
// there too.
constexpr std::string_view kMachineColumns =
    "MACHINE_NAME, HOST, PORT, FINGERPRINT, CREDENTIAL_ID, DESCRIPTION, UPDATED_AT";

// `tail` becomes part of the SQL text, so values belong in "?" marks that are bound afterwards.
std::string select_machines(std::string_view tail) {
  return fmt::format("SELECT {} FROM config_REMOTE_MACHINES {}", kMachineColumns, tail);
}

db::DbError column_error(std::string_view column) {
  return db::DbError{SQLITE_MISMATCH, fmt::format("config_REMOTE_MACHINES.{} has an unexpected type", column)};
}

// SQLite can hold a value of another type than the column declares, so the stored type is checked
// instead of letting it be converted.
db::Result<std::string> text_column(const db::Stmt& row, int column, std::string_view name) {
  if (row.type(column) != db::ColumnType::text) return std::unexpected(column_error(name));
  return row.text_or_empty(column);
}

db::Result<std::optional<std::string>> optional_text_column(const db::Stmt& row, int column, std::string_view name) {
  if (row.type(column) == db::ColumnType::null) return std::optional<std::string>();
  if (row.type(column) != db::ColumnType::text) return std::unexpected(column_error(name));
  return row.text(column);
}

}  // namespace

// ---- paired machines ----

db::Result<Machine> map(const db::Stmt& row) {
  Machine m;
  m.name = QV_TRY(text_column(row, 0, "MACHINE_NAME"));
  m.host = QV_TRY(text_column(row, 1, "HOST"));
  if (row.type(2) != db::ColumnType::integer) return std::unexpected(column_error("PORT"));
  const std::int64_t port = row.int64(2);
  // Checked before the cast to 16 bits, which would turn 65536 into port 0 without a sign.
  if (port < 0 || port > 65535) return std::unexpected(column_error("PORT"));
  m.port = static_cast<std::uint16_t>(port);
  m.fingerprint = QV_TRY(text_column(row, 3, "FINGERPRINT"));
  m.credential_id = QV_TRY(text_column(row, 4, "CREDENTIAL_ID"));
  m.description = QV_TRY(optional_text_column(row, 5, "DESCRIPTION"));
  m.updated_at = db::iso(QV_TRY(optional_text_column(row, 6, "UPDATED_AT")));
  return m;
}

// An unknown name is an empty optional and not an error; an error means that the query failed or
// the row could not be read.
db::Result<std::optional<Machine>> machine(db::Db& db, const std::string& name) {
  return db.with([&](db::Conn& conn) -> db::Result<std::optional<Machine>> {
    auto stmt = QV_TRY(conn.prepare(select_machines("WHERE MACHINE_NAME = ?")));
    stmt.bind(1, name);
    if (!QV_TRY(stmt.step())) return std::optional<Machine>();
    return std::optional<Machine>(QV_TRY(map(stmt)));
  });
}

// One unreadable row fails the whole list, so a caller never gets a partial one.
db::Result<std::vector<Machine>> machines(db::Db& db) {
  return db.with([](db::Conn& conn) -> db::Result<std::vector<Machine>> {
    auto stmt = QV_TRY(conn.prepare(select_machines("ORDER BY MACHINE_NAME")));
    std::vector<Machine> rows;
    while (QV_TRY(stmt.step())) rows.push_back(QV_TRY(map(stmt)));
    return rows;
  });
}

// Saves by machine name. For a name already there the row keeps its ID and CREATED_AT, and the new
// id made for the insert goes unused. `m.updated_at` is ignored, as the database sets the time.
db::Result<std::int64_t> save_machine(db::Db& db, const Machine& m) {
  return db.with([&](db::Conn& conn) -> db::Result<std::int64_t> {
    QV_TRY(conn.run(
        "INSERT INTO config_REMOTE_MACHINES (ID, MACHINE_NAME, HOST, PORT, FINGERPRINT, CREDENTIAL_ID, DESCRIPTION, "
        "CREATED_AT, UPDATED_AT) VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP) "
        "ON CONFLICT(MACHINE_NAME) DO UPDATE SET HOST = excluded.HOST, PORT = excluded.PORT, "
        "FINGERPRINT = excluded.FINGERPRINT, CREDENTIAL_ID = excluded.CREDENTIAL_ID, "
        "DESCRIPTION = excluded.DESCRIPTION, UPDATED_AT = CURRENT_TIMESTAMP",
        db::new_id(), m.name, m.host, static_cast<std::int64_t>(m.port), m.fingerprint, m.credential_id,
        m.description));
    return conn.changes();
  });
}

db::Result<std::int64_t> delete_machine(db::Db& db, const std::string& name) {
  return db.with([&](db::Conn& conn) -> db::Result<std::int64_t> {
    QV_TRY(conn.run("DELETE FROM config_REMOTE_MACHINES WHERE MACHINE_NAME = ?", name));
    // The count is 0 when no machine had that name.
    return conn.changes();
  });
}

std::string extension_version(std::string_view manifest) {
  auto parsed = json::parse(manifest);
  if (!parsed || !parsed->is_object()) return {};
  return json::string_at(*parsed, "version").value_or("");
}

// ---- shared cells ----

std::string TextCell::get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

// Comparing and storing happen under one lock, so when two threads bring the same new text only
// one of them is told that it changed.
bool TextCell::replace(std::string text) {
  std::lock_guard lock(mutex_);
  const bool changed = text != text_;
  text_ = std::move(text);
  return changed;
}

// The handler is wrapped before the lock is taken, which keeps the locked part to a pointer move.
// A caller still running the previous handler holds its own reference to it.
void HandlerSlot::install(CallHandler handler) {
  auto shared = std::make_shared<const CallHandler>(std::move(handler));
  std::unique_lock lock(mutex_);
  handler_ = std::move(shared);
}

std::shared_ptr<const CallHandler> HandlerSlot::get() const {
  std::shared_lock lock(mutex_);
  return handler_;
}

// ---- small rules ----

std::string id_of(const Json& frame) {
  // An id that is not a string is given as its JSON text, so 7 and "7" both come out as 7. A frame
  // without an id gives an empty text.
  const Json* id = json::find(frame, "id");
  if (id == nullptr) return {};
  if (id->is_string()) return id->get<std::string>();
  return json::dump(*id);
}

bool is_loopback(std::string_view host) {
  std::string_view bare = host;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(bare), ec);
  if (!ec) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == asio::ip::address_v6::loopback();
  }
  return text::ascii_lower(host) == "localhost";
}

std::string no_such_machine(std::string_view machine) {
  return fmt::format("The remote machine '{}' no longer exists. Set the browser up again under Settings → Connections.",
                     machine);
}

// ---- the registry ----

Probes::Probes(Configure given) : configure(std::move(given)) {}

// Each link's task holds its link by itself, so dropping the map alone would not end the tasks;
// they have to be aborted.
Probes::~Probes() { stop_all(); }

std::shared_ptr<Link> Probes::connect(const Machine& machine, std::string key) {
  auto link = Link::with_timeouts(machine.name, machine.host, machine.port, machine.fingerprint, std::move(key),
                                  configure, kLinkTimeout, kLinkTimeout);
  // On the turns' home: a turn that calls a browser tool writes and reads the link on its own thread.
  runtime::AbortHandle task = runtime::spawn_on(runtime::home_io(), "probe_link",
                                                [link]() -> asio::awaitable<void> { co_await link->start(); });
  std::lock_guard lock(mutex_);
  // `task` is copied into the new entry and not moved, because the branch for an existing name
  // still needs it.
  auto [at, inserted] = links_.try_emplace(machine.name, Entry{link, task});
  if (!inserted) {
    // The old task is stopped before its handle is overwritten; otherwise two links to one machine
    // would run and the first could no longer be aborted.
    at->second.task.abort();
    at->second = Entry{link, std::move(task)};
  }
  return link;
}

// An unknown name is ignored. Whoever already holds the link keeps a valid object, though its task
// has been aborted.
void Probes::disconnect(std::string_view name) {
  std::lock_guard lock(mutex_);
  const auto found = links_.find(std::string(name));
  if (found == links_.end()) return;
  found->second.task.abort();
  links_.erase(found);
}

std::shared_ptr<Link> Probes::get(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto found = links_.find(std::string(name));
  return found == links_.end() ? nullptr : found->second.link;
}

void Probes::wake(std::string_view name) const {
  if (auto link = get(name)) link->wake_if_unreachable();
}

std::optional<std::string> Probes::first_browser() const {
  std::lock_guard lock(mutex_);
  // The map has no order, so the smallest name is searched for to make the choice repeatable: with
  // "b" and "a" both connected, the answer is "a".
  std::optional<std::string> first;
  for (const auto& [name, entry] : links_) {
    if ((!first || name < *first) && entry.link->is_connected_browser()) first = name;
  }
  return first;
}

void Probes::stop_all() {
  // Declared outside the locked block so that the entries are destroyed after the mutex is
  // released. A second call finds an empty map and does nothing.
  std::unordered_map<std::string, Entry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(links_);
    for (auto& [name, entry] : taken) entry.task.abort();
  }
}

// A copy of the moment: links connected or removed afterwards do not change it, and the callers
// can use the links without the lock.
std::vector<std::shared_ptr<Link>> Probes::all_links() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Link>> links;
  links.reserve(links_.size());
  for (const auto& [name, entry] : links_) links.push_back(entry.link);
  return links;
}

void Probes::sync_all() const {
  for (auto& link : all_links()) {
    // Links that are not connected are skipped. The others sync in tasks of their own, so this
    // returns before any of them is known to have finished.
    if (link->state() != "connected") continue;
    (void)runtime::spawn_on(runtime::home_io(), "probe_sync",
                            [link]() -> asio::awaitable<void> { co_await link->sync(); });
  }
}

// A name without a link still gets an object, with the state "stopped" and empty details, so
// callers need no separate case for it.
Json Probes::status_of(std::string_view name) const {
  if (auto link = get(name)) return link->snapshot();
  Json out = Json::object();
  out["state"] = "stopped";
  out["error"] = nullptr;
  out["info"] = Json::object();
  out["health"] = Json::object();
  out["connected_at"] = nullptr;
  return out;
}

asio::awaitable<CallResult> Probes::request(std::string name, std::string op, Json args,
                                            runtime::Clock::duration timeout) const {
  // This local pointer keeps the link alive through the wait, even if `disconnect` or a new
  // `connect` drops it from the map meanwhile.
  auto link = get(name);
  if (!link) co_return std::unexpected(CallError{CallErrorKind::Unavailable, no_such_machine(name)});
  co_return co_await link->request(std::move(op), std::move(args), timeout);
}

// Asks all connected browsers at once, so the wait is about one timeout and not their sum: three
// silent browsers with 5 seconds each take about 5 seconds, not 15. Answers and errors are
// ignored.
asio::awaitable<void> Probes::shutdown_browsers(runtime::Clock::duration timeout) const {
  using Op = decltype(asio::co_spawn(std::declval<asio::any_io_executor>(), std::declval<asio::awaitable<void>>(),
                                     asio::deferred));
  auto executor = co_await asio::this_coro::executor;
  std::vector<Op> requests;
  for (auto& link : all_links()) {
    if (!link->is_connected_browser()) continue;
    // The link and the timeout are parameters and not captures: parameters live in the coroutine's
    // own frame, while captures would be gone with `one` at the end of this pass.
    auto one = [](std::shared_ptr<Link> link, runtime::Clock::duration timeout) -> asio::awaitable<void> {
      std::string op = "shutdown";  // named: g++ 12 may destroy a converted temporary inside a co_await twice
      (void)co_await link->request(std::move(op), Json::object(), timeout);
    };
    // Deferred, so nothing is sent yet; the group starts the requests together when it is awaited.
    requests.push_back(asio::co_spawn(executor, one(link, timeout), asio::deferred));
  }
  // With no browser connected there is nothing to wait for, and the group is not built from an
  // empty list.
  if (requests.empty()) co_return;
  auto group = asio::experimental::make_parallel_group(std::move(requests));
  auto token = asio::use_awaitable;
  // Waits for every request, so one that ends early or fails does not cancel the rest.
  auto all = asio::experimental::wait_for_all();
  (void)co_await group.async_wait(all, token);
}

}  // namespace quorvia::probe
