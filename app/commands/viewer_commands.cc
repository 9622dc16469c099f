// What the page's viewer reads, and what the page asks about the app.
#include <cstdlib>

#include "app/commands/data_dir_paths.h"
#include "app/commands/handlers.h"
#include "backend/provisioning/bootstrap.h"

namespace movelta {

namespace {

// An environment variable that is set, not empty and valid Unicode.
WireJson env_or_null(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !is_valid_utf8(v)) return nullptr;
  return std::string(v);
}

}  // namespace

void cmd_app_info(CommandCall& call) {
  WireJson info = WireJson::object();
  info["data_dir"] = utf8_lossy(call.state->config().data_dir.native());
  info["comfy_cli_version"] = COMFY_CLI_VERSION;
  info["comfy_core_version"] = COMFY_CORE_VERSION;
  info["auto_glb"] = env_or_null("MOVELTA_AUTO_GLB");
  info["screenshot_out"] = env_or_null("MOVELTA_SCREENSHOT_OUT");
  call.reply(json_reply(info));
}

// A body of some ten MB, from a disk that may be slow.
void cmd_read_artifact(CommandCall& call) {
  reply_off_the_loop(call, "reading the file", [](AppState& state, const nlohmann::json& args) {
    auto bytes = read_artifact(state.config().data_dir, args["path"].get<std::string>());
    return bytes ? CommandReply::bytes(std::move(bytes).value()) : error_reply(bytes.error());
  });
}

void cmd_debug_save_png(CommandCall& call) {
  call.reply(CommandReply::error("debug_save_png is only available in debug builds"));
}

}  // namespace movelta
