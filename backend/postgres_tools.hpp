#pragma once
// The person's own PostgreSQL databases that an agent may use: the connections of an agent's setting
// "postgres_databases".
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "backend/json_fwd.hpp"

namespace quorvia::postgres_tools {

enum class Ssl { verify, require, disable };

// One connection as read from the setting. It never holds a password: `password_id` names the credential
// that does (empty when there is none).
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

// A connection name: 1 to 30 characters, a lowercase ASCII letter first, then lowercase ASCII letters,
// ASCII digits or "_".
[[nodiscard]] bool valid_name(std::string_view name);

// Reads one element of the setting; `number` is its position from 1 and appears only in the message. The
// message is the first rule the element breaks, as the person sees it.
[[nodiscard]] std::expected<Connection, std::string> parse_one(const Json& entry, std::uint64_t number);

// The connections of an agent's configuration, in order: the elements of "postgres_databases" that
// parse_one reads; the others are left out. A missing or non-array member gives none. Never fails.
[[nodiscard]] std::vector<Connection> connections_of(const Json& config);

}  // namespace quorvia::postgres_tools
