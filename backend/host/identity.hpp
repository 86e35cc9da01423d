#pragma once
// One browser's probe identity: the machine name the desktop lists it under, the loopback port its probe
// host serves on, the pairing key the desktop proves it knows, and the fingerprint of the self-signed
// certificate the desktop pins. It lives in the browser's identity folder as `probe.json` (the four
// values), `probe.crt` and `probe.key`; set-up creates it once, and from then on it is only read.
//
// The three files hold secrets (the pairing key, the private key), so they are only ever readable by
// their owner, and a new identity folder is too.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/host/files.hpp"

namespace quorvia::host::identity {

struct Identity {
  std::filesystem::path dir;
  std::string name;         // a machine name
  std::uint16_t port = 0;   // on 127.0.0.1
  std::string key;          // the pairing key's text
  std::string fingerprint;  // SHA-256 of the certificate's DER, 64 lowercase hex digits
  friend bool operator==(const Identity&, const Identity&) = default;
};

inline constexpr std::string_view kJsonFile = "probe.json";
inline constexpr std::string_view kCertFile = "probe.crt";
inline constexpr std::string_view kKeyFile = "probe.key";

// The identity folder of `browser`: the probe home itself for "chrome", else its sub-folder named as the
// browser.
[[nodiscard]] std::filesystem::path dir_for(const std::filesystem::path& probe_home, std::string_view browser);

// The port a new identity of `browser` gets: 8767 for "edge", 8768 for "chromium", else 8766.
[[nodiscard]] std::uint16_t default_port(std::string_view browser);

// The identity of `dir`. When its `probe.json` is usable, that identity unchanged (the wanted name and
// port are ignored, nothing is written). Otherwise a new one: the wanted name normalised by the
// machine-name rule ("probe" when the rule refuses it), the wanted port, a new pairing key, and a new
// ECDSA P-256 certificate for the name, valid from a day ago for 3650 days. The files are written
// certificate, key, then `probe.json`, so an identity is only usable once all three are there. Fails
// with the first failing step's error (`other` for the certificate generator); files written before it
// stay. A new `dir` (and any missing parent) is created 0700.
[[nodiscard]] std::expected<Identity, IoError> init(const std::filesystem::path& dir, std::string_view wanted_name,
                                                    std::uint16_t wanted_port);

// The identity stored in `dir`'s `probe.json`: absent when the file is missing or unreadable, is not a JSON
// object, or lacks a string `name`, `key` or `fingerprint` or an integer `port` in 0-65535. Other keys
// are ignored; `probe.crt` and `probe.key` are not looked at.
[[nodiscard]] std::optional<Identity> load(const std::filesystem::path& dir);

// A new pairing key: 32 secure random bytes as unpadded base64url (43 characters).
[[nodiscard]] std::string new_key();
// A new handshake nonce: 32 secure random bytes as 64 lowercase hex digits.
[[nodiscard]] std::string new_nonce();

// Writes the whole file `path` as its owner's alone (0600): `bytes` go to a new 0600 file beside it that
// is renamed over `path`, so an older file of a looser mode ends 0600 too.
[[nodiscard]] std::expected<void, IoError> write_private(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorvia::host::identity
