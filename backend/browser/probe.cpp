#include "backend/browser/probe.hpp"

#include <fmt/format.h>

#include "backend/common/json.hpp"

namespace quorvia::probe {

std::shared_ptr<Link> Probes::get(std::string_view machine) const {
  if (!get_link) return nullptr;
  return get_link(machine);
}

std::optional<std::string> Probes::first_browser() const {
  if (!first_browser_name) return std::nullopt;
  return first_browser_name();
}

void Probes::sync_all() const {
  if (resend_configure) resend_configure();
}

std::string Theme::get() const {
  std::lock_guard lock(mutex_);
  return theme_;
}

bool Theme::replace(std::string theme) {
  std::lock_guard lock(mutex_);
  const bool changed = theme != theme_;
  theme_ = std::move(theme);
  return changed;
}

std::string no_such_machine(std::string_view machine) {
  return fmt::format("The remote machine '{}' no longer exists. Set the browser up again under Settings → Connections.",
                     machine);
}

asio::awaitable<RequestResult> request(const Probes& probes, std::string machine, std::string op, Json args,
                                       runtime::Clock::duration timeout) {
  const std::shared_ptr<Link> link = probes.get(machine);
  if (!link || !link->request) co_return std::unexpected(RequestError{FailureKind::link, no_such_machine(machine)});
  co_return co_await link->request(std::move(op), std::move(args), timeout);
}

}  // namespace quorvia::probe
