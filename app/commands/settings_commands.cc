// The settings panel's commands: what settings.json holds, and changing it.
// A saved server takes over from the next job on; the Blender program from
// the next export; the engine is the window's own memory.
#include <cstdlib>

#include "app/commands/handlers.h"
#include "backend/core/settings.h"
#include "backend/core/types.h"

namespace movelta {

namespace {

WireJson text_or_null(const std::optional<std::string>& text) {
  return text ? WireJson(*text) : WireJson(nullptr);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return utf8_lossy(v);
}

// The settings as the panel shows them: the file's values, where the file
// is, why it could not be read, and the variables that win over it.
WireJson settings_json(const fs::path& data_dir, const Result<Settings>& settings) {
  WireJson j = WireJson::object();
  const Settings values = settings ? *settings : Settings{};
  j["default_engine"] = values.default_engine ? WireJson(to_string(*values.default_engine)) : WireJson(nullptr);
  j["comfy_url"] = text_or_null(values.comfy_url);
  j["blender"] = values.blender ? WireJson(utf8_lossy(values.blender->native())) : WireJson(nullptr);
  j["file"] = utf8_lossy(settings_path(data_dir).native());
  j["problem"] = settings ? WireJson(nullptr) : WireJson(settings.error().to_string());
  j["comfy_url_variable"] = text_or_null(env_text(kComfyUrlVariable));
  j["blender_variable"] = text_or_null(env_text(kBlenderVariable));
  return j;
}

// An argument the call gave: none when absent, else its text ("" clears).
std::optional<std::optional<std::string>> given(const nlohmann::json& args, const char* key) {
  if (!args.contains(key)) return std::nullopt;
  std::string text = args[key].get<std::string>();
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

bool has_live_job(AppState& state) {
  if (!state.has_manager()) return false;
  for (const Job& job : state.manager()->list()) {
    if (!is_finished(job.status)) return true;
  }
  return false;
}

}  // namespace

void cmd_settings(CommandCall& call) {
  const fs::path data_dir = call.state->config().data_dir;
  call.reply(json_reply(settings_json(data_dir, read_settings(data_dir))));
}

// Changes the settings the call names, keeping the others: "" clears one.
// Nothing is written when a value is refused, when the file cannot be read,
// or when a new server would take the jobs of this run from the one they
// wait for.
void cmd_save_settings(CommandCall& call) {
  AppState& state = *call.state;
  AppConfig config = state.config();
  auto settings = read_settings(config.data_dir);
  if (!settings) {
    call.reply(error_reply(settings.error()));
    return;
  }
  Settings next = *settings;
  if (auto engine = given(call.args, "default_engine")) {
    next.default_engine.reset();
    if (*engine) {
      next.default_engine = engine_from_name(**engine);
      if (!next.default_engine) {
        call.reply(CommandReply::error("unknown engine `" + **engine + "`"));
        return;
      }
    }
  }
  if (auto url = given(call.args, "comfy_url")) next.comfy_url = *url;
  if (auto blender = given(call.args, "blender")) {
    next.blender.reset();
    if (*blender) next.blender = fs::path(**blender);
  }
  if (Status checked = check_settings(next); !checked) {
    call.reply(error_reply(checked.error()));
    return;
  }

  // What the configuration becomes: the environment still wins.
  AppConfig updated = config;
  updated.blender = next.blender;
  updated.settings_problem.reset();
  auto variable = remote_server_setting();
  if (variable && !*variable) {
    updated.remote_server.reset();
    if (next.comfy_url) updated.remote_server = parse_comfy_server_url(*next.comfy_url).value();
  }
  const bool server_changes = updated.remote_server != config.remote_server;
  if (server_changes && has_live_job(state)) {
    call.reply(CommandReply::error("the server cannot change while a job of this run waits or runs: "
                                   "change it once they have ended"));
    return;
  }
  if (Status written = write_settings(config.data_dir, next); !written) {
    call.reply(error_reply(written.error()));
    return;
  }
  state.set_config(updated);
  // The next job's manager runs on the new server.
  if (server_changes) state.drop_manager();
  call.reply(json_reply(settings_json(config.data_dir, next)));
}

}  // namespace movelta
