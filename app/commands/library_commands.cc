// Every job kept on disk: listed, deleted, given its picture, shown in the
// file manager.
#include <thread>
#include <unordered_map>

#include "app/commands/data_dir_paths.h"
#include "app/commands/handlers.h"
#include "backend/core/guarded.h"
#include "backend/jobs/library.h"

namespace movelta {

// Every job on disk, newest first, or the newest "limit" of them; this run's
// jobs as they stand now. Reading thousands of records takes a while: off
// the event loop.
void cmd_library_list(CommandCall& call) {
  std::optional<std::size_t> limit;
  if (call.args.contains("limit")) limit = call.args["limit"].get<std::size_t>();
  std::thread([state = call.state, limit, reply = std::move(call.reply)] {
    WireJson list = WireJson::array();
    Status listed = guarded("reading the library", [&] {
      std::vector<LibraryEntry> entries = load_library(state->config().jobs_dir, limit);
      if (state->has_manager()) {
        std::unordered_map<std::string, Job> live;
        for (Job& job : state->manager()->list()) live.emplace(job.id, std::move(job));
        for (LibraryEntry& entry : entries) {
          if (auto it = live.find(entry.job.id); it != live.end()) entry.job = it->second;
        }
      }
      for (const LibraryEntry& entry : entries) list.push_back(to_json(entry));
      return Status::success();
    });
    reply(listed ? json_reply(list) : error_reply(listed.error()));
  }).detach();
}

// Removes a folder that may hold hundreds of MB.
void cmd_library_delete(CommandCall& call) {
  reply_off_the_loop(call, "deleting the job", [](AppState& state, const nlohmann::json& args) {
    const std::string id = args["jobId"].get<std::string>();
    Status deleted = delete_library_job(state.config().jobs_dir, id);
    // Gone from disk: gone from this run's list too.
    if (state.has_manager() && (deleted || deleted.error().kind() == BackendError::Kind::JobNotFound)) {
      state.manager()->forget(id);
    }
    return done_reply(deleted);
  });
}

void cmd_save_thumbnail(CommandCall& call) {
  std::string png;
  png.reserve(call.args["png"].size());
  for (const auto& b : call.args["png"]) png.push_back(static_cast<char>(b.get<int>()));
  call.reply(done_reply(save_thumbnail(call.state->config().jobs_dir, call.text("jobId"), png)));
}

void cmd_reveal_path(CommandCall& call) {
  auto path = path_in_data_dir(call.state->config().data_dir, call.text("path"));
  call.reply(done_reply(path ? call.state->reveal(*path) : Status(std::move(path).error())));
}

}  // namespace movelta
