// The commands' handlers, by the file they live in, and what each is given.
// The table in app/commands.cc names them; it has checked a call's
// arguments against the command's before its handler runs.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app_state.h"
#include "app/shell.h"
#include "backend/core/result.h"
#include "backend/core/types.h"

namespace movelta {

// One call of a command.
struct CommandCall {
  std::shared_ptr<AppState> state;
  // A JSON object holding the command's arguments, of the types it declares.
  const nlohmann::json& args;
  // Called exactly once, now or later, from any thread.
  ReplyFn reply;

  std::string text(const char* key) const { return args[key].get<std::string>(); }
};

using CommandHandler = void (*)(CommandCall& call);

// Replies: a JSON value, a Result's value (or its error), and null for a
// success (or the error).
CommandReply json_reply(const WireJson& value);
CommandReply json_reply(const Result<WireJson>& value);
CommandReply done_reply(const Status& status);
CommandReply error_reply(const BackendError& error);

// Runs `work` on a thread of its own and replies with what it returns (an
// exception, with an error naming `doing`): for a command that may wait
// (on a server, a disk, a large archive), which would otherwise hold up the
// window's event loop. `work` gets a copy of the arguments.
void reply_off_the_loop(CommandCall& call, const char* doing,
                        std::function<CommandReply(AppState& state, const nlohmann::json& args)> work);

// viewer_commands.cc: what the page's viewer reads, and what the page asks
// about the app.
void cmd_app_info(CommandCall& call);
void cmd_read_artifact(CommandCall& call);
void cmd_debug_save_png(CommandCall& call);

// runtime_commands.cc: the ComfyUI runtime and GVHMR's body models.
void cmd_runtime_status(CommandCall& call);
void cmd_runtime_state(CommandCall& call);
void cmd_runtime_install(CommandCall& call);
// What runtime_install would install, download and where, before it runs.
void cmd_install_plan(CommandCall& call);
void cmd_body_models(CommandCall& call);
void cmd_add_body_models(CommandCall& call);
// A failure's text (an install's) headed as a job's failure is.
void cmd_failure_headline(CommandCall& call);

// jobs_commands.cc: this run's jobs.
void cmd_submit_job(CommandCall& call);
void cmd_job_status(CommandCall& call);
void cmd_job_list(CommandCall& call);
void cmd_cancel_job(CommandCall& call);
void cmd_job_video(CommandCall& call);
// Queues a job on the current manager and replies with its id or the error.
void queue_job(AppState& state, const fs::path& video, Engine engine, const ReplyFn& reply);

// library_commands.cc: every job kept on disk.
void cmd_library_list(CommandCall& call);
void cmd_library_delete(CommandCall& call);
void cmd_save_thumbnail(CommandCall& call);
void cmd_reveal_path(CommandCall& call);

// settings_commands.cc: settings.json, as the settings panel shows and changes it.
void cmd_settings(CommandCall& call);
void cmd_save_settings(CommandCall& call);

// desktop_commands.cc: a link in the browser, a desktop notification.
void cmd_open_link(CommandCall& call);
void cmd_notify(CommandCall& call);

// export_commands.cc: a result in another format, where the user says.
void cmd_export_artifact(CommandCall& call);
void cmd_cancel_export(CommandCall& call);

}  // namespace movelta
