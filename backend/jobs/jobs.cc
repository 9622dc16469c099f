#include "backend/jobs/jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "backend/core/files.h"
#include "backend/core/guarded.h"
#include "backend/core/process.h"
#include "backend/jobs/endings.h"
#include "backend/jobs/failure_headline.h"
#include "backend/jobs/library.h"
#include "backend/provisioning/bootstrap.h"

namespace movelta {

namespace {

// Epoch milliseconds for a new id, never the same as the previous one: a
// second submission within the same millisecond waits for the next.
std::uint64_t unique_id_millis() {
  static std::atomic<std::uint64_t> last{0};
  for (;;) {
    std::uint64_t prev = last.load();
    std::uint64_t now = now_unix_ms();
    // A clock set back by more than a second is taken as it is.
    while (now != 0 && now <= prev && prev - now < 1000) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      now = now_unix_ms();
    }
    if (last.compare_exchange_weak(prev, now)) return now;
  }
}

// Seconds from `since` to now, to the tenth.
double seconds_since(std::chrono::steady_clock::time_point since) {
  const std::chrono::duration<double> gone = std::chrono::steady_clock::now() - since;
  return std::round(std::max(gone.count(), 0.0) * 10) / 10;
}

// A job as it is now: one that is processing has been so for longer than
// its last change says.
Job as_of_now(Job job) {
  if (job.status == JobStatus::Processing && job.started) job.elapsed_seconds = seconds_since(*job.started);
  return job;
}

AppConfig with_first_server(AppConfig config, const std::vector<ComfyServerAddress>& servers) {
  if (!servers.empty()) config.remote_server = servers.front();
  return config;
}

}  // namespace

JobManager::JobManager(AppConfig config, std::vector<ComfyServerAddress> servers)
    : config_(with_first_server(std::move(config), servers)) {
  if (servers.empty() && config_.remote_server) servers.push_back(*config_.remote_server);
  if (servers.empty()) {
    auto local = std::make_unique<Lane>();
    local->cli = std::make_shared<const ComfyCli>(ComfyCli::from_config(config_));
    lanes_.push_back(std::move(local));
  }
  for (const ComfyServerAddress& server : servers) {
    AppConfig on_server = config_;
    on_server.remote_server = server;
    auto lane = std::make_unique<Lane>();
    lane->server = server;
    lane->cli = std::make_shared<const ComfyCli>(ComfyCli::from_config(on_server));
    lanes_.push_back(std::move(lane));
  }
  if (servers.size() > 1) rotation_.emplace(servers);
}

std::shared_ptr<JobManager> JobManager::create(AppConfig config, std::vector<ComfyServerAddress> servers) {
  std::shared_ptr<JobManager> manager(new JobManager(std::move(config), std::move(servers)));
  // What a killed program left in jobs/ goes, off the caller's thread.
  try {
    std::thread([jobs_dir = manager->config_.jobs_dir] {
      run_guarded("removing what killed jobs left behind", [&] { remove_leftovers(jobs_dir); });
    }).detach();
    std::thread([manager] {
      run_guarded("watching for cancel requests", [&] { manager->watch_cancel_requests(); });
    }).detach();
  } catch (const std::system_error&) {
    // Left for the next start.
  }
  // Each worker keeps a share of the manager: the threads are never joined,
  // and the objects they use are never destroyed, not even at exit.
  for (const auto& lane : manager->lanes_) {
    try {
      std::thread([manager, lane = lane.get()] {
        run_guarded("a job worker", [&] { manager->work(*lane); });
      }).detach();
    } catch (const std::system_error&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
  }
  return manager;
}

void JobManager::work(Lane& lane) {
  using Action = ServerRotation::Decision::Action;
  for (;;) {
    std::string id = queue_.pop();
    std::optional<Job> job = status(id);
    if (!job || job->status == JobStatus::Cancelled) continue;
    // The program is quitting: no job starts any more.
    if (children_terminated()) {
      interrupt(id);
      continue;
    }
    if (rotation_) {
      // The rules of a batch over several servers, and why: server_rotation.h.
      const auto turn = rotation_->before_job(lane.server->url, [&]() -> Status {
        auto checked = check_server(lane, job->engine);
        if (!checked) return std::move(checked).error();
        return Status::success();
      });
      if (turn.action == Action::HandBack) {
        (void)update(id, [&](Job& j) { j.message = turn.message; });
        queue_.put_back(std::move(id));
      } else if (turn.action == Action::Fail) {
        fail(id, turn.message);
        release_job_lock(id);
      }
      if (turn.worker_stops) return;
      if (turn.action != Action::Run) continue;
    }
    // An exception is this job's failure, not the end of the app.
    Status done = guarded("the job", [&] { return process(id, lane); });
    bool worker_stops = false;
    if (!done && children_terminated()) {
      // Its tools were ended by the quit, whatever they said of it
      // ("exit code signal: 15 (SIGTERM)"): no failure of the job's own.
      interrupt(id);
    } else if (!done) {
      std::string message = done.error().to_string();
      if (rotation_) {
        ComfyServer server(*lane.server);
        server.timeout = std::chrono::seconds(10);
        const auto after = rotation_->after_failure(lane.server->url, id, message, server_gone(server));
        message = after.message;
        worker_stops = after.worker_stops;
      }
      fail(id, message);
    }
    release_job_lock(id);
    if (worker_stops) return;
  }
}

void JobManager::watch_cancel_requests() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<std::string> live;
    {
      std::lock_guard lock(records_mutex_);
      for (const Job& job : records_) {
        if (!is_finished(job.status)) live.push_back(job.id);
      }
    }
    for (const std::string& id : live) {
      const fs::path request = config_.jobs_dir / id / kCancelRequestName;
      if (!regular_file_exists(request)) continue;
      remove_quietly(request);
      (void)cancel(id);
    }
  }
}

std::shared_ptr<JobManager> JobManager::on_event(ProgressListener listener) {
  auto next = std::make_shared<ProgressListener>(std::move(listener));
  std::shared_ptr<ProgressListener> previous;
  {
    std::lock_guard lock(listener_mutex_);
    previous = std::exchange(listener_, std::move(next));
    previous.reset();
  }
  return shared_from_this();
}

void JobManager::emit(const ProgressEvent& event) const {
  std::lock_guard lock(listener_mutex_);
  if (listener_ && *listener_) (*listener_)(event);
}

Result<std::string> JobManager::submit(const fs::path& video, Engine engine) {
  if (!regular_file_exists(video)) return BackendError::other("video not found: " + video.string());
  MOVELTA_TRY(create_dirs(config_.jobs_dir));
  Job job;
  job.video_path = video;
  job.engine = engine;
  job.status = JobStatus::Queued;
  job.progress = 0.0f;
  job.message = "queued";
  // The folder appears whole, with its lock held and its record in it: made
  // under a hidden name, then renamed to the id, which is the id's
  // reservation. Another process on this data directory may take the same
  // millisecond; this one then moves on to the next.
  for (;;) {
    job.id = "job_" + std::to_string(unique_id_millis());
    job.created_at_unix_ms = now_unix_ms();
    const fs::path making = config_.jobs_dir / (kNewJobPrefix + job.id + "-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(making, ec);
    if (::mkdir(making.c_str(), 0777) != 0) return BackendError::io(errno);
    auto lock = FileLock::acquire(making / ".lock", std::chrono::seconds(10));
    Status made = lock ? write_job_record_in(making, job) : Status(std::move(lock).error());
    if (made) made = rename_no_replace(making, config_.jobs_dir / job.id);
    if (!made) fs::remove_all(making, ec);
    if (!made && made.error().os_error() == EEXIST) continue;
    if (!made) return record_error(job.id, made.error());
    std::lock_guard guard(job_locks_mutex_);
    job_locks_[job.id] = std::move(*lock);
    break;
  }
  const std::string id = job.id;
  {
    std::lock_guard guard(records_mutex_);
    records_.push_back(std::move(job));
  }
  queue_.push(id);
  return id;
}

void JobManager::release_job_lock(const std::string& id) {
  std::lock_guard guard(job_locks_mutex_);
  job_locks_.erase(id);
}

std::optional<Job> JobManager::status(const std::string& id) const {
  std::lock_guard lock(records_mutex_);
  for (const Job& job : records_) {
    if (job.id == id) return as_of_now(job);
  }
  return std::nullopt;
}

std::vector<Job> JobManager::list() const {
  std::lock_guard lock(records_mutex_);
  std::vector<Job> jobs;
  jobs.reserve(records_.size());
  for (const Job& job : records_) jobs.push_back(as_of_now(job));
  return jobs;
}

Status JobManager::cancel(const std::string& id) { return cancel(id, true); }

Status JobManager::cancel_queued(const std::string& id) { return cancel(id, false); }

Status JobManager::cancel(const std::string& id, bool running_too) {
  std::optional<Job> snapshot;
  std::shared_ptr<JobControl> running;
  {
    std::lock_guard lock(records_mutex_);
    auto it = std::find_if(records_.begin(), records_.end(), [&](const Job& j) { return j.id == id; });
    if (it == records_.end()) return BackendError::job_not_found(id);
    if (is_finished(it->status)) return BackendError::other("job `" + id + "` has already ended");
    if (it->status == JobStatus::Processing && !running_too) {
      return BackendError::other("job `" + id + "` has already started");
    }
    if (it->status == JobStatus::Processing) {
      std::lock_guard controls(controls_mutex_);
      if (auto c = controls_.find(id); c != controls_.end()) running = c->second;
    } else {
      it->status = JobStatus::Cancelled;
      it->message = cancelled_message(it->stage);
      it->ended_at_unix_ms = now_unix_ms();
      snapshot = *it;
    }
  }
  if (running) {
    // Its worker ends it, at the stage it reached (job_steps.cc).
    running->cancel();
    return {};
  }
  if (!snapshot) return {};  // its worker is ending it this instant
  (void)write_job_record(config_.jobs_dir, *snapshot);
  release_job_lock(id);
  emit(ProgressEvent::from_job(*snapshot));
  return {};
}

void JobManager::JobControl::cancel() {
  std::lock_guard lock(mutex);
  cancelled = true;
  if (run) run->request();
}

bool JobManager::JobControl::is_cancelled() {
  std::lock_guard lock(mutex);
  return cancelled;
}

void JobManager::JobControl::running(RunStop* stop) {
  std::lock_guard lock(mutex);
  run = stop;
  if (run && cancelled) run->request();
}

void JobManager::forget(const std::string& id) {
  std::lock_guard lock(records_mutex_);
  std::erase_if(records_, [&id](const Job& j) { return j.id == id && is_finished(j.status); });
}

RuntimeStatus JobManager::runtime_status() const {
  RuntimeStatus st;
  st.comfy_cli_installed = regular_file_exists(cli().cli_path);
  st.workspace_provisioned = config_.workspace_provisioned();
  st.comfy_cli_version = COMFY_CLI_VERSION;
  if (config_.remote_server) {
    st.remote = config_.remote_server->url;
    ComfyServer server(*config_.remote_server);
    // A status line waits for no tunnel that has stopped answering.
    server.timeout = std::chrono::seconds(5);
    if (auto stats = server.system_stats()) {
      st.server_running = true;
      st.server_url = config_.remote_server->url;
      st.device = stats->device;
    }
    return st;
  }
  st.server_running = cli().server_running();
  if (st.server_running) st.server_url = cli().base_url();
  if (config_.device) st.device = std::string(to_string(*config_.device));
  return st;
}

Result<std::optional<Job>> JobManager::change_job(const std::string& id, const std::function<void(Job&)>& change) {
  bool ended = false;
  std::optional<Job> snapshot;
  {
    // The record is written under the lock, so that a change and the test
    // it depends on (cancelled or not) are one step, and records on disk
    // follow the order of the changes.
    std::lock_guard lock(records_mutex_);
    auto it = std::find_if(records_.begin(), records_.end(), [&](const Job& j) { return j.id == id; });
    if (it == records_.end()) return std::optional<Job>();
    Job next = *it;
    change(next);
    // The time runs until the job ends; then nothing is left of it.
    if (it->started && !is_finished(it->status)) next.elapsed_seconds = seconds_since(*it->started);
    if (is_finished(next.status)) {
      next.seconds_left.reset();
      next.estimated = false;
    }
    const bool new_status = next.status != it->status;
    if (new_status || next.stage != it->stage) {
      if (new_status && is_finished(next.status)) next.ended_at_unix_ms = now_unix_ms();
      // The record on disk follows each change of status, and of stage, so
      // that a job cut short says where it stopped. A change of status it
      // cannot keep is not made (a finished body the library would list as
      // interrupted), but a failure is made known all the same; a stage it
      // cannot keep costs only that.
      Status kept = write_job_record(config_.jobs_dir, next);
      if (!kept && new_status && next.status != JobStatus::Failed) return record_error(id, kept.error());
      ended = new_status && is_finished(next.status);
    }
    *it = next;
    snapshot = std::move(next);
  }
  // Once it has ended, the job lets go of its lock before anyone hears of the end.
  if (ended) release_job_lock(id);
  return snapshot;
}

BackendError JobManager::record_error(const std::string& id, const BackendError& cause) const {
  return BackendError::other("cannot keep the job's record in " +
                             utf8_lossy((config_.jobs_dir / id / kJobRecordName).native()) + ": " + cause.to_string());
}

Status JobManager::update(const std::string& id, const std::function<void(Job&)>& change) {
  auto snapshot = change_job(id, change);
  if (!snapshot) return std::move(snapshot).error();
  if (*snapshot) emit(ProgressEvent::from_job(**snapshot));
  return Status::success();
}

Status JobManager::update_if(const std::string& id, const std::function<bool(Job&)>& change) {
  bool changed = false;
  auto snapshot = change_job(id, [&](Job& job) { changed = change(job); });
  if (!snapshot) return std::move(snapshot).error();
  if (*snapshot && changed) emit(ProgressEvent::from_job(**snapshot));
  return Status::success();
}

void JobManager::fail(const std::string& id, const std::string& message) {
  (void)update(id, [&message](Job& job) {
    job.status = JobStatus::Failed;
    job.message = message;
    headline_failure(job);
  });
}

void JobManager::interrupt(const std::string& id) {
  (void)update(id, [](Job& job) {
    if (is_finished(job.status)) return;
    job.status = JobStatus::Interrupted;
    job.message = interrupted_message(job.stage, Interruption::Quit);
  });
}

}  // namespace movelta
