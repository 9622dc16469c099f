// The command surface between the page and the backend: the shared state,
// the commands, the two event channels and the exit handler. Nothing
// here knows about the window; tests drive it directly.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/shell.h"
#include "app/video_server.h"
#include "backend/core/config.h"
#include "backend/export/export.h"
#include "backend/jobs/jobs.h"

namespace movelta {

// Sends one event (channel, JSON payload text) to the page; any thread.
using EventEmitter = std::function<void(const std::string& channel, const std::string& payload_json)>;

inline constexpr const char* kJobProgressChannel = "job://progress";
inline constexpr const char* kBootstrapChannel = "runtime://bootstrap";
inline constexpr const char* kExportChannel = "export://progress";
inline constexpr const char* kComfyCliVersion = "1.19.0";
inline constexpr const char* kComfyCoreVersion = "0.34.2";

// The one shared state of the application. Each field has its own lock;
// a path that holds two takes job_manager before config.
class AppState {
 public:
  AppState(AppConfig config, EventEmitter emit);

  AppConfig config() const;
  void set_config(AppConfig config);
  bool job_submitted() const;
  void mark_job_submitted();

  // The job manager, created on first use with its progress events going to
  // "job://progress".
  std::shared_ptr<JobManager> manager();
  // Whether a manager exists (creates none).
  bool has_manager() const;
  // Empties the manager slot; the next manager() builds a fresh one.
  void drop_manager();
  // A job by its id: this run's as it stands now, else its record in the
  // library; JobNotFound when neither has it. Makes no manager.
  Result<Job> find_job(const std::string& id) const;
  // The jobs' videos over loopback HTTP, for the page's <video>.
  VideoServer& videos() { return videos_; }

  const EventEmitter& emitter() const { return emit_; }

  // Shows a file or folder in the user's file manager; set by the window.
  using Revealer = std::function<Status(const fs::path& path)>;
  void set_revealer(Revealer revealer);
  Status reveal(const fs::path& path) const;

  // Asks the user where to save a file; set by the window.
  using SaveAsker = std::function<void(const SaveDialog& dialog, SaveDialogDone done)>;
  void set_save_asker(SaveAsker asker);
  // False when nothing can ask (no window).
  bool ask_save_path(const SaveDialog& dialog, SaveDialogDone done) const;

  // The export that runs, if any: one at a time.
  std::shared_ptr<ExportCancel> start_export();  // null while another runs
  void end_export();
  bool cancel_export();  // false when none runs
  // Where this run's last export went; the next dialog opens there.
  fs::path last_export_folder() const;
  void set_last_export_folder(fs::path folder);

  // Guards against two runtime installations at once.
  std::atomic<bool> installing{false};

  // A job submitted while the runtime is being installed: it waits for the
  // installation and goes to the manager that follows it.
  struct HeldSubmission {
    fs::path video;
    Engine engine;
    ReplyFn reply;
  };
  // Holds the submission when an installation runs; false when none does.
  bool hold_if_installing(HeldSubmission& submission);
  // Ends the installation: the submissions held meanwhile, for the caller
  // to queue (or to fail with the installation's error).
  std::vector<HeldSubmission> finish_installing();

 private:
  mutable std::mutex job_manager_mutex_;
  std::shared_ptr<JobManager> job_manager_;
  mutable std::mutex config_mutex_;
  AppConfig config_;
  mutable std::mutex job_submitted_mutex_;
  bool job_submitted_ = false;
  std::mutex held_mutex_;
  std::vector<HeldSubmission> held_;
  EventEmitter emit_;
  mutable std::mutex revealer_mutex_;
  Revealer revealer_;
  mutable std::mutex save_asker_mutex_;
  SaveAsker save_asker_;
  mutable std::mutex export_mutex_;
  std::shared_ptr<ExportCancel> export_;
  fs::path last_export_folder_;
  // Last, so that it stops first: its thread looks jobs up in the rest.
  VideoServer videos_;
};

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
