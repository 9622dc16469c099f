// The job engine: the jobs of this run, the queue, and the worker threads
// that take each job through its stages: one for the local runtime or a
// server elsewhere, one per server for a batch over several.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/runtime/comfy_run.h"
#include "backend/runtime/comfycli.h"
#include "backend/core/config.h"
#include "backend/core/files.h"
#include "backend/jobs/job_queue.h"
#include "backend/jobs/pipeline/pipeline.h"
#include "backend/jobs/server_rotation.h"
#include "backend/core/result.h"
#include "backend/core/types.h"
#include "backend/jobs/video.h"

namespace movelta {

// Why a GVHMR video is refused on a remote ComfyUI server.
inline constexpr const char* kGvhmrNotRemote =
    "GVHMR does not run on a remote ComfyUI server yet (its nodes do not list the files they write, so they cannot "
    "be fetched): use SAM 3D Body there, or run GVHMR on this machine without MOVELTA_COMFY_URL, --server or the "
    "settings' server";

namespace fs = std::filesystem;

// Called with every change of a job, from whichever thread made it.
using ProgressListener = std::function<void(const ProgressEvent&)>;

class JobManager : public std::enable_shared_from_this<JobManager> {
 public:
  // A manager whose workers are already running; they keep a share of it,
  // so a manager lives until the process ends. Without `servers` its one
  // worker runs the jobs on config's remote server, or else on the local
  // runtime. With servers (ComfyUI servers elsewhere; config's remote server
  // becomes the first), each has a worker that runs one job at a time, taking
  // the oldest queued job whenever its server is free; with two or more, a
  // server that fails leaves the rotation (see server_rotation.h).
  static std::shared_ptr<JobManager> create(AppConfig config, std::vector<ComfyServerAddress> servers = {});

  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // Replaces the progress listener; must not be called from inside one.
  std::shared_ptr<JobManager> on_event(ProgressListener listener);

  Result<std::string> submit(const fs::path& video, Engine engine);
  std::optional<Job> status(const std::string& id) const;
  std::vector<Job> list() const;
  // Cancels a job that has not ended: one still queued at once; a running
  // one (local or remote) by its worker, which stops what the job is doing
  // (a workflow run: taken off the server, its comfy-cli run ended) and ends
  // it "cancelled" at the stage it reached.
  Status cancel(const std::string& id);
  // The same for a job still in the queue only; an error for one that has
  // started ("job `…` has already started") or ended.
  Status cancel_queued(const std::string& id);
  // Drops an ended job from this run's list (its folder was deleted); a job
  // still queued or running stays.
  void forget(const std::string& id);
  RuntimeStatus runtime_status() const;

  // What the workers use.
  void emit(const ProgressEvent& event) const;
  // Applies `change` to the job and reports it; nothing at all for an
  // unknown id. A change of status that the job's record cannot keep is
  // not made (see change_job): the error says why.
  Status update(const std::string& id, const std::function<void(Job&)>& change);
  // The same for a change that may leave the job as it was: `change` says
  // whether it changed anything, and nothing is reported when it did not.
  Status update_if(const std::string& id, const std::function<bool(Job&)>& change);
  // Ends a job failed with `message`, and its headline (failure_headline.h).
  void fail(const std::string& id, const std::string& message);
  // Ends a job that this program's quit cut short, where it stopped.
  void interrupt(const std::string& id);

  const AppConfig& config() const { return config_; }
  // comfy-cli as the first worker drives it (for the local runtime: the one
  // that launches and stops its server).
  const ComfyCli& cli() const { return *lanes_.front()->cli; }
  // Stops the local server, as a program does once its jobs are done,
  // unless a job of another program on this data folder runs on it now
  // (that program stops it when it is done).
  Status stop_local_server() const;

 private:
  // Where a worker runs its jobs: the local runtime, or one server elsewhere.
  struct Lane {
    // None: the local runtime.
    std::optional<ComfyServerAddress> server;
    std::shared_ptr<const ComfyCli> cli;
    // Runs the lane's prompts on its server, keeping its websocket from one
    // to the next; made for the first, used by the lane's worker only.
    std::unique_ptr<PromptRunner> runner;
    // What the server said before the first job on it: its node classes
    // (asked once) and its latest stats.
    mutable std::mutex preflight_mutex;
    std::optional<std::set<std::string>> node_classes;
    std::optional<ComfyServerStats> stats;
  };
  struct WorkflowRun {
    fs::file_time_type start;
    RunResult result;
  };
  // What a job's runs are timed by (run_timings.h): its engine, and the
  // number of frames of its video when it can be read.
  struct RunTiming {
    Engine engine = Engine::Gvhmr;
    std::optional<std::int64_t> frames;
  };
  // What can stop a job its worker is processing.
  struct JobControl {
    std::mutex mutex;
    bool cancelled = false;
    PromptStop* run = nullptr;  // the workflow run going on, if any
    std::optional<std::string> prompt;  // the last run's prompt, once named

    void cancel();
    bool is_cancelled();
    // The run now going on (null: none).
    void running(PromptStop* stop);
  };

  JobManager(AppConfig config, std::vector<ComfyServerAddress> servers);
  // A worker's life: the queued jobs, one at a time, on its lane, until its
  // server leaves the rotation.
  void work(Lane& lane);
  // Acts on the cancel requests other processes leave in the folders of
  // this manager's jobs (request_cancel), twice a second, for ever.
  void watch_cancel_requests();
  // Changes the job under the records lock and returns its snapshot; none
  // when no job has that id. A change of status or stage is written to the
  // job's record first; a change of status that cannot be written is not
  // made, and is the error, unless it is a failure, which is made all the
  // same.
  Result<std::optional<Job>> change_job(const std::string& id, const std::function<void(Job&)>& change);
  BackendError record_error(const std::string& id, const BackendError& cause) const;
  Status cancel(const std::string& id, bool running_too);
  // Lets go of a job's own lock once the job has ended (or was never run).
  void release_job_lock(const std::string& id);

  // What a job goes through (job_steps.cc): everything from the queue to its
  // result, an error saying why it stopped otherwise.
  Status process(const std::string& id, Lane& lane);
  Status process(const std::string& id, Lane& lane, JobControl& control);
  // Ends a job cancelled while it ran: a local server still busy with its
  // prompt after kStopGrace is stopped (the next job launches it again); a
  // server elsewhere finishes the node it was running.
  Status finish_cancelled(const std::string& id, const Lane& lane, JobControl& control);
  static constexpr std::chrono::seconds kStopGrace{10};
  // The local runtime's lock, once no other job holds it; an empty lock
  // when the job was cancelled while it waited.
  Result<FileLock> wait_for_runtime(const std::string& id);
  // Moves a queued job to processing; false when it was cancelled first.
  Result<bool> start(const std::string& id, const Lane& lane);
  // The local runtime, ready for the job: body models there, the video
  // small enough, the server launched and knowing every node.
  Status prepare_local(const Lane& lane, Engine engine, const fs::path& video);
  // A server elsewhere, checked before the upload (see server_rotation.h).
  Status prepare_remote(Lane& lane, Engine engine, const fs::path& video);
  // Before a job on a server elsewhere: that it answers, and has every node
  // the engine's graphs use (asked once for the lane's life); its stats.
  Result<ComfyServerStats> check_server(Lane& lane, Engine engine);
  // Puts a file where the lane's server reads it; the name it has there.
  Result<std::string> upload(const Lane& lane, const fs::path& file);
  // The person mask of a video, from the mask cache or from a run of the
  // mask workflow, uploaded: its server-side name.
  Result<std::string> make_mask(const std::string& id, Lane& lane, const fs::path& job_dir,
                                const pipeline::WorkflowInputs& inputs, const fs::path& local_video,
                                const RunTiming& timing, JobControl& control);
  // Fills the pipeline's workflow into `workflow_path` and runs it, each run
  // event, each line of the server's log and the clock moving the job's
  // stage, progress and time left (run_progress.h); a completed run's times
  // are kept for the next jobs. The run's start time and result, or an
  // error when it did not complete.
  Result<WorkflowRun> run_workflow(const std::string& id, Lane& lane, const pipeline::Pipeline& pipeline,
                                   const pipeline::WorkflowInputs& inputs, const fs::path& workflow_path,
                                   const RunTiming& timing, JobControl& control);
  // The device a lane's runs are timed under: the local runtime's ("cpu",
  // "cuda", ...), or a server's own with its URL ("cuda 24 GB at http://...").
  std::string timing_device(const Lane& lane) const;
  // How often a run's progress is looked at while no event comes.
  static constexpr std::chrono::milliseconds kProgressTick{1000};
  // The run's files that `rules` pick, stored in `destination`: from the
  // local server's output folder, or downloaded from the remote server.
  Result<std::vector<Artifact>> collect_outputs(const Lane& lane, const WorkflowRun& run,
                                                std::span<const OutputRule> rules, const fs::path& destination) const;

  JobQueue queue_;
  const AppConfig config_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  // With two or more servers: those still taking jobs.
  std::optional<ServerRotation> rotation_;

  mutable std::mutex records_mutex_;
  // How many of this manager's jobs hold the local runtime's lock.
  std::atomic<int> runtime_holds_{0};
  std::vector<Job> records_;

  // Each job not yet ended holds the lock of its folder (job_lock_path).
  std::mutex job_locks_mutex_;
  std::map<std::string, FileLock> job_locks_;

  mutable std::mutex listener_mutex_;
  std::shared_ptr<ProgressListener> listener_;

  // The jobs the workers are processing, by id.
  std::mutex controls_mutex_;
  std::map<std::string, std::shared_ptr<JobControl>> controls_;
};

// What a job says while another job, of any process, runs on the runtime.
inline constexpr const char* kWaitingForRuntime = "waiting for another Movelta job on this runtime";
// What a local job says while it launches the server.
inline constexpr const char* kStartingLocalServer = "starting headless ComfyUI";

}  // namespace movelta
