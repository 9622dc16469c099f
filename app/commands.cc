/*
 * Turns a command name and JSON text from the page into a handler call and a reply. Dispatch
 * parses the text, finds the command in a static table and checks the arguments against its
 * declared types, so handlers can read them without checking again. Handlers answer through the
 * reply function, either directly or from a detached thread that owns copies of what it needs. The
 * same surface words the question asked before closing and shuts down child processes and the
 * local server on exit.
 */
#include "app/commands.h"

#include <future>
#include <optional>
#include <string_view>
#include <thread>

#include "app/commands/handlers.h"
#include "backend/core/guarded.h"
#include "backend/core/process.h"

namespace movelta {

namespace {

// What an argument must be.
enum ArgType {
  String,
  StringArray,
  ByteArray,  // integers from 0 to 255
  Count,      // a non-negative integer
};

// One argument a command takes.
struct ArgSpec {
  const char* key = nullptr;  // none: past the end of a command's list
  ArgType type = String;
  bool optional = false;
};
constexpr bool Optional = true;

struct CommandDef {
  std::string_view name;
  CommandHandler handler;
  // Entries a command leaves out are value-initialised, so their null key ends the list. A command
  // with three arguments has no such entry and ends at the array's bound.
  ArgSpec args[3];  // as many as the command with the most takes
};

// Every command the page can call, with its handler and its arguments.
const CommandDef kCommands[] = {
    // viewer_commands.cc
    {"app_info", cmd_app_info, {}},
    {"read_artifact", cmd_read_artifact, {{"path", String}}},
    {"debug_save_png", cmd_debug_save_png, {{"bytes", ByteArray}, {"path", String}}},
    // runtime_commands.cc
    {"runtime_status", cmd_runtime_status, {}},
    {"runtime_state", cmd_runtime_state, {}},
    {"runtime_install", cmd_runtime_install, {}},
    {"install_plan", cmd_install_plan, {}},
    {"body_models", cmd_body_models, {}},
    {"add_body_models", cmd_add_body_models, {{"paths", StringArray}}},
    {"failure_headline", cmd_failure_headline, {{"message", String}}},
    // jobs_commands.cc
    {"submit_job", cmd_submit_job, {{"videoPath", String}, {"engine", String}}},
    {"job_status", cmd_job_status, {{"jobId", String}}},
    {"job_list", cmd_job_list, {}},
    {"cancel_job", cmd_cancel_job, {{"jobId", String}}},
    {"job_video", cmd_job_video, {{"jobId", String}}},
    // library_commands.cc
    {"library_list", cmd_library_list, {{"limit", Count, Optional}}},
    {"library_delete", cmd_library_delete, {{"jobId", String}}},
    {"save_thumbnail", cmd_save_thumbnail, {{"jobId", String}, {"png", ByteArray}}},
    {"reveal_path", cmd_reveal_path, {{"path", String}}},
    // settings_commands.cc
    {"settings", cmd_settings, {}},
    {"save_settings", cmd_save_settings,
     {{"default_engine", String, Optional}, {"comfy_url", String, Optional}, {"blender", String, Optional}}},
    // desktop_commands.cc
    {"open_link", cmd_open_link, {{"url", String}}},
    {"notify", cmd_notify, {{"title", String}, {"body", String}}},
    // export_commands.cc
    {"export_artifact", cmd_export_artifact, {{"path", String}, {"format", String}}},
    {"cancel_export", cmd_cancel_export, {}},
};

// Matches the exact, case-sensitive name. The pointer refers to the static table and stays valid
// for the whole run.
const CommandDef* find_command(std::string_view name) {
  for (const CommandDef& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

bool has_type(const nlohmann::json& value, ArgType type) {
  switch (type) {
    case String: return value.is_string();
    case StringArray:
      if (!value.is_array()) return false;
      for (const auto& v : value) {
        if (!v.is_string()) return false;
      }
      return true;
    case ByteArray:
      if (!value.is_array()) return false;
      for (const auto& b : value) {
        // 0 and 255 pass; 256, -1 and 1.0 fail, the last because it parses as a float. An empty
        // array passes.
        if (!b.is_number_integer() || b.get<long long>() < 0 || b.get<long long>() > 255) return false;
      }
      return true;
    // The parser stores non-negative integers as unsigned, so 5 passes while -1 and 5.0 do not.
    case Count: return value.is_number_unsigned();
  }
  return false;
}

const char* type_name(ArgType type) {
  switch (type) {
    case String: return "a string";
    case StringArray: return "an array of strings";
    case ByteArray: return "an array of integers from 0 to 255";
    case Count: return "a non-negative integer";
  }
  return "";
}

// What is wrong with the arguments of a call, checked in the order the
// command lists them; nothing when they are as it declares.
std::optional<std::string> check_args(const CommandDef& command, const nlohmann::json& args) {
  const std::string invalid = "invalid args for command `" + std::string(command.name) + "`: ";
  for (const ArgSpec& spec : command.args) {
    if (!spec.key) break;
    // Only a missing key counts as left out: an optional key sent as null goes on to the type
    // check and is refused. Keys the command does not declare are ignored.
    auto it = args.find(spec.key);
    if (it == args.end()) {
      if (spec.optional) continue;
      return invalid + "missing required key `" + spec.key + "`";
    }
    if (!has_type(*it, spec.type)) return invalid + "key `" + spec.key + "` must be " + type_name(spec.type);
  }
  return std::nullopt;
}

}  // namespace

CommandReply json_reply(const WireJson& value) {
  return CommandReply::json(value.dump(-1, ' ', false, WireJson::error_handler_t::replace));
}

CommandReply json_reply(const Result<WireJson>& value) {
  // A failed result has no value to read, so the error has to be answered first.
  if (!value) return error_reply(value.error());
  return json_reply(value.value());
}

CommandReply done_reply(const Status& status) {
  return status ? json_reply(WireJson(nullptr)) : error_reply(status.error());
}

CommandReply error_reply(const BackendError& error) { return CommandReply::error(error.to_string()); }

void reply_off_the_loop(CommandCall& call, const char* doing,
                        std::function<CommandReply(AppState& state, const nlohmann::json& args)> work) {
  // `call.args` refers to a local of dispatch(), which may return before the thread runs, hence
  // the copy; the shared pointer keeps the state alive as well. The reply is moved out, so the
  // handler must not use `call.reply` afterwards. `doing` is kept as a bare pointer and has to
  // outlive the thread, as a string literal does.
  std::thread([state = call.state, args = call.args, reply = std::move(call.reply), doing, work = std::move(work)] {
    CommandReply answer = CommandReply::error("");
    Status done = guarded(doing, [&] {
      answer = work(*state, args);
      return Status::success();
    });
    // An error reply that `work` returns itself passes through unchanged; only a failure reported
    // by the guard replaces the answer.
    reply(done ? std::move(answer) : error_reply(done.error()));
  }).detach();
}

void CommandSurface::dispatch(const std::string& name, const std::string& args_json, ReplyFn reply) {
  // With exceptions off, malformed text yields a discarded value, which is not an object, so it
  // gets the same error as valid JSON such as [1]. Empty text counts as a call without arguments.
  const nlohmann::json args = nlohmann::json::parse(args_json.empty() ? "{}" : args_json, nullptr, false);
  if (!args.is_object()) {
    reply(CommandReply::error("invalid args for command `" + name + "`: expected a JSON object"));
    return;
  }
  const CommandDef* command = find_command(name);
  if (!command) {
    reply(CommandReply::error("command `" + name + "` not found"));
    return;
  }
  if (auto problem = check_args(*command, args)) {
    reply(CommandReply::error(*problem));
    return;
  }
  // The call holds a reference to `args`, which lives only until this function returns. A handler
  // that answers later must copy what it still needs.
  CommandCall call{state_, args, std::move(reply)};
  command->handler(call);
}

CommandReply CommandSurface::call(const std::string& name, const std::string& args_json) {
  // std::function needs a copyable callable and a promise can only be moved, hence the shared
  // pointer. A second reply would make set_value throw, and a reply that never comes blocks this
  // caller forever. It must therefore not run on a thread the reply depends on.
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto future = promise->get_future();
  dispatch(name, args_json, [promise](CommandReply r) { promise->set_value(std::move(r)); });
  return future.get();
}

std::optional<CloseQuestion> CommandSurface::close_question() const {
  // An installation is asked about first, even if jobs are live too.
  if (state_->installing()) return CloseQuestion{kCloseDuringInstall, "", "_Keep Installing", "_Stop and Quit"};
  // A job waits or runs only on a manager of this run; none is made to ask.
  if (!state_->has_manager()) return std::nullopt;
  std::size_t live = 0;
  for (const Job& job : state_->manager()->list()) {
    if (!is_finished(job.status)) ++live;
  }
  if (live == 0) return std::nullopt;
  // One live job is taken as the running one and the rest as waiting: 3 live jobs give 2 waiting
  // videos. The return above for zero keeps this unsigned subtraction from wrapping.
  return CloseQuestion{kCloseDuringJob, close_during_job_detail(live - 1), "_Keep Running", "_Stop and Quit"};
}

std::string CommandSurface::close_during_job_detail(std::size_t waiting) {
  if (waiting == 0) return "It is kept as interrupted.";
  if (waiting == 1) return "It is kept as interrupted, and the video waiting after it does not start.";
  return "It is kept as interrupted, and the " + std::to_string(waiting) + " videos waiting after it do not start.";
}

void CommandSurface::on_exit() {
  // Children end before the server is told to stop, and they end even when no job was submitted.
  terminate_children();
  if (!state_->job_submitted()) return;
  // A server that no job of this run used is left alone, and so is one that
  // another program's job runs on.
  (void)state_->manager()->stop_local_server();
}

}  // namespace movelta
