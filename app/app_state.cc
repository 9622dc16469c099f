/*
 * Holds what the commands share behind one mutex and hands out copies, so a caller never keeps a
 * reference into guarded fields. The desktop callbacks are copied under the lock and called after
 * it is released, which lets them use the state again. Building the job manager spans two locked
 * sections, joined by a flag and a condition variable. Job events then run from the manager's
 * listener through the runtime watch to the emitter.
 */
#include "app/app_state.h"

#include <utility>

#include "backend/jobs/library.h"

namespace movelta {

namespace {

void send(const EventEmitter& emit, const char* channel, const WireJson& payload) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the library's default would throw out of
  // the emitting thread.
  if (emit) emit(channel, payload.dump(-1, ' ', false, WireJson::error_handler_t::replace));
}

}  // namespace

// Members are initialised in the order the class declares them, so `config_` and `emit_` are ready
// when the runtime watch reads them. It must take the members, because the parameters have been
// moved from by then.
AppState::AppState(AppConfig config, EventEmitter emit)
    : config_(std::move(config)),
      emit_(std::move(emit)),
      runtime_(std::make_shared<RuntimeWatch>(emit_, config_)),
      videos_([this](const std::string& id) -> Result<fs::path> {
        auto job = find_job(id);
        if (!job) return std::move(job).error();
        return std::move(job->video_path);
      }) {}

AppConfig AppState::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void AppState::set_config(AppConfig config) {
  {
    std::lock_guard lock(mutex_);
    // Copied, not moved: the runtime watch needs the same value once the lock is released.
    config_ = config;
  }
  runtime_->configured(config);
}

bool AppState::job_submitted() const {
  std::lock_guard lock(mutex_);
  return job_submitted_;
}

void AppState::mark_job_submitted() {
  std::lock_guard lock(mutex_);
  job_submitted_ = true;
}

void AppState::emit(const char* channel, const WireJson& payload) const { send(emit_, channel, payload); }

std::shared_ptr<JobManager> AppState::manager() {
  std::unique_lock lock(mutex_);
  // A manager's workers run until the process ends, so a second one built
  // beside it would never go away: whoever comes while one is being built
  // waits for it.
  manager_built_.wait(lock, [this] { return !building_manager_; });
  // A waiter gets here after a build ended either way. If that build threw, the slot is still
  // empty and this caller becomes the next builder.
  if (job_manager_) return job_manager_;
  building_manager_ = true;
  // Settings changed while the build runs do not reach this manager, which works from this
  // snapshot.
  AppConfig config = config_;
  lock.unlock();

  std::shared_ptr<JobManager> built;
  try {
    built = JobManager::create(std::move(config));
    // The manager outlives this state (its workers never end): the listener
    // keeps its own copy of the emitter.
    built->on_event([emit = emit_, runtime = runtime_](const ProgressEvent& event) {
      // The watch is told first, so it has handled the change before the page hears of it.
      runtime->job_changed(event);
      send(emit, kJobProgressChannel, to_json(event));
    });
  } catch (...) {
    // Without clearing the flag and waking the waiters, one failed build would block every later
    // manager() and drop_manager() call for good.
    lock.lock();
    building_manager_ = false;
    manager_built_.notify_all();
    throw;
  }

  lock.lock();
  job_manager_ = built;
  building_manager_ = false;
  manager_built_.notify_all();
  return built;
}

bool AppState::has_manager() const {
  std::lock_guard lock(mutex_);
  return job_manager_ != nullptr;
}

void AppState::drop_manager() {
  std::unique_lock lock(mutex_);
  // A manager being built was asked for before the drop: it goes too.
  manager_built_.wait(lock, [this] { return !building_manager_; });
  // Only this reference goes; callers still holding the pointer keep the old manager alive.
  job_manager_.reset();
}

Result<Job> AppState::find_job(const std::string& id) const {
  std::shared_ptr<JobManager> manager;
  fs::path jobs_dir;
  {
    std::lock_guard lock(mutex_);
    manager = job_manager_;
    jobs_dir = config_.jobs_dir;
  }
  if (manager) {
    // A live answer wins over the disk record. An id the manager does not know, such as one from
    // an earlier run, falls through to the library.
    if (auto job = manager->status(id)) return std::move(*job);
  }
  return read_library_job(jobs_dir, id);
}

void AppState::set_revealer(Revealer revealer) {
  std::lock_guard lock(mutex_);
  revealer_ = std::move(revealer);
}

Status AppState::reveal(const fs::path& path) const {
  Revealer revealer;
  {
    std::lock_guard lock(mutex_);
    revealer = revealer_;
  }
  if (!revealer) return BackendError::other("no file manager to show " + utf8_lossy(path.native()) + " in");
  return revealer(path);
}

void AppState::set_link_opener(LinkOpener opener) {
  std::lock_guard lock(mutex_);
  link_opener_ = std::move(opener);
}

Status AppState::open_link(const std::string& url) const {
  LinkOpener opener;
  {
    std::lock_guard lock(mutex_);
    opener = link_opener_;
  }
  if (!opener) return BackendError::other("no browser to open " + url + " in");
  return opener(url);
}

void AppState::set_notifier(Notifier notifier) {
  std::lock_guard lock(mutex_);
  notifier_ = std::move(notifier);
}

void AppState::notify(const DesktopNotice& notice) const {
  Notifier notifier;
  {
    std::lock_guard lock(mutex_);
    notifier = notifier_;
  }
  if (notifier) notifier(notice);
}

void AppState::set_save_asker(SaveAsker asker) {
  std::lock_guard lock(mutex_);
  save_asker_ = std::move(asker);
}

bool AppState::ask_save_path(const SaveDialog& dialog, SaveDialogDone done) const {
  SaveAsker asker;
  {
    std::lock_guard lock(mutex_);
    asker = save_asker_;
  }
  // `done` is not called in this case, so the caller has to settle its own reply and release the
  // export slot.
  if (!asker) return false;
  asker(dialog, std::move(done));
  return true;
}

std::shared_ptr<ExportCancel> AppState::start_export() {
  std::lock_guard lock(mutex_);
  // The token's presence is what marks an export as running, so each successful start needs an
  // end_export() on every way out.
  if (export_) return nullptr;
  export_ = std::make_shared<ExportCancel>();
  return export_;
}

void AppState::end_export() {
  std::lock_guard lock(mutex_);
  export_.reset();
}

bool AppState::cancel_export() {
  std::lock_guard lock(mutex_);
  if (!export_) return false;
  // This only raises the flag. The slot stays taken until the export ends, and start_export()
  // keeps returning null until then.
  export_->requested = true;
  return true;
}

fs::path AppState::last_export_folder() const {
  std::lock_guard lock(mutex_);
  return last_export_folder_;
}

void AppState::set_last_export_folder(fs::path folder) {
  std::lock_guard lock(mutex_);
  last_export_folder_ = std::move(folder);
}

bool AppState::start_installing() {
  {
    std::lock_guard lock(mutex_);
    // Tests and sets under one lock: of two simultaneous callers, exactly one sees the old false
    // and goes on.
    if (std::exchange(installing_, true)) return false;
  }
  runtime_->installing(true);
  return true;
}

bool AppState::installing() const {
  std::lock_guard lock(mutex_);
  return installing_;
}

bool AppState::hold_if_installing(HeldSubmission& submission) {
  std::lock_guard lock(mutex_);
  if (!installing_) return false;
  // Checked and stored under the lock that finish_installing() takes to clear the flag, so no
  // submission can land in the list after it was collected. The submission is moved from only when
  // this returns true; on false the caller still owns it intact.
  held_.push_back(std::move(submission));
  return true;
}

std::vector<AppState::HeldSubmission> AppState::finish_installing() {
  std::vector<HeldSubmission> held;
  {
    std::lock_guard lock(mutex_);
    installing_ = false;
    held = std::exchange(held_, {});
  }
  runtime_->installing(false);
  return held;
}

}  // namespace movelta
