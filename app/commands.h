// The command surface between the page and the backend: the commands, and
// the exit handler. Nothing here knows about the window; tests drive it
// directly. The commands themselves are listed in commands.cc.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/shell.h"

namespace movelta {

class CommandSurface {
 public:
  explicit CommandSurface(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  // Runs one command. `reply` is called exactly once: at once for most
  // commands, later from another thread for those that take a while (an
  // installation, the library's list, an export).
  void dispatch(const std::string& name, const std::string& args_json, ReplyFn reply);
  // The same, waiting for the reply (for callers without an event loop).
  CommandReply call(const std::string& name, const std::string& args_json = "{}");

  // The exit handler: ends the children still running (an installation's
  // tools, a workflow run), then stops the local server when a job was
  // submitted in this run, ignoring the outcome.
  void on_exit();
  // What to ask before the window closes: while an installation runs,
  // whether to stop it; while a job of this run waits or runs, whether to
  // stop it (the quit records it interrupted); nothing otherwise.
  std::optional<CloseQuestion> close_question() const;
  static constexpr const char* kCloseDuringInstall =
      "The runtime installation is still running. Quit and stop it? What it has finished stays; the next "
      "installation continues from there.";
  static constexpr const char* kCloseDuringJob = "A job is running. Quit and stop it?";
  // Below it: what becomes of the job and of those waiting after it.
  static std::string close_during_job_detail(std::size_t waiting);

  AppState& state() { return *state_; }

 private:
  std::shared_ptr<AppState> state_;
};

}  // namespace movelta
