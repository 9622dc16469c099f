// What a job goes through on its worker, step by step: the wait for the
// runtime, the preparation of the local runtime or the check of a server
// elsewhere, the upload, GVHMR's person mask, the run of the engine's
// workflow, and the collection of its outputs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "backend/core/file_tail.h"
#include "backend/core/files.h"
#include "backend/core/json_reader.h"
#include "backend/core/process.h"
#include "backend/core/ticker.h"
#include "backend/jobs/endings.h"
#include "backend/jobs/inputs.h"
#include "backend/jobs/jobs.h"
#include "backend/jobs/library.h"
#include "backend/jobs/mask_cache.h"
#include "backend/jobs/run_progress.h"
#include "backend/jobs/run_timings.h"
#include "backend/jobs/stages.h"
#include "backend/provisioning/body_models.h"
#include "backend/runtime/http.h"

namespace movelta {

using pipeline::Pipeline;
using pipeline::WorkflowInputs;

namespace {

// Workflow files: two-space indentation, keys sorted.
Status write_workflow(const fs::path& path, const nlohmann::json& workflow) {
  std::string text;
  try {
    text = workflow.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return BackendError::json(e.what());
  }
  return write_file_atomic(path, text);
}

constexpr std::uintmax_t kMiB = 1024 * 1024;

// A size in ComfyUI's MB (of 1024 * 1024 bytes): whole when it is, else to
// one decimal ("1", "0.5").
std::string mb_text(std::uintmax_t bytes) {
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / kMiB);
  return text;
}

// A video the server would refuse, refused before anything is uploaded.
// `taker` says whose limit it is: "a job can take".
Status check_upload_size(const fs::path& video, std::uintmax_t limit_bytes, const std::string& taker) {
  std::error_code ec;
  std::uintmax_t bytes = fs::file_size(video, ec);
  if (ec || bytes <= limit_bytes) return {};
  return BackendError::other("the video is " + std::to_string((bytes + kMiB - 1) / kMiB) + " MB, more than the " +
                             mb_text(limit_bytes) + " MB " + taker +
                             ": shorten it, or export it at a lower resolution");
}

// The node classes a server lacks among those an engine's workflows use.
Result<std::vector<std::string>> missing_node_classes(const ComfyCli& cli, Engine engine) {
  const std::string url = cli.base_url() + "/object_info";
  auto answer = http_get(url, std::chrono::seconds(60));
  if (!answer) return std::move(answer).error();
  const auto known = parse_json(answer->body);
  if (answer->status != 200 || !known || !known->is_object()) {
    return BackendError::other(url + " answered HTTP " + std::to_string(answer->status) + " without a list of nodes");
  }
  std::vector<std::string> missing;
  for (const auto& name : pipeline::engine_node_classes(engine)) {
    if (!known->contains(name)) missing.push_back(name);
  }
  return missing;
}

// A step of the job: its stage, progress and message. No run goes on:
// nothing is an estimate.
std::function<void(Job&)> enter(Stage stage, float progress, std::string message) {
  return [=](Job& job) {
    job.stage = stage;
    job.progress = progress;
    job.message = message;
    job.estimated = false;
  };
}

// What the job is about to do with a pipeline's run: the stage of the node
// that runs first, at that stage's base, unless the job is past it already
// (its stage never goes back), and what it does.
std::function<void(Job&)> before_run(const Pipeline& pipeline, std::string message) {
  return [&pipeline, message = std::move(message)](Job& job) {
    const Stage first = pipeline::first_stage(pipeline);
    if (!job.stage || *job.stage < first) {
      job.stage = first;
      job.progress = std::max(job.progress, stage_base_progress(first));
    }
    job.message = message;
    job.estimated = false;
  };
}

// Where a run has brought the job: a point of a stage's share of the bar,
// whether it is an estimate, and the time left.
struct Reading {
  Stage stage;
  float progress;
  bool estimated;
  std::optional<std::int64_t> seconds_left;
};

// Moves a job to a reading, never back: one of an earlier stage than the
// job has reached moves nothing, one below its progress leaves the bar. A
// new stage brings its own label; within a stage the message stays.
// Whether the job changed as it shows: the time left goes along with a
// change, never alone, so that a run's events are as many however fast it
// goes.
bool advance(Job& job, const Reading& at) {
  if (job.stage && at.stage < *job.stage) return false;
  bool changed = false;
  if (job.stage != at.stage) {
    job.stage = at.stage;
    job.message = std::string(stage_label(at.stage));
    changed = true;
  }
  if (at.progress > job.progress) {
    job.progress = at.progress;
    changed = true;
  }
  if (job.estimated != at.estimated) {
    job.estimated = at.estimated;
    changed = true;
  }
  if (changed) job.seconds_left = at.seconds_left;
  return changed;
}

}  // namespace

Status JobManager::process(const std::string& id, Lane& lane) {
  auto control = std::make_shared<JobControl>();
  {
    std::lock_guard lock(controls_mutex_);
    controls_[id] = control;
  }
  Status done = process(id, lane, *control);
  std::lock_guard lock(controls_mutex_);
  controls_.erase(id);
  return done;
}

Status JobManager::process(const std::string& id, Lane& lane, JobControl& control) {
  std::optional<Job> snapshot = status(id);
  if (!snapshot) return BackendError::job_not_found(id);
  if (snapshot->status == JobStatus::Cancelled) return {};
  const fs::path video = snapshot->video_path;
  const Engine engine = snapshot->engine;
  const std::optional<ComfyServerAddress>& remote = lane.server;

  MOVELTA_TRY(create_dirs(config_.data_dir));
  MOVELTA_TRY(create_dirs(config_.jobs_dir));

  // One job at a time on the local runtime, whichever process runs it: jobs
  // share its server and output folder. A job on a server elsewhere takes no
  // such lock, so that jobs on several servers run at once: its files come
  // by its own prompt id, and what it shares on this machine is safe to
  // share (ids are folders made with mkdir; records and the mask cache are
  // written whole under a name no other writer uses, then renamed into place).
  //
  // The lock is counted while held, so that stop_local_server knows the
  // server is this program's; it is released before the count goes down.
  struct Holding {
    std::atomic<int>* holds = nullptr;
    void take(std::atomic<int>& h) { ++*(holds = &h); }
    ~Holding() {
      if (holds) --*holds;
    }
  } holding;
  FileLock runtime_lock;
  if (!remote) {
    auto turn = wait_for_runtime(id);
    if (!turn) return std::move(turn).error();
    if (!turn->held()) return {};  // cancelled while it waited
    runtime_lock = std::move(*turn);
    holding.take(runtime_holds_);
  }
  auto started = start(id, lane);
  if (!started) return std::move(started).error();
  if (!*started) return {};  // cancelled first
  const std::uint64_t started_at = now_unix_ms();

  // Each step ends at once when the job is cancelled; one that fails
  // because of the cancel (a run ended mid-way) is no failure.
  auto step = [&](Status done) -> std::optional<Status> {
    if (control.is_cancelled()) return finish_cancelled(id, lane, control);
    if (!done) return done;
    return std::nullopt;
  };
#define MOVELTA_STEP(expr)                          \
  if (auto ended = step(expr)) return std::move(*ended)

  WorkflowInputs inputs;
  const VideoInfo video_facts = video_info(video);
  inputs.fps = video_facts.frame_rate.value_or(kDefaultFrameRate);
  const RunTiming timing{engine, video_facts.frames};
  MOVELTA_STEP(remote ? prepare_remote(lane, engine, video) : prepare_local(lane, engine, video));

  auto video_name = upload(lane, video);
  MOVELTA_STEP(video_name ? Status::success() : Status(video_name.error()));
  inputs.video = std::move(*video_name);

  const fs::path job_dir = config_.jobs_dir / id;
  MOVELTA_TRY(create_dirs(job_dir));

  if (engine == Engine::Gvhmr) {
    (void)update(id, before_run(pipeline::kMask, "segmenting person (SAM3)"));
    auto mask = make_mask(id, lane, job_dir, inputs, video, timing, control);
    MOVELTA_STEP(mask ? Status::success() : Status(mask.error()));
    inputs.mask = std::move(*mask);
  }

  const Pipeline& pipeline = pipeline::engine_pipeline(engine);
  (void)update(id, before_run(pipeline, remote ? "recovering motion on " + remote->url
                                               : "recovering motion on your machine"));
  auto run = run_workflow(id, lane, pipeline, inputs, job_dir / "workflow.json", timing, control);
  if (control.is_cancelled()) return finish_cancelled(id, lane, control);
  if (!run) {
    if (engine == Engine::Gvhmr && lane.cli->launched_server_recorded()) {
      // GVHMR tells its own failure in the log of the server Movelta launched.
      if (auto log = read_file_bytes(lane.cli->server_log_path())) {
        if (auto with_cause = pipeline::with_gvhmr_cause(run.error(), *log)) return std::move(*with_cause);
      }
    }
    return std::move(run).error();
  }

  (void)update(id, enter(Stage::Finalizing, 0.95f, std::string(kCollectingResults)));
  auto artifacts = collect_outputs(lane, *run, pipeline.output_rules, job_dir);
  MOVELTA_STEP(artifacts ? Status::success() : Status(artifacts.error()));
  const auto mesh = std::find_if(artifacts->begin(), artifacts->end(),
                                 [](const Artifact& a) { return a.kind == ArtifactKind::Glb; });
  if (mesh == artifacts->end()) {
    // A remote server's files are known only from what its nodes report.
    return BackendError::other("pipeline completed but no mesh artifact was produced" +
                               (remote ? " (the server at " + remote->url +
                                             " lists none among the prompt's outputs)"
                                       : std::string()));
  }
  // A node that wrote something else under the mesh's name has not made one.
  auto body = check_glb(mesh->path);
  if (!body) return std::move(body).error();

#undef MOVELTA_STEP
  return update(id, [&](Job& job) {
    job.status = JobStatus::Completed;
    job.stage = Stage::Finalizing;
    job.progress = 1.0f;
    const std::uint64_t now = now_unix_ms();
    job.message = completed_message(body->frames, now > started_at ? now - started_at : 0);
    job.artifacts = *artifacts;
  });
}

Status JobManager::finish_cancelled(const std::string& id, const Lane& lane, JobControl& control) {
  std::optional<std::string> prompt;
  {
    std::lock_guard lock(control.mutex);
    prompt = control.prompt;
  }
  std::string after;
  if (prompt && !lane.server) {
    // ComfyUI acts on an interrupt only when the running node next looks
    // for one: a node that never does keeps the server busy. Once the grace
    // is over, the server goes, and the next job launches it anew.
    const ComfyServer server(ComfyServerAddress{lane.cli->base_url(), lane.cli->host, lane.cli->port});
    const auto give_up = std::chrono::steady_clock::now() + kStopGrace;
    while (server.is_running(*prompt) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (server.is_running(*prompt)) (void)lane.cli->stop();
  } else if (prompt && lane.server) {
    after = "; the server at " + lane.server->url + " finishes the node it was running";
  }
  return update(id, [&](Job& job) {
    job.status = JobStatus::Cancelled;
    job.message = cancelled_message(job.stage) + after;
  });
}

Status JobManager::stop_local_server() const {
  FileLock lock;
  if (runtime_holds_ == 0) {
    // Held by another program's job: the server is that job's now. Held
    // here, it stays so until the server is stopped.
    auto taken = FileLock::try_acquire(runtime_lock_path(config_.data_dir));
    if (!taken) return std::move(taken).error();
    if (!taken->held()) return {};
    lock = std::move(*taken);
  }
  return cli().stop();
}

Result<FileLock> JobManager::wait_for_runtime(const std::string& id) {
  auto runtime = FileLock::try_acquire(runtime_lock_path(config_.data_dir));
  if (!runtime) return std::move(runtime).error();
  if (runtime->held()) return runtime;
  // A job waiting its turn stays queued, so it can still be cancelled.
  (void)update(id, [](Job& job) { job.message = kWaitingForRuntime; });
  while (!runtime->held()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::optional<Job> now = status(id);
    if (!now || now->status == JobStatus::Cancelled) return FileLock();
    runtime = FileLock::try_acquire(runtime_lock_path(config_.data_dir));
    if (!runtime) return std::move(runtime).error();
  }
  return runtime;
}

Result<bool> JobManager::start(const std::string& id, const Lane& lane) {
  // The test and the change in one hold of the lock: a job is never both
  // cancelled and started.
  bool cancelled = false;
  const std::optional<ComfyServerAddress>& remote = lane.server;
  const std::string starting = remote ? "connecting to the ComfyUI server at " + remote->url
                                      : std::string(kStartingLocalServer);
  auto started = change_job(id, [&](Job& job) {
    if (job.status == JobStatus::Cancelled) {
      cancelled = true;
      return;
    }
    job.status = JobStatus::Processing;
    job.started = std::chrono::steady_clock::now();
    job.elapsed_seconds = 0.0;
    job.server = remote ? std::optional(remote->url) : std::nullopt;
    job.stage = Stage::Preparing;
    job.progress = 0.05f;
    job.message = starting;
  });
  if (!started) return std::move(started).error();
  if (!*started || cancelled) return false;
  emit(ProgressEvent::from_job(**started));
  return true;
}

Status JobManager::prepare_local(const Lane& lane, Engine engine, const fs::path& video) {
  if (engine == Engine::Gvhmr) {
    if (auto missing = missing_body_models(config_.comfy_workspace); !missing.empty()) {
      return BackendError::other(body_models_needed_message(missing));
    }
  }
  MOVELTA_TRY(check_upload_size(video, kMaxUploadMiB * kMiB, "a job can take"));
  MOVELTA_TRY(lane.cli->launch_background());
  // A workflow with a node the server does not know is rejected with a
  // terse message; say what is missing and how to get it before trying.
  auto missing_nodes = missing_node_classes(*lane.cli, engine);
  if (!missing_nodes) return std::move(missing_nodes).error();
  if (!missing_nodes->empty()) {
    std::string names;
    for (const auto& n : *missing_nodes) names += (names.empty() ? "" : ", ") + n;
    return BackendError::other("the runtime lacks nodes: " + names + " (run the runtime install again)");
  }
  return Status::success();
}

Status JobManager::prepare_remote(Lane& lane, Engine engine, const fs::path& video) {
  // A server elsewhere is the user's: nothing is launched. GVHMR's nodes
  // write their files without listing them among the prompt's outputs: a
  // remote job would run to its end with nothing to fetch.
  if (engine == Engine::Gvhmr) return BackendError::other(kGvhmrNotRemote);
  // A batch's worker has just checked its server; a lone server is asked
  // before its first job only.
  std::optional<ComfyServerStats> stats;
  {
    std::lock_guard lock(lane.preflight_mutex);
    if (lane.stats && lane.node_classes) {
      MOVELTA_TRY(ComfyServer(*lane.server).require_node_classes(*lane.node_classes,
                                                                 pipeline::engine_node_classes(engine)));
      stats = lane.stats;
    }
  }
  if (!stats) {
    auto checked = check_server(lane, engine);
    if (!checked) return std::move(checked).error();
    stats = std::move(*checked);
  }
  return check_upload_size(video, stats->max_upload_bytes,
                           "the server at " + lane.server->url + " takes (its --max-upload-size)");
}

Result<ComfyServerStats> JobManager::check_server(Lane& lane, Engine engine) {
  const ComfyServer server(*lane.server);
  std::lock_guard lock(lane.preflight_mutex);
  auto stats = server.system_stats();
  if (!stats) return std::move(stats).error();
  if (!lane.node_classes) {
    auto classes = server.node_classes();
    if (!classes) return std::move(classes).error();
    lane.node_classes = std::move(*classes);
  }
  MOVELTA_TRY(server.require_node_classes(*lane.node_classes, pipeline::engine_node_classes(engine)));
  lane.stats = *stats;
  return std::move(*stats);
}

Result<std::string> JobManager::upload(const Lane& lane, const fs::path& file) {
  // The local server's input folder is this machine's: the file goes in
  // without a byte through the server. A server elsewhere is sent it,
  // streamed from disk.
  if (!lane.server) return place_input(config_.comfy_workspace, file);
  ComfyServer server(*lane.server);
  return server.upload(file);
}

Result<std::string> JobManager::make_mask(const std::string& id, Lane& lane, const fs::path& job_dir,
                                          const WorkflowInputs& inputs, const fs::path& local_video,
                                          const RunTiming& timing, JobControl& control) {
  const MaskCache cache(config_.data_dir);
  auto cached = cache.path_for(inputs.video, local_video);
  if (!cached) return std::move(cached).error();
  if (!regular_file_exists(*cached)) {
    auto run = run_workflow(id, lane, pipeline::kMask, inputs, job_dir / "mask_workflow.json", timing, control);
    if (!run) return std::move(run).error();
    // Collected into the job's own folder first, then kept in the cache.
    auto collected = collect_outputs(lane, *run, pipeline::kMask.output_rules, job_dir);
    if (!collected) return std::move(collected).error();
    auto mask = std::find_if(collected->begin(), collected->end(),
                             [](const Artifact& a) { return a.kind == ArtifactKind::MaskVideo; });
    if (mask == collected->end()) return BackendError::other("no person mask was produced");
    MOVELTA_TRY(cache.store(mask->path, *cached));
  }
  return upload(lane, *cached);
}

Result<JobManager::WorkflowRun> JobManager::run_workflow(const std::string& id, Lane& lane,
                                                         const Pipeline& pipeline, const WorkflowInputs& inputs,
                                                         const fs::path& workflow_path, const RunTiming& timing,
                                                         JobControl& control) {
  auto workflow = pipeline::instantiate(pipeline, inputs);
  if (!workflow) return std::move(workflow).error();
  MOVELTA_TRY(write_workflow(workflow_path, *workflow));

  // How long each node should take, by this machine's past runs, for this
  // one and for the job's runs after it.
  using Clock = RunProgress::Clock;
  const std::string device = timing_device(lane);
  const RunTimings timings(config_.data_dir);
  auto expected = [&](const Pipeline& p) {
    return timing.frames ? timings.expected(timing.engine, device, p, *timing.frames)
                         : std::vector<std::optional<double>>();
  };
  RunProgress progress(pipeline, expected(pipeline), timing.frames);
  std::vector<RunProgress> later;
  const auto runs = pipeline::engine_pipelines(timing.engine);
  auto next = std::find(runs.begin(), runs.end(), &pipeline);
  if (next != runs.end()) ++next;
  for (; next != runs.end(); ++next) later.emplace_back(**next, expected(**next), timing.frames);
  // The log of a server this program launched tells what its silent nodes do.
  std::optional<FileTail> log;
  if (!lane.server && lane.cli->launched_server_recorded()) log.emplace(lane.cli->server_log_path());

  // The events (on this thread) and the ticks (on the ticker's) take turns.
  std::mutex taking;
  auto read_log = [&] {
    if (!log) return;
    for (const std::string& line : log->new_lines()) progress.take_log_line(line);
  };
  auto show = [&](Clock::time_point now) {
    progress.tick(now);
    const std::optional<Stage> stage = progress.stage();
    if (!stage) return;
    std::optional<double> left = progress.seconds_left(now);
    for (const RunProgress& run : later) {
      const auto more = run.seconds_left(now);
      left = left && more ? std::optional(*left + *more) : std::nullopt;
    }
    const Reading at{*stage, stage_share(*stage, progress.stage_fraction()), progress.estimated(),
                     left ? std::optional(std::llround(*left)) : std::nullopt};
    (void)update_if(id, [&](Job& job) { return advance(job, at); });
  };
  const fs::file_time_type start = fs::file_time_type::clock::now();
  if (!lane.runner) {
    // The local server is the one comfy-cli launches on the runtime's port.
    ComfyServerAddress address =
        lane.server ? *lane.server : ComfyServerAddress{lane.cli->base_url(), lane.cli->host, lane.cli->port};
    PromptRunLimits limits;
    limits.idle = std::chrono::seconds(run_idle_timeout(config_.device));
    lane.runner = std::make_unique<PromptRunner>(ComfyServer(std::move(address)), limits);
  }
  PromptStop stop;
  control.running(&stop);
  // The quit ends the run as it ends the children: the job is interrupted.
  const QuitWatch on_quit([&stop] { stop.request(); });
  Ticker ticker(kProgressTick, [&] {
    std::lock_guard lock(taking);
    read_log();
    show(Clock::now());
  });
  auto run = lane.runner->run(*workflow, [&](Json event) {
    std::lock_guard lock(taking);
    const auto now = Clock::now();
    // What the server logged up to this event belongs to the nodes before it.
    read_log();
    progress.take(event, now);
    show(now);
  }, &stop);
  ticker.stop();
  {
    std::lock_guard lock(control.mutex);
    control.run = nullptr;
    if (auto named = stop.prompt_id()) control.prompt = named;
  }
  if (!run) return std::move(run).error();
  if (run->status != "completed") {
    // Stopped there, by its own window or another client of the server.
    const char* what = &pipeline == &pipeline::kMask ? "the person mask's run" : "the run";
    return BackendError::other(std::string(what) + " was interrupted on the ComfyUI server");
  }
  progress.finish(Clock::now());
  if (timing.frames) {
    // A figure that cannot be kept only leaves the next job's estimate as it was.
    (void)timings.record(timing.engine, device, pipeline, progress.node_times(), *timing.frames);
  }
  return WorkflowRun{start, std::move(*run)};
}

std::string JobManager::timing_device(const Lane& lane) const {
  if (!lane.server) return std::string(to_string(lane.cli->device.value_or(detect_device())));
  std::string device = "unknown device";
  {
    std::lock_guard lock(lane.preflight_mutex);
    if (lane.stats && !lane.stats->device.empty()) device = lane.stats->device;
  }
  return device + " at " + lane.server->url;
}

Result<std::vector<Artifact>> JobManager::collect_outputs(const Lane& lane, const WorkflowRun& run,
                                                          std::span<const OutputRule> rules,
                                                          const fs::path& destination) const {
  if (!lane.server) {
    return collect_artifacts(output_dir(config_.comfy_workspace), run.start, rules, destination);
  }
  if (!run.result.prompt_id) {
    return BackendError::bad_envelope("run: no prompt id to fetch the outputs of from " + lane.server->url);
  }
  return fetch_artifacts(ComfyServer(*lane.server), *run.result.prompt_id, rules, destination);
}

}  // namespace movelta
