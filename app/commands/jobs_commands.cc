// This run's jobs: submitted, followed, cancelled, and the video each came from.
#include "app/commands/handlers.h"
#include "backend/core/config.h"

namespace movelta {

void queue_job(AppState& state, const fs::path& video, Engine engine, const ReplyFn& reply) {
  auto id = state.manager()->submit(video, engine);
  if (!id) {
    reply(error_reply(id.error()));
    return;
  }
  state.mark_job_submitted();
  reply(json_reply(WireJson(id.value())));
}

void cmd_submit_job(CommandCall& call) {
  const std::string engine_name = call.text("engine");
  auto engine = engine_from_name(engine_name);
  if (!engine) {
    call.reply(CommandReply::error("unknown engine `" + engine_name + "`"));
    return;
  }
  AppState::HeldSubmission held{fs::path(call.text("videoPath")), *engine, call.reply};
  // During an installation the manager is about to be replaced: the job
  // waits for the new one, and the reply with it.
  if (call.state->hold_if_installing(held)) return;
  queue_job(*call.state, held.video, held.engine, call.reply);
}

void cmd_job_status(CommandCall& call) {
  call.reply(json_reply(to_json(call.state->manager()->status(call.text("jobId")))));
}

void cmd_job_list(CommandCall& call) { call.reply(json_reply(to_json(call.state->manager()->list()))); }

// A running job's cancel asks its server (5 s at most) before it returns.
void cmd_cancel_job(CommandCall& call) {
  reply_off_the_loop(call, "cancelling the job", [](AppState& state, const nlohmann::json& args) {
    return done_reply(state.manager()->cancel(args["jobId"].get<std::string>()));
  });
}

// Where the page's <video> finds the job's source video.
void cmd_job_video(CommandCall& call) {
  const std::string id = call.text("jobId");
  auto job = call.state->find_job(id);
  if (!job) {
    call.reply(error_reply(job.error()));
    return;
  }
  const fs::path& video = job->video_path;
  if (video.empty()) {
    call.reply(CommandReply::error("the record of this job names no video"));
    return;
  }
  if (!regular_file_exists(video)) {
    call.reply(CommandReply::error("the video of this job is no longer at " + utf8_lossy(video.native())));
    return;
  }
  auto url = call.state->videos().url_for(id);
  if (!url) {
    call.reply(error_reply(url.error()));
    return;
  }
  call.reply(json_reply(WireJson{{"url", *url}, {"name", utf8_lossy(video.filename().native())}}));
}

}  // namespace movelta
