/*
 * Settles which host names count as this computer and what address to advertise to a caller. The
 * Host header, the Origin header and the stored forwarding origin are each cut down to a bare
 * lower-case host name, and only those names are compared, so a different port or scheme never
 * causes a mismatch. `forward_origin` is the strict side, for text a person typed; `hostname_of`
 * and `origin_hostname` are lenient and only extract. The settings readers at the end supply the
 * `forward` argument and fall back to asking for a token when the settings cannot be read.
 */
#include "backend/mcp/mcp_origin.hpp"

#include <limits>

#include "backend/common/json.hpp"
#include "backend/common/text.hpp"
#include "backend/core/settings.hpp"

namespace quorvia::mcp_local {

namespace {

// One dot-separated part of a host name: 1 to 63 ASCII letters, digits or hyphens, with no hyphen
// at either end.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    if (!text::is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

// A port text of 1 to 65535, one leading "+" allowed.
bool valid_port(std::string_view port) {
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return false;
  std::uint32_t value = 0;
  for (const char c : port) {
    if (!text::is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so `value` never passes 655359 and a long run of digits cannot
    // overflow it.
    if (value > 65535) return false;
  }
  return value != 0;
}

// A header's value as text, invalid UTF-8 replaced; "" when absent.
std::string header_text(const http::Headers& headers, std::string_view name) {
  return text::to_valid_utf8(std::string(headers.get(name).value_or("")));
}

bool is_loopback_name(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

}  // namespace

std::optional<std::string> forward_origin(std::string_view typed) {
  const std::string_view trimmed = text::trim(typed);
  if (trimmed.empty()) return std::string();
  std::string scheme = "https";
  std::string_view rest = trimmed;
  if (const auto sep = trimmed.find("://"); sep != std::string_view::npos) {
    scheme = text::ascii_lower(trimmed.substr(0, sep));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    rest = trimmed.substr(sep + 3);
  }
  const auto end = rest.find_first_of("/?#");
  const std::string authority = text::ascii_lower(rest.substr(0, end));
  if (end != std::string_view::npos && rest.substr(end).find_first_not_of('/') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto colon = authority.find(':');
  const std::string_view host = std::string_view(authority).substr(0, colon);
  // The dot is required, so "localhost" is refused here.
  if (host.size() > 253 || host.find('.') == std::string_view::npos) return std::nullopt;
  // Checks label by label; "example.com." fails because the part after its last dot is empty. User
  // information fails too, as "@" is no label character.
  for (std::string_view labels = host;;) {
    const auto dot = labels.find('.');
    if (!valid_label(labels.substr(0, dot))) return std::nullopt;
    if (dot == std::string_view::npos) break;
    labels.remove_prefix(dot + 1);
  }
  if (colon != std::string::npos && !valid_port(std::string_view(authority).substr(colon + 1))) return std::nullopt;
  return scheme + "://" + authority;
}

std::optional<std::string> hostname_of(std::string_view host) {
  host = host.substr(0, host.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  std::string_view name;
  if (host.starts_with('[')) {
    name = host.substr(1, host.find(']') == std::string_view::npos ? std::string_view::npos : host.find(']') - 1);
  } else {
    name = host.substr(0, host.find(':'));
  }
  if (name.empty()) return std::nullopt;
  return text::ascii_lower(name);
}

std::optional<std::string> origin_hostname(std::string_view origin) {
  std::string_view rest = origin;
  if (const auto colon = origin.find(':'); colon != std::string_view::npos && colon > 0) {
    const std::string_view scheme = origin.substr(0, colon);
    bool is_scheme = text::is_ascii_alpha(scheme.front());
    for (const char c : scheme) {
      if (!text::is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') is_scheme = false;
    }
    // Without a valid scheme the whole text is kept, so "//example.com" still yields its host.
    if (is_scheme) rest = origin.substr(colon + 1);
  }
  if (!rest.starts_with("//")) return std::nullopt;
  return hostname_of(rest.substr(2));
}

bool names_this_computer(const http::Headers& headers, std::string_view forward) {
  const auto forward_host = origin_hostname(forward);
  // A missing host must fail before the comparison: with forwarding off `forward_host` is empty
  // too, and two empty optionals compare equal.
  const auto named = [&](const std::optional<std::string>& host) {
    return host && (is_loopback_name(*host) || host == forward_host);
  };
  if (!named(hostname_of(header_text(headers, "Host")))) return false;
  // Only an absent Origin is excused; one sent empty or as "null" has no host name and is refused.
  if (!headers.contains("Origin")) return true;
  return named(origin_hostname(header_text(headers, "Origin")));
}

bool is_forwarded(const http::Headers& headers, std::string_view forward) {
  if (!headers.contains("Host")) return false;
  const auto host = hostname_of(header_text(headers, "Host"));
  const auto forward_host = origin_hostname(forward);
  return host && forward_host && *host == *forward_host;
}

std::string base_of(const http::Headers& headers, std::string_view forward) {
  if (is_forwarded(headers, forward)) return std::string(forward);
  return "http://" + std::string(headers.get("Host").value_or(""));
}

RequestSettings request_settings(db::Db& db) {
  RequestSettings out;
  const auto document = settings::kept(db);
  if (!document) return out;
  out.forward = json::string_at(**document, "mcp_local_forward").value_or("");
  const Json* auth = json::find(**document, "mcp_local_auth");
  // Only the JSON boolean false turns the token off; a stored 0 or "false" still requires it.
  out.auth_required = !(auth != nullptr && auth->is_boolean() && !auth->get<bool>());
  return out;
}

std::string forward_of(db::Db& db) { return request_settings(db).forward; }

// Three outcomes: an error, no port because the server is off, or a port. The range is not checked
// here, so a stored 70000 or -1 is returned as it is.
db::Result<std::optional<std::int64_t>> wanted_port(db::Db& db) {
  auto document = settings::get(db);
  if (!document) return std::unexpected(std::move(document).error());
  const Json* enabled = json::find(*document, "mcp_local_enabled");
  if (enabled == nullptr || !enabled->is_boolean() || !enabled->get<bool>()) return std::optional<std::int64_t>();
  const Json* port = json::find(*document, "mcp_local_port");
  if (port != nullptr && port->is_number_integer()) {
    // nlohmann reads integers above the signed range as unsigned; those take the default like fractions.
    if (!port->is_number_unsigned() || port->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
      return std::optional<std::int64_t>(port->get<std::int64_t>());
    }
  }
  return std::optional<std::int64_t>(kDefaultPort);
}

bool auth_required(db::Db& db) { return request_settings(db).auth_required; }

}  // namespace quorvia::mcp_local
