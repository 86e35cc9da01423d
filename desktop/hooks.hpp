#pragma once
// What the backend's services call back into the shell: container-log windows, cloud changes pushed into
// the main window's page, and bringing the main window forward for an approval or a finished sign-in.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json_fwd.hpp"
#include "backend/docker/docker_logs.hpp"
#include "desktop/shell.hpp"

namespace quorvia::desktop {

// Registers the backend's callbacks, in order: the container-log follows' window opener (when the backend
// has follows), the cloud store's change listener, the approvals' request hook and the account's
// signed-in hook. Each callback holds only the shell, never a window; the main window is looked up by its
// label.
void wire_shell(Shell& shell, const Backend& backend);

// The shell's side of the backend's container-log follows: the opener goes to `Follows::set_opener`, and a
// closed window closes its follow.
[[nodiscard]] std::shared_ptr<LogFollows> log_follows(std::shared_ptr<docker_logs::Follows> follows);

// Unminimises, shows, raises and focuses the main window; nothing when there is none. Main thread.
void bring_forward(Shell& shell);

// The label and the document-start script of the log window of follow `id`.
[[nodiscard]] std::string log_window_label(std::string_view id);
[[nodiscard]] std::string log_window_script(std::string_view id);

// Builds the log window of follow `id` (900x600, at least 480x300, centred) on its own route. When it
// cannot be built, logs "docker_log_window_failed" and closes the follow. Main thread.
void open_log_window(Shell& shell, const std::string& id, const std::string& title);

// The opener the container-log follows call from any thread: posts `open_log_window` to the main thread
// and answers whether the task was accepted.
[[nodiscard]] std::function<bool(std::string id, std::string title)> log_window_opener(Shell& shell);

// The script that raises `cloudChanged` in the page with the change list as one JSON text.
[[nodiscard]] std::string cloud_changed_script(const std::vector<Json>& changes);

}  // namespace quorvia::desktop
