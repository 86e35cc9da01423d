/*
 * Selects the Anthropic reading of a failure body, and recognises a refusal of images by status
 * first and wording second.
 */
#include "backend/providers/anthropic_errors.hpp"

namespace quorvia::anthropic {

std::string error_message(std::uint16_t status, std::string_view body) {
  return providers::error_message(status, body, providers::NonStringMessage::skipped);
}

bool refused_images(const ProviderError& error) {
  // A failure that carries no status is not taken as a refusal, whatever its message says.
  if (!error.status) return false;
  const auto s = *error.status;
  if (s != 400 && s != 415 && s != 422 && s != 500) return false;
  const std::string message = providers::lower(error.message);
  for (std::string_view word : {"image", "vision", "multimodal", "multi-modal"}) {
    if (message.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quorvia::anthropic
