/*
 * Carries one browser tool call from the model's arguments to a finished output. `call` checks the
 * tool and its arguments, sends the request over the browser's link, lets `feed` take the
 * recording's parts out of the answer and has `shape` build the text and image from what is left.
 * `feed` must run before `shape`, because both work on the same JSON and `shape` dumps what it
 * finds. An unknown tool or bad arguments give an output flagged as an error, while a missing or
 * failing browser gives an unflagged one whose text tells the error.
 */
#include "backend/browser/browser_tools.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "backend/browser/probe.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/recordings/browser_recording.hpp"
#include "backend/recordings/playwright_spec.hpp"

namespace quorvia::tools {
namespace {

constexpr std::string_view kModule = "quorvia::browser_tools";

constexpr std::string_view kNoBrowser =
    "This agent has no browser now. Choose one under Browser access: Quorvia's settings → Tools, or a task's "
    "General tab.";

// The tools whose actions a recording replays as test steps.
constexpr std::array<std::string_view, 6> kRecorded = {"browser_navigate", "browser_click", "browser_type",
                                                       "browser_drag",     "browser_mouse", "browser_scroll"};

bool is_recorded(std::string_view name) {
  for (std::string_view tool : kRecorded) {
    if (tool == name) return true;
  }
  return false;
}

ToolOutput error_output(std::string text) { return ToolOutput{std::move(text), {}, true}; }
ToolOutput plain_output(std::string text) { return ToolOutput{std::move(text), {}, false}; }

Json image_block(std::string_view media_type, std::string data) {
  Json block = Json::object();
  block["media_type"] = media_type;
  block["data"] = std::move(data);
  return block;
}

// Anything but an exact "image/jpeg", a missing type included, counts as PNG. The view points at a
// literal, so it stays valid after the "mime" member is erased.
std::string_view media_type_of(const Json& result) {
  const auto mime = json::string_at(result, "mime");
  return mime && *mime == "image/jpeg" ? "image/jpeg" : "image/png";
}

// Frames and steps the extension sent along go to the recording and not to the model.
asio::awaitable<void> feed(recording::Recording& recording, const std::string& browser, const std::string& name,
                           Json& result) {
  // The recording's hooks are optional, so each is tested before its call. The machine is noted
  // even when the answer is no object.
  if (recording.set_machine) recording.set_machine(browser);
  if (!result.is_object()) co_return;
  if (result.contains("frame")) {
    // Moved out first and then erased whatever its type, so that a malformed frame does not reach
    // the model either.
    Json frame = std::move(result["frame"]);
    result.erase("frame");
    if (frame.is_object() && recording.add) {
      co_await recording.add(json::member_or_null(frame, "mime"), json::member_or_null(frame, "image"));
    }
  }
  if (result.contains("step")) {
    Json step = std::move(result["step"]);
    result.erase("step");
    // A step that fails the check is dropped silently; it has already left the answer.
    if (playwright_spec::is_step(step) && recording.add_step) co_await recording.add_step(std::move(step));
  }
  // Needs the picture still in `result`; `shape` takes it out of a snapshot later.
  if (name == "browser_snapshot" || name == "browser_screenshot") co_await recording::keep_picture(recording, result);
}

ToolOutput shape(const std::string& name, Json result) {
  if (name == "browser_snapshot" && result.is_object()) {
    // The picture and its type are read before both members are erased, which keeps the image data
    // out of the dumped text.
    const std::optional<std::string> image = json::string_at(result, "image");
    const std::string_view media_type = media_type_of(result);
    result.erase("image");
    result.erase("mime");
    if (image && !image->empty()) {
      ToolOutput out = plain_output(truncate(json::dump(result) + std::string(kImageAttached)));
      out.images.push_back(image_block(media_type, *image));
      return out;
    }
    return plain_output(truncate(json::dump(result)));
  }
  if (name == "browser_screenshot") {
    std::string data;
    std::string_view media_type = "image/png";
    if (const auto image = json::string_at(result, "image")) {
      data = *image;
      media_type = media_type_of(result);
    } else if (const auto png = json::string_at(result, "png")) {
      data = *png;
    }
    // An empty image block makes providers refuse the whole conversation; say in words that none came.
    if (data.empty()) return plain_output(err("browser_error", "Could not take a screenshot: no image came back."));
    ToolOutput out = plain_output(std::string(kImageAttached));
    out.images.push_back(image_block(media_type, std::move(data)));
    return out;
  }
  return plain_output(truncate(json::dump(result)));
}

}  // namespace

asio::awaitable<ToolOutput> call(const probe::Probes& probes, std::string browser, std::string name, Json args,
                                 std::shared_ptr<recording::Recording> recording, runtime::Clock::duration timeout) {
  const ToolDef* def = find(name);
  if (def == nullptr) co_return error_output(fmt::format("Unknown tool '{}'.", name));
  auto prepared = prepare_args(*def, args);
  if (!prepared) co_return error_output(std::move(prepared).error());
  // Tested after the arguments, so a model that sends a bad call learns of that first, browser or
  // not.
  if (browser.empty()) co_return plain_output(err("browser_unavailable", kNoBrowser));

  Json request = std::move(*prepared);
  // Both flags are added after the argument check, so the tool's schema does not have to allow
  // them.
  if (name == "browser_snapshot") request["with_image"] = true;
  if (recording && is_recorded(name)) request["record"] = true;

  auto answer = co_await probes.request(browser, name, std::move(request), timeout);
  if (!answer) {
    const probe::CallError& failure = answer.error();
    // A browser that is not there is an expected state and is not logged; other failures leave a
    // warning.
    if (failure.kind == probe::CallErrorKind::Unavailable)
      co_return plain_output(err("browser_unavailable", failure.message));
    log::event(log::Level::warn, kModule, "browser_call_failed", {{"op", name}, {"error", failure.message}});
    co_return plain_output(err("browser_error", fmt::format("Could not {}: {}", what(name), failure.message)));
  }

  Json result = std::move(*answer);
  // Without a recording no "record" flag was set above, and the answer goes to `shape` as it came.
  if (recording) co_await feed(*recording, browser, name, result);
  co_return shape(name, std::move(result));
}

}  // namespace quorvia::tools
