#pragma once
// The desktop's side of the links to paired browser probes, as the tool families see it: the set of links
// by machine name and one request over a link. The links themselves (TLS WebSocket, handshake, frames)
// fill these tables; until a link manager is installed the set holds no link.
//
// Requests are asynchronous and may run from several turns at once over the same link; the link matches
// each answer to its request.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia::probe {

enum class FailureKind {
  link,    // the link is down, was lost, or the machine is unknown
  remote,  // the probe answered with an error, or did not answer in time
};

struct RequestError {
  FailureKind kind = FailureKind::link;
  std::string message;  // a sentence for the model or the person
};

using RequestResult = std::expected<Json, RequestError>;

// One link to a paired probe. `request` sends {"type": "req", "id", "op", "args"} and gives the answer's
// "result" (an empty object when it has none), or the failure.
struct Link {
  std::function<asio::awaitable<RequestResult>(std::string op, Json args, runtime::Clock::duration timeout)> request;
};

// The colour theme ("dark", "light", or "" before anyone set it) that every configure request to a browser
// probe carries. Shared by the set and its links; any thread may call.
class Theme {
 public:
  [[nodiscard]] std::string get() const;
  // Stores `theme`; true when it differs, byte for byte, from the one held before.
  bool replace(std::string theme);

 private:
  mutable std::mutex mutex_;
  std::string theme_;
};

// The links to paired probes, by machine name. Empty members mean "no link at all".
struct Probes {
  // The link registered under exactly this name, kept alive while held; null when there is none.
  std::function<std::shared_ptr<Link>(std::string_view machine)> get_link;
  // The machine name of the first connected link whose peer is a browser.
  std::function<std::optional<std::string>()> first_browser_name;
  // Re-sends the configure request (language, theme, extension version) on every link, each in a task of
  // its own, and returns without waiting; a link that cannot take it logs the failure.
  std::function<void()> resend_configure;
  std::shared_ptr<Theme> theme = std::make_shared<Theme>();

  [[nodiscard]] std::shared_ptr<Link> get(std::string_view machine) const;
  [[nodiscard]] std::optional<std::string> first_browser() const;
  // `resend_configure`, when there are links to send on.
  void sync_all() const;
};

// "The remote machine '{machine}' no longer exists. Set the browser up again under Settings → Connections."
[[nodiscard]] std::string no_such_machine(std::string_view machine);

// `get` and then the link's request; an unknown machine fails as a link failure with `no_such_machine`.
asio::awaitable<RequestResult> request(const Probes& probes, std::string machine, std::string op, Json args,
                                       runtime::Clock::duration timeout);

}  // namespace quorvia::probe
