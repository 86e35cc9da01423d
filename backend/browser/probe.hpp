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

// The links to paired probes, by machine name. Empty members mean "no link at all".
struct Probes {
  // The link registered under exactly this name, kept alive while held; null when there is none.
  std::function<std::shared_ptr<Link>(std::string_view machine)> get_link;
  // The machine name of the first connected link whose peer is a browser.
  std::function<std::optional<std::string>()> first_browser_name;

  [[nodiscard]] std::shared_ptr<Link> get(std::string_view machine) const;
  [[nodiscard]] std::optional<std::string> first_browser() const;
};

// "The remote machine '{machine}' no longer exists. Set the browser up again under Settings → Connections."
[[nodiscard]] std::string no_such_machine(std::string_view machine);

// `get` and then the link's request; an unknown machine fails as a link failure with `no_such_machine`.
asio::awaitable<RequestResult> request(const Probes& probes, std::string machine, std::string op, Json args,
                                       runtime::Clock::duration timeout);

}  // namespace quorvia::probe
