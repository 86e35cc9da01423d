#pragma once
// A document derived from stored rows, kept beside a `Db`'s connection by the module that owns those rows
// (the settings module keeps its parsed row here), with the data version it was read at: it stands for the
// rows only while the connection's data version is the same.
#include <cstdint>
#include <memory>

#include "backend/common/json_fwd.hpp"
#include "backend/store/db.hpp"

namespace quorvia::db {

struct Memo {
  std::uint32_t version = 0;
  std::shared_ptr<const Json> value;
};

// The memo of the `Db` that owns `conn`'s connection; null for a connection no `Db` owns. Used under the
// connection's lock (inside `Db::with`), and gone with the `Db`.
[[nodiscard]] Memo* memo_of(const Conn& conn);

// A number that changes with every commit on this connection (schema changes included), and with each
// commit of another connection once this one has started a read after it.
[[nodiscard]] std::uint32_t data_version(const Conn& conn);

}  // namespace quorvia::db
