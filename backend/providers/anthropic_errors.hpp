#pragma once
// How failed model calls read in the Anthropic dialect, and the refusal of images that every dialect's
// failures are checked for. Pure functions; they never fail.
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/providers/provider_errors.hpp"

namespace quorvia::anthropic {

// `providers::error_message` as the Anthropic dialect reads it: only a non-empty string "error.message" is
// taken; any other "message" falls through to the raw body.
[[nodiscard]] std::string error_message(std::uint16_t status, std::string_view body);

// Whether a failed call says the model refused images: a status of 400, 415, 422 or 500 and a message that
// mentions image, vision, multimodal or multi-modal (any letter case). Providers say so only in words, so
// this reads the message. Used for every dialect.
[[nodiscard]] bool refused_images(const ProviderError& error);

}  // namespace quorvia::anthropic
