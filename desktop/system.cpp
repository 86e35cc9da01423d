/*
 * Turns text handed over by the page into decisions, and for two of the functions into a desktop
 * action. The functions share no state and need no order among themselves: most work on text
 * alone, `free_path` also looks at the disk, and the last two call GIO. `open_external` hands on
 * only what `external_address` has rebuilt from the parsed parts, while `reveal_path` tries the
 * session bus first and falls back to the default opener. Refusals come back as values such as
 * false, nullopt or an error text, and failed system calls are logged as warnings.
 */
#include "desktop/system.hpp"

#include <gio/gio.h>

#include <array>
#include <memory>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/text.hpp"
#include "backend/common/url.hpp"

namespace quorvia::shell {
namespace {

constexpr std::string_view kModule = "quorvia_desktop::shell";

struct ErrorFree {
  // `unique_ptr` skips its deleter for a null pointer, so an error slot that a successful call
  // left null can be wrapped without a test.
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The scheme of an absolute address, lower-cased; "" when the text does not start with one.
std::string scheme_of(std::string_view address) {
  const auto colon = address.find(':');
  // A colon in first place would leave an empty scheme, and the check of the first letter below
  // needs at least one character.
  if (colon == 0 || colon == std::string_view::npos) return {};
  const auto scheme = address.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char c : scheme) {
    // One character outside the scheme alphabet rejects the whole text, so "a/b:c" has no scheme
    // although it contains a colon. The cast matters because the `<cctype>` tests are undefined
    // for negative `char` values.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return text::ascii_lower(scheme);
}

// Returns the six-bit value of a symbol, or -1 for any other character. "=" is among those others,
// so the caller must handle padding before it asks here.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string safe_name(std::string_view suggested) {
  // Cutting at either separator makes "C:\docs\a.txt" give "a.txt" on this platform too. The cut
  // comes before the trim, so "x/ .. " is first reduced to " .. ", then to "..", and is caught
  // below.
  const auto cut = suggested.find_last_of("/\\");
  if (cut != std::string_view::npos) suggested = suggested.substr(cut + 1);
  const auto name = text::trim(suggested);
  if (name.empty() || name == "." || name == "..") return "download";
  return std::string(name);
}

std::filesystem::path free_path(const std::filesystem::path& folder, std::string_view name) {
  std::error_code ec;
  auto first = folder / std::string(name);
  // `symlink_status` looks at the link itself, so a dangling link counts as taken and its name is
  // not handed out.
  if (!std::filesystem::exists(std::filesystem::symlink_status(first, ec))) return first;
  const auto dot = name.rfind('.');
  // "a.tar.gz" splits into "a.tar" and ".gz" and gives "a.tar (2).gz". ".profile" has its only dot
  // in front, counts as all stem and gives ".profile (2)".
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  const auto stem = has_ext ? name.substr(0, dot) : name;
  const auto ext = has_ext ? name.substr(dot) : std::string_view();
  for (unsigned n = 2;; ++n) {
    auto candidate = folder / (std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext));
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  }
}

std::string save_answer(const std::optional<std::filesystem::path>& path) {
  Json answer;
  answer["saved"] = path.has_value();
  answer["path"] = path ? path->string() : std::string();
  return answer.dump();
}

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  // With the length a multiple of four, each group the loop reads is complete and `text[i + k]`
  // stays in range. Empty text passes, skips the loop and decodes to an empty string.
  if (text.size() % 4 != 0) return std::unexpected("Invalid input length " + std::to_string(text.size()) + ".");
  std::size_t padding = 0;
  // The longer ending is tested first, as text ending in "==" also ends in "=".
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::array<int, 4> v{};
    const bool last = i + 4 == text.size();
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // "=" counts as zero bits only in the padding places of the last group. In "A===" the
      // padding is 2, so the "=" at offset 1 goes on to `base64_value` and is reported as invalid
      // symbol 61.
      if (last && c == '=' && k >= 4 - padding) {
        v[k] = 0;
        continue;
      }
      v[k] = base64_value(c);
      if (v[k] < 0)
        return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                               std::to_string(i + k) + ".");
    }
    // Four six-bit values make 24 bits, read back as three bytes: "TWFu" is 19, 22, 5, 46, which
    // gives 0x4d616e, or "Man". Each "=" in the last group drops one byte from the end.
    const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((bits >> 16) & 0xff);
    if (!last || padding < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (!last || padding < 1) out += static_cast<char>(bits & 0xff);
    // Padding leaves bits that belong to no byte: two in the third symbol for "=", four in the
    // second for "==". They must be zero, so each byte string has one spelling: "TQ==" (Q is 16)
    // passes, "TR==" (R is 17) fails at offset 1.
    if (last && ((padding == 1 && (v[2] & 0x3)) || (padding == 2 && (v[1] & 0xf))))
      return std::unexpected("Invalid last symbol " +
                             std::to_string(static_cast<unsigned char>(text[i + 3 - padding])) + ", offset " +
                             std::to_string(i + 3 - padding) + ".");
  }
  return out;
}

Navigation navigation(std::string_view address) {
  // The scheme arrives lower-cased, so "HTTPS:" matches like "https:". Text without a scheme gives
  // "", which matches no case and ends in `block`.
  const auto scheme = scheme_of(address);
  if (scheme == "data" || scheme == "blob" || scheme == "about" || scheme == kPageScheme) return Navigation::allow;
  if (scheme == "http" || scheme == "https") return Navigation::external;
  return Navigation::block;
}

std::optional<std::string> external_address(std::string_view address) {
  // Leading and trailing blanks and control characters are not part of an address; tabs and line breaks
  // inside one are dropped (as browsers read addresses).
  while (!address.empty() && static_cast<unsigned char>(address.front()) <= ' ') address.remove_prefix(1);
  while (!address.empty() && static_cast<unsigned char>(address.back()) <= ' ') address.remove_suffix(1);
  // The cleaned copy is both parsed and cut below, so the host and the path come from the same
  // text.
  std::string input;
  for (char c : address) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  const auto parsed = url::parse_http(input);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  // The authority ends at the first "/", "\", "?" or "#" after the scheme's slashes.
  auto rest = std::string_view(input).substr(parsed->scheme.size() + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // The authority as typed is skipped here and written again from the parsed fields. With none of
  // these characters left there is no path, query or fragment to keep.
  const auto end = rest.find_first_of("/\\?#");
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::string out = parsed->scheme + "://";
  if (!parsed->username.empty() || !parsed->password.empty()) {
    out += parsed->username;
    if (!parsed->password.empty()) out += ":" + parsed->password;
    out += "@";
  }
  out += parsed->host;
  if (parsed->port) out += ":" + std::to_string(*parsed->port);
  if (rest.empty() || rest.front() == '?' || rest.front() == '#') out += '/';
  for (char c : rest) out += c == '\\' ? '/' : c;
  return out;
}

bool open_external(std::string_view address) {
  const auto normal = external_address(address);
  if (!normal) return false;
  GError* raw = nullptr;
  // GIO gets the rebuilt address, not the caller's text.
  const bool ok = g_app_info_launch_default_for_uri(normal->c_str(), nullptr, &raw);
  ErrorPtr error{raw};
  if (!ok) {
    log::event(log::Level::warn, kModule, "open_external_failed",
               {{"error", error ? error->message : "the system has no opener"}});
  }
  return ok;
}

bool reveal_path(std::string_view path) {
  if (path.empty()) return false;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(path), ec)) return false;
  // Resolves links and relative parts, so the URI built below is absolute and names the real file.
  // This can still fail after the check above, for example when the file is removed in between.
  const auto real = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) {
    log::event(log::Level::warn, kModule, "reveal_path_failed", {{"error", ec.message()}});
    return false;
  }
  std::unique_ptr<GFile, decltype(&g_object_unref)> file{g_file_new_for_path(real.c_str()), g_object_unref};
  std::unique_ptr<char, decltype(&g_free)> uri{g_file_get_uri(file.get()), g_free};
  GError* raw = nullptr;
  // Stays null without a session bus; the function then goes straight to opening the folder.
  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw),
                                                                  g_object_unref};
  ErrorPtr bus_error{raw};
  if (bus) {
    // The "^as" format reads strings up to a null pointer, so the array must end with one.
    const char* uris[] = {uri.get(), nullptr};
    // GLib wants an error slot to be null before each call. `bus_error` already owns whatever the
    // earlier call left here.
    raw = nullptr;
    // Blocks the calling thread for up to 5 seconds. An error is freed without a log event, as the
    // folder is still to be tried.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    ErrorPtr call_error{raw};
    if (reply != nullptr) {
      g_variant_unref(reply);
      return true;
    }
  }
  // No file manager on the bus: open the containing folder instead.
  std::unique_ptr<GFile, decltype(&g_object_unref)> parent{g_file_get_parent(file.get()), g_object_unref};
  // The root folder has no parent, so it is opened itself.
  std::unique_ptr<char, decltype(&g_free)> parent_uri{g_file_get_uri(parent ? parent.get() : file.get()), g_free};
  raw = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(parent_uri.get(), nullptr, &raw);
  ErrorPtr open_error{raw};
  if (!ok) {
    log::event(log::Level::warn, kModule, "reveal_path_failed",
               {{"error", open_error ? open_error->message : "no file manager"}});
  }
  return ok;
}

}  // namespace quorvia::shell
