// The command surface between the page and the backend: the commands and
// the exit handler. Nothing here knows about the window; tests drive it
// directly.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "app/shell.h"
#include "backend/export/export.h"

namespace movelta {

class CommandSurface {
 public:
  explicit CommandSurface(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  // Runs one command. `reply` is called exactly once: at once for every
  // command but runtime_install, which replies from its own thread when the
  // installation ends.
  void dispatch(const std::string& name, const std::string& args_json, ReplyFn reply);
  // The same, waiting for the reply (for callers without an event loop).
  CommandReply call(const std::string& name, const std::string& args_json = "{}");

  // The exit handler: ends the children still running (an installation's
  // tools, a workflow run), then stops the local server when a job was
  // submitted in this run, ignoring the outcome.
  void on_exit();
  // What to ask before the window closes: while an installation runs,
  // whether to stop it; nothing otherwise.
  std::optional<std::string> close_question() const;
  static constexpr const char* kCloseDuringInstall =
      "The runtime installation is still running. Quit and stop it? What it has finished stays; the next "
      "installation continues from there.";

  AppState& state() { return *state_; }

 private:
  std::shared_ptr<AppState> state_;
};

// The confined file read behind read_artifact: only files inside the data
// directory (by canonical path, whole components) are read.
Result<std::string> read_artifact(const fs::path& data_dir, const std::string& path);

// The export dialog's question for a result's GLB: the formats as filters,
// `format` selected, and the job's video name with the format's extension,
// in `last_folder` (where this run's last export went) or else beside the
// video, when those folders exist.
SaveDialog export_dialog(const fs::path& glb, ExportFormat format, const fs::path& last_folder = {});
// The format of the filter the user chose, and the path with its extension
// (added when the name the user typed lacks it).
std::pair<ExportFormat, fs::path> export_choice(const SaveChoice& choice);

// The canonical form of `path` when it lies inside the data directory
// (same rule as read_artifact); the reason otherwise.
Result<fs::path> path_in_data_dir(const fs::path& data_dir, const std::string& path);

}  // namespace movelta
