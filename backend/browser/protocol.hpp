#pragma once
// What the desktop and a browser probe host agree on: probe frames (one compact JSON object per WebSocket
// text message, with a "type"), the close codes, the proof that the desktop knows the pairing key, the
// certificate fingerprint the desktop pins, and the machine-name rule.
//
// Frames come from the network: `decode` takes any text and answers either an object or one of its two
// sentences; it never throws. All functions are pure and may run on any thread at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "backend/common/json_fwd.hpp"

namespace quorvia::protocol {

inline constexpr int kVersion = 1;
inline constexpr std::string_view kPath = "/ws";
// The largest WebSocket message and WebSocket frame either end accepts.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
// Deeper nesting than this is refused by `decode`, so that no later walk over a frame can run out of stack.
inline constexpr std::size_t kMaxDepth = 256;

// Close codes the host sends (always with an empty reason).
inline constexpr std::uint16_t kCloseBadFrame = 4400;
inline constexpr std::uint16_t kCloseBadProof = 4401;
inline constexpr std::uint16_t kCloseReplaced = 4409;

inline constexpr std::string_view kNotJson = "Frame is not valid JSON.";
inline constexpr std::string_view kNoType = "Frame must be an object with a 'type'.";
inline constexpr std::string_view kBadName =
    "A machine name is 1-63 letters, digits, '.', '_' or '-', starting with a letter or digit.";

// Compact JSON text of `value`, members in their stored order. Never fails.
[[nodiscard]] std::string encode(const Json& value);

// One frame from its text: an object whose "type" is a string. Anything else is `kNotJson` (not JSON,
// trailing text, longer than `kMaxMessageBytes`, nested deeper than `kMaxDepth`) or `kNoType`.
[[nodiscard]] std::expected<Json, std::string> decode(std::string_view text);

// The outcome an answer ("res", "reply", or the extension's reply) carries: its "result" (missing or null:
// {}) when "ok" is exactly true; else its "error" when that is a string, else `refused`.
[[nodiscard]] std::expected<Json, std::string> outcome_of(const Json& answer, std::string_view refused);

// HMAC-SHA256 keyed with the pairing key's text (as written, not decoded) over the desktop's label and the
// nonce text as received; 64 lowercase hex digits.
[[nodiscard]] std::string proof_for(std::string_view key, std::string_view nonce);

// Whether `proof` (hex, either case) is the proof for `key` and `nonce`, compared in constant time. Any
// malformed proof is simply false.
[[nodiscard]] bool verify_proof(std::string_view key, std::string_view nonce, std::string_view proof);

// SHA-256 of a certificate's DER bytes, 64 lowercase hex digits.
[[nodiscard]] std::string fingerprint_of(std::span<const std::uint8_t> der);

// Whether `name` fits the machine-name pattern "^[a-z0-9][a-z0-9._-]{0,62}$".
[[nodiscard]] bool is_machine_name(std::string_view name);

// `text` trimmed of white space and lower-cased, when it then is a machine name; else `kBadName`.
[[nodiscard]] std::expected<std::string, std::string> normalize_name(std::string_view text);

}  // namespace quorvia::protocol
