#include "tests/peers/fake_probe.hpp"

#include <fmt/format.h>

#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"

namespace quorvia::testing {

void FakeProbe::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeProbe::answer_ok(Json result) {
  set_script([result](const Json& request) -> std::optional<Json> {
    return Json{{"type", "res"}, {"id", request["id"]}, {"ok", true}, {"result", result}};
  });
}

void FakeProbe::answer_error(std::optional<std::string> error) {
  set_script([error](const Json& request) -> std::optional<Json> {
    Json reply{{"type", "res"}, {"id", request["id"]}, {"ok", false}};
    if (error) reply["error"] = *error;
    return reply;
  });
}

void FakeProbe::never_answer() {
  set_script([](const Json&) -> std::optional<Json> { return std::nullopt; });
}

void FakeProbe::set_state(std::string state, std::optional<std::string> last_error) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
  last_error_ = std::move(last_error);
}

void FakeProbe::lose_connection() {
  std::lock_guard lock(mutex_);
  lost_ = true;
}

std::vector<Json> FakeProbe::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::shared_ptr<probe::Link> FakeProbe::link() {
  auto link = std::make_shared<probe::Link>();
  link->request = [this](std::string op, Json args, runtime::Clock::duration timeout) {
    return request(std::move(op), std::move(args), timeout);
  };
  return link;
}

asio::awaitable<probe::RequestResult> FakeProbe::request(std::string op, Json args, runtime::Clock::duration timeout) {
  using probe::FailureKind;
  using probe::RequestError;
  std::optional<Json> reply;
  {
    std::lock_guard lock(mutex_);
    if (state_ != "connected") {
      std::string detail = last_error_ ? ": " + *last_error_ : std::string();
      co_return std::unexpected(
          RequestError{FailureKind::link, fmt::format("The remote machine '{}' is not connected ({}){}", machine_,
                                                      text::replace_all(state_, "_", " "), detail)});
    }
    if (lost_)
      co_return std::unexpected(RequestError{FailureKind::link, "The connection to the remote machine was lost."});
    Json frame = Json::object();
    frame["type"] = "req";
    frame["id"] = std::to_string(next_id_++);
    frame["op"] = std::move(op);
    frame["args"] = std::move(args);
    requests_.push_back(frame);
    if (script_) reply = script_(frame);
  }
  if (!reply) {
    co_await runtime::sleep_for(timeout);
    co_return std::unexpected(
        RequestError{FailureKind::remote, fmt::format("The remote machine '{}' did not answer in time.", machine_)});
  }
  const Json* ok = json::find(*reply, "ok");
  if (ok != nullptr && ok->is_boolean() && ok->get<bool>()) {
    const Json* result = json::find(*reply, "result");
    co_return result == nullptr || result->is_null() ? Json::object() : *result;
  }
  co_return std::unexpected(RequestError{FailureKind::remote, json::string_at(*reply, "error").value_or("failed")});
}

FakeProbe& FakeProbes::add(std::string machine) {
  auto probe = std::make_unique<FakeProbe>(machine);
  FakeProbe& added = *probe;
  by_name_[std::move(machine)] = std::move(probe);
  return added;
}

probe::Probes FakeProbes::make() {
  probe::Probes probes;
  probes.get_link = [this](std::string_view machine) -> std::shared_ptr<probe::Link> {
    const auto found = by_name_.find(machine);
    if (found == by_name_.end()) return nullptr;
    return found->second->link();
  };
  probes.first_browser_name = [this]() -> std::optional<std::string> {
    if (by_name_.empty()) return std::nullopt;
    return by_name_.begin()->first;
  };
  probes.resend_configure = [this] {
    std::lock_guard lock(resends_mutex_);
    resends_.push_back(probes_.theme->get());
  };
  return probes;
}

std::vector<std::string> FakeProbes::configure_resends() const {
  std::lock_guard lock(resends_mutex_);
  return resends_;
}

std::shared_ptr<recording::Recording> FakeRecording::handle() {
  auto recording = std::make_shared<recording::Recording>();
  recording->set_machine = [this](std::string machine) {
    std::lock_guard lock(mutex);
    machines.push_back(std::move(machine));
  };
  recording->add = [this](Json mime, Json image) -> asio::awaitable<void> {
    std::lock_guard lock(mutex);
    frames.emplace_back(std::move(image), std::move(mime));
    co_return;
  };
  recording->add_step = [this](Json step) -> asio::awaitable<void> {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
    co_return;
  };
  return recording;
}

}  // namespace quorvia::testing
