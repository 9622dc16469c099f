// The ComfyUI runtime: its state, its one-time installation, and GVHMR's
// body models, which the user adds.
#include <thread>

#include "app/commands/handlers.h"
#include "backend/core/guarded.h"
#include "backend/jobs/failure_headline.h"
#include "backend/provisioning/body_models.h"
#include "backend/provisioning/bootstrap.h"
#include "backend/provisioning/install_plan.h"

namespace movelta {

// Asks a server elsewhere (5 s at most) or probes the local one.
void cmd_runtime_status(CommandCall& call) {
  reply_off_the_loop(call, "reading the runtime's state", [](AppState& state, const nlohmann::json&) {
    return json_reply(to_json(state.manager()->runtime_status()));
  });
}

// What "runtime://state" last said, for a page that starts listening.
void cmd_runtime_state(CommandCall& call) { call.reply(json_reply(call.state->runtime().current())); }

void cmd_runtime_install(CommandCall& call) {
  if (!call.state->start_installing()) {
    call.reply(CommandReply::error("runtime installation already in progress"));
    return;
  }
  // A multi-gigabyte install runs off the event loop, so the window keeps
  // painting and the progress events reach the page as they happen.
  std::thread([state = call.state, reply = std::move(call.reply)] {
    run_guarded("the runtime installation", [&] {
      AppConfig config = state->config();
      Status done = guarded("the runtime installation", [&] {
        return ensure_runtime(config, [&state](const BootstrapProgress& progress) {
          state->emit(kBootstrapChannel, to_json(progress));
        });
      });
      if (!done) {
        const std::string why = done.error().to_string();
        // Jobs dropped during the installation fail with its reason.
        for (auto& held : state->finish_installing()) held.reply(CommandReply::error(why));
        reply(CommandReply::error(why));
        return;
      }
      state->set_config(std::move(config));
      state->drop_manager();
      CommandReply answer = json_reply(to_json(state->manager()->runtime_status()));
      // The jobs dropped during the installation go to the new manager.
      for (auto& held : state->finish_installing()) queue_job(*state, held.video, held.engine, held.reply);
      reply(std::move(answer));
    });
  }).detach();
}

// Reads a few file names: the first-run screen asks before anything else.
void cmd_install_plan(CommandCall& call) { call.reply(json_reply(to_json(plan_install(call.state->config())))); }

// A failed install says only its text: the page asks what its headline
// and hint are, by the rules a failed job's follow.
void cmd_failure_headline(CommandCall& call) {
  const FailureHeadline told = failure_headline(call.text("message"));
  WireJson result = WireJson::object();
  result["headline"] = told.headline;
  result["hint"] = told.hint ? WireJson(*told.hint) : WireJson(nullptr);
  call.reply(json_reply(result));
}

void cmd_body_models(CommandCall& call) {
  // GVHMR's body model: which required files are missing, and where they go.
  const fs::path workspace = call.state->config().comfy_workspace;
  WireJson info = WireJson::object();
  info["missing"] = missing_body_models(workspace);
  info["folder"] = utf8_lossy(body_models_dir(workspace).native());
  call.reply(json_reply(info));
}

// Checks and copies files of some hundred MB each, out of an archive.
void cmd_add_body_models(CommandCall& call) {
  reply_off_the_loop(call, "adding the body models", [](AppState& state, const nlohmann::json& args) {
    std::vector<fs::path> files;
    for (const auto& p : args["paths"]) files.emplace_back(p.get<std::string>());
    auto added = add_body_models(state.config().comfy_workspace, files);
    if (!added) return error_reply(added.error());
    WireJson result = WireJson::object();
    result["added"] = added->added;
    result["missing"] = added->missing;
    return json_reply(result);
  });
}

}  // namespace movelta
