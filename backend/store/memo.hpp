#pragma once
// A document derived from stored rows, kept beside a `Db`'s connection by the module that owns those rows
// (the settings module keeps its parsed row here), with what the connection had seen of the file's commits
// when the rows were read: it stands for the rows only while no connection has committed since.
#include <array>
#include <cstdint>
#include <memory>

#include "backend/common/json_fwd.hpp"
#include "backend/store/db.hpp"

namespace quorvia::db {

// What a connection has seen of the commits to its file: its data version, and the header of the WAL index,
// the shared memory through which every connection to the file, in this process or another, publishes each
// commit it makes.
struct Seen {
  std::uint32_t version = 0;
  std::array<std::uint32_t, 24> wal_header{};  // both copies the WAL index keeps, as read
  bool has_header = false;                     // false where the WAL index could not be read
};

struct Memo {
  Seen seen;
  std::shared_ptr<const Json> value;
};

// The memo of the `Db` that owns `conn`'s connection; null for a connection no `Db` owns. Used under the
// connection's lock (inside `Db::with`), and gone with the `Db`.
[[nodiscard]] Memo* memo_of(const Conn& conn);

// A number that changes with every commit on this connection (schema changes included), and with each
// commit of another connection once this one has started a read after it.
[[nodiscard]] std::uint32_t data_version(const Conn& conn);

// What `conn` sees now, without starting a read. Taken before a read, it stands for what that read sees
// at the least: a commit that lands in between makes a later `unchanged_since` answer false.
[[nodiscard]] Seen seen(const Conn& conn);

// What a read that began at `before` saw: the WAL index's header as it was then, and the data version as the
// read left it (the read brought the connection up to date with what it saw).
[[nodiscard]] Seen seen_after_read(const Seen& before, const Conn& conn);

// True when no connection, in this process or another, has committed to the file since `before` was taken:
// the data version and the WAL index's header are both as they were. Runs no SQL and takes no lock of the
// file. False whenever that cannot be told (the WAL index is not in use, or was not read); a read then tells.
[[nodiscard]] bool unchanged_since(const Conn& conn, const Seen& before);

}  // namespace quorvia::db
