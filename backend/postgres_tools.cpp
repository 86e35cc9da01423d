/*
 * Turns the JSON entries of an agent's database setting into checked `Connection` values.
 * connections_of walks the list and hands each entry with its position to parse_one, which checks
 * field after field and returns at the first broken rule. Text fields go through trimmed_at first;
 * name, host, database and user must be there, while the others fall back to a default or stay
 * empty.
 */
#include "backend/postgres_tools.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "backend/json.hpp"
#include "backend/text.hpp"
#include "backend/try.hpp"

namespace quorvia::postgres_tools {
namespace {

// The name message in parse_one spells this 30 out, so both change together; kDescriptionMax is
// formatted into its message.
constexpr std::size_t kNameMax = 30;
constexpr std::size_t kDescriptionMax = 1000;

// The trimmed text under `key`; empty when it is missing or not text.
std::string trimmed_at(const Json& entry, std::string_view key) {
  const Json* value = json::find(entry, key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(text::trim(value->get_ref<const std::string&>()));
}

// A required one-word text: not empty, at most `max` characters, no white space at all.
std::expected<std::string, std::string> word(const Json& entry, std::string_view key, std::string_view label,
                                             std::uint64_t number, std::size_t max) {
  std::string value = trimmed_at(entry, key);
  // Trimming came first, so space around a value is forgiven and space inside is not: " db1 "
  // gives "db1", "my db" is refused.
  if (value.empty() || text::char_count(value) > max || text::has_white_space(value)) {
    return std::unexpected(fmt::format("Connection {}: give its {} (no spaces, at most {} characters).", number,
                                       label, max));
  }
  return value;
}

}  // namespace

bool valid_name(std::string_view name) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  // The empty test must precede front(), which is undefined on an empty view. Bytes equal
  // characters here, since only ASCII gets through.
  if (name.empty() || name.size() > kNameMax || !lower(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return lower(c) || (c >= '0' && c <= '9') || c == '_'; });
}

std::expected<Connection, std::string> parse_one(const Json& entry, std::uint64_t number) {
  if (!entry.is_object()) return std::unexpected(fmt::format("Connection {} could not be read.", number));
  Connection c;

  c.name = trimmed_at(entry, "name");
  if (!valid_name(c.name)) {
    return std::unexpected(fmt::format(
        "Connection {}: its name is a lowercase letter, then lowercase letters, digits or _, at most 30.", number));
  }

  c.description = trimmed_at(entry, "description");
  if (text::char_count(c.description) > kDescriptionMax) {
    return std::unexpected(
        fmt::format("Connection {}: say what it holds in at most {} characters.", number, kDescriptionMax));
  }

  if (const Json* port = json::find(entry, "port"); port != nullptr && !port->is_null()) {
    // 5432.0 and "5432" are not integers to the JSON type, so both are refused. An unsigned value
    // too large for int64 fails the first test and turns negative in the second.
    const bool in_range = (port->is_number_unsigned() && port->get<std::uint64_t>() >= 1 &&
                           port->get<std::uint64_t>() <= 65535) ||
                          (port->is_number_integer() && port->get<std::int64_t>() >= 1 &&
                           port->get<std::int64_t>() <= 65535);
    if (!in_range) return std::unexpected(fmt::format("Connection {}: its port is a number from 1 to 65535.", number));
    c.port = static_cast<std::uint16_t>(port->get<std::int64_t>());
  }

  // A value that is not text reads as empty and so means verify; only unknown text is refused.
  const std::string ssl = trimmed_at(entry, "ssl");
  if (ssl.empty() || ssl == "verify") c.ssl = Ssl::verify;
  else if (ssl == "require") c.ssl = Ssl::require;
  else if (ssl == "disable") c.ssl = Ssl::disable;
  else return std::unexpected(fmt::format("Connection {}: its TLS is verify, require or disable.", number));

  if (const Json* changes = json::find(entry, "changes"); changes != nullptr && !changes->is_null()) {
    if (!changes->is_boolean()) return std::unexpected(fmt::format("Connection {}: 'changes' is true or false.", number));
    c.changes = changes->get<bool>();
  }

  // Checked last, so an entry with both a bad port and no host is reported for its port.
  c.host = QV_TRY(word(entry, "host", "server's host", number, 255));
  c.database = QV_TRY(word(entry, "database", "database's name", number, 63));
  c.user = QV_TRY(word(entry, "user", "user name", number, 63));

  c.password_id = trimmed_at(entry, "password_id");
  return c;
}

std::vector<Connection> connections_of(const Json& config) {
  std::vector<Connection> out;
  const Json* list = json::find(config, "postgres_databases");
  if (list == nullptr || !list->is_array()) return out;
  std::uint64_t number = 0;
  for (const Json& entry : *list) {
    // The message of a refused entry is dropped: of three entries with a broken second, the first
    // and third are returned.
    if (auto connection = parse_one(entry, ++number)) out.push_back(std::move(*connection));
  }
  return out;
}

}  // namespace quorvia::postgres_tools
