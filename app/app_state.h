// The one shared state of the application: what the commands read and
// change between calls, from the main thread and from their own threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/runtime_watch.h"
#include "app/shell.h"
#include "app/video_server.h"
#include "backend/core/config.h"
#include "backend/export/export.h"
#include "backend/jobs/jobs.h"

namespace movelta {

// Sends one event (channel, JSON payload text) to the page; any thread.
using EventEmitter = std::function<void(const std::string& channel, const std::string& payload_json)>;

// The channels the page listens on.
inline constexpr const char* kJobProgressChannel = "job://progress";
inline constexpr const char* kBootstrapChannel = "runtime://bootstrap";
inline constexpr const char* kExportChannel = "export://progress";

// One mutex guards every field. It is never held while calling out (building
// a job manager, asking the window, emitting an event), so what is called
// may use the state again.
class AppState {
 public:
  AppState(AppConfig config, EventEmitter emit);

  AppConfig config() const;
  void set_config(AppConfig config);
  bool job_submitted() const;
  void mark_job_submitted();

  // The job manager, created on first use with its progress events going to
  // "job://progress". Callers arriving while it is built wait for it, so
  // there is only ever one.
  std::shared_ptr<JobManager> manager();
  // Whether a manager exists (creates none).
  bool has_manager() const;
  // Empties the manager slot (once a manager being built is in it); the
  // next manager() builds a fresh one.
  void drop_manager();
  // A job by its id: this run's as it stands now, else its record in the
  // library; JobNotFound when neither has it. Makes no manager.
  Result<Job> find_job(const std::string& id) const;
  // The jobs' videos over loopback HTTP, for the page's <video>.
  VideoServer& videos() { return videos_; }

  // Sends an event to the page, when something listens.
  void emit(const char* channel, const WireJson& payload) const;
  // The runtime's state, followed from installs and jobs (runtime_watch.h).
  const RuntimeWatch& runtime() const { return *runtime_; }

  // Shows a file or folder in the user's file manager; set by the window.
  using Revealer = std::function<Status(const fs::path& path)>;
  void set_revealer(Revealer revealer);
  Status reveal(const fs::path& path) const;

  // Opens a web page in the user's browser; set by the window.
  using LinkOpener = std::function<Status(const std::string& url)>;
  void set_link_opener(LinkOpener opener);
  Status open_link(const std::string& url) const;

  // Shows a desktop notification; set by the window. Without a desktop to
  // show it on, nothing happens.
  using Notifier = std::function<void(const DesktopNotice& notice)>;
  void set_notifier(Notifier notifier);
  void notify(const DesktopNotice& notice) const;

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

  // The runtime installation: one at a time.
  bool start_installing();  // false while another runs
  bool installing() const;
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
  mutable std::mutex mutex_;
  std::condition_variable manager_built_;
  std::shared_ptr<JobManager> job_manager_;
  bool building_manager_ = false;
  AppConfig config_;
  bool job_submitted_ = false;
  bool installing_ = false;
  std::vector<HeldSubmission> held_;
  Revealer revealer_;
  LinkOpener link_opener_;
  Notifier notifier_;
  SaveAsker save_asker_;
  std::shared_ptr<ExportCancel> export_;
  fs::path last_export_folder_;
  // Set once, by the constructor.
  const EventEmitter emit_;
  // Shared with the job manager's listener, which may outlive this state.
  const std::shared_ptr<RuntimeWatch> runtime_;
  // Last, so that it stops first: its thread looks jobs up in the rest.
  VideoServer videos_;
};

}  // namespace movelta
