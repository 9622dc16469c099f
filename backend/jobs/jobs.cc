#include "backend/jobs/jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <thread>

#include "backend/jobs/artifacts.h"
#include "backend/provisioning/body_models.h"
#include "backend/core/files.h"
#include "backend/core/guarded.h"
#include "backend/core/json_reader.h"
#include "backend/runtime/http.h"
#include "backend/jobs/library.h"
#include "backend/jobs/video.h"

namespace movelta {

using pipeline::AnyPipeline;
using pipeline::MaskPipeline;

// ---- The job-id channel ----------------------------------------------------

struct JobSender::Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> ids;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

JobSender::JobSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

JobSender::JobSender(const JobSender& other) : JobSender(other.channel_) {}

JobSender::~JobSender() {
  std::lock_guard lock(channel_->mutex);
  if (--channel_->senders == 0) channel_->ready.notify_all();
}

bool JobSender::send(std::string id) const {
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_alive) return false;
    channel_->ids.push_back(std::move(id));
  }
  channel_->ready.notify_one();
  return true;
}

std::pair<JobSender, JobReceiver> JobReceiver::channel() {
  auto shared = std::make_shared<JobSender::Channel>();
  return {JobSender(shared), JobReceiver(shared)};
}

JobReceiver::~JobReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_alive = false;
}

void JobReceiver::put_back(std::string id) {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->ids.push_front(std::move(id));
  }
  channel_->ready.notify_one();
}

std::optional<std::string> JobReceiver::recv() {
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait(lock, [this] { return !channel_->ids.empty() || channel_->senders == 0; });
  if (channel_->ids.empty()) return std::nullopt;
  std::string id = std::move(channel_->ids.front());
  channel_->ids.pop_front();
  return id;
}

// ---- Helpers -----------------------------------------------------------------

namespace {

constexpr const char* kPinnedComfyCliVersion = "1.19.0";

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

// GVHMR's inference node reports its own failure only in the server's log
// and hands an empty result on, so the run fails one node later with
// "npz_path is required". This finds the real cause in the log of a server
// Movelta launched.
std::optional<std::string> gvhmr_failure_from_log(const ComfyCli& cli) {
  if (!cli.launched_server_recorded()) return std::nullopt;
  auto log = read_file_bytes(cli.server_log_path());
  if (!log) return std::nullopt;
  size_t at = log->rfind("GVHMR Inference failed:");
  if (at == std::string::npos) return std::nullopt;
  // The failure's own line, then its traceback when one follows: the last
  // frames and the exception line that ends it.
  std::vector<std::string> lines;
  std::string_view rest = std::string_view(*log).substr(at);
  for (size_t start = 0; start < rest.size() && lines.size() < 200;) {
    size_t end = rest.find('\n', start);
    if (end == std::string_view::npos) end = rest.size();
    lines.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  std::string text = lines.front();
  if (lines.size() > 1 && lines[1].starts_with("Traceback")) {
    size_t last = 2;
    while (last < lines.size() && (lines[last].empty() || lines[last][0] == ' ')) ++last;
    size_t first = last > 8 ? last - 8 : 2;
    for (size_t i = first; i <= last && i < lines.size(); ++i) {
      if (!lines[i].empty()) text += "\n" + lines[i];
    }
  }
  return text;
}

// A step of the job: its stage, progress and message.
std::function<void(Job&)> enter(Stage stage, float progress, std::string message) {
  return [=](Job& job) {
    job.stage = stage;
    job.progress = progress;
    job.message = message;
  };
}

std::string status_text(const char* what, const std::string& status) {
  return std::string(what) + " finished with status `" + status + "`";
}

}  // namespace

bool is_finished(JobStatus s) {
  return s == JobStatus::Completed || s == JobStatus::Failed || s == JobStatus::Cancelled;
}

fs::path job_lock_path(const fs::path& jobs_dir, const std::string& id) { return jobs_dir / id / ".lock"; }

fs::path runtime_lock_path(const fs::path& data_dir) { return data_dir / "runtime.lock"; }

bool job_is_live(const fs::path& jobs_dir, const std::string& id) {
  return lock_is_held(job_lock_path(jobs_dir, id));
}

float stage_base_progress(Stage stage) {
  switch (stage) {
    case Stage::Preparing: return 0.15f;
    case Stage::DetectingPerson: return 0.30f;
    case Stage::EstimatingMotion: return 0.60f;
    case Stage::BuildingMesh: return 0.85f;
    case Stage::Finalizing: return 0.95f;
  }
  return 0.15f;
}

std::string_view stage_label(Stage stage) {
  switch (stage) {
    case Stage::Preparing: return "preparing";
    case Stage::DetectingPerson: return "detecting person";
    case Stage::EstimatingMotion: return "estimating motion";
    case Stage::BuildingMesh: return "building mesh";
    case Stage::Finalizing: return "finalizing";
  }
  return "preparing";
}

float stage_progress(Stage stage, std::optional<float> fraction) {
  const float base = stage_base_progress(stage);
  if (!fraction) return base;
  // Rounded to float after the multiplication on every platform: the volatile
  // keeps the compiler from fusing it with the addition.
  volatile float scaled = 0.1f * *fraction;
  const float step = 0.1f;
  return std::min(base + scaled, base + step);
}

std::string fingerprint(std::string_view name) {
  std::string key;
  key.reserve(name.size() + 8);
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      key += alnum ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
    key += '_';
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  return key + "_" + std::to_string(name.size());
}

Result<std::string> file_digest_prefix(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return BackendError::io(errno);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    return BackendError::other("sha-256 is not available");
  }
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      EVP_MD_CTX_free(ctx);
      ::close(fd);
      return BackendError::io(err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int k = 0; k < 8 && k < length; ++k) {
    hex += kHex[digest[k] >> 4];
    hex += kHex[digest[k] & 0x0F];
  }
  return hex;
}

Result<std::string> mask_cache_name(std::string_view video_name, const fs::path& local_video) {
  auto digest = file_digest_prefix(local_video);
  if (!digest) return std::move(digest).error();
  return fingerprint(video_name) + "_" + *digest + ".mp4";
}

// ---- JobManager ----------------------------------------------------------------

namespace {

AppConfig with_first_server(AppConfig config, const std::vector<ComfyServerAddress>& servers) {
  if (!servers.empty()) config.remote_server = servers.front();
  return config;
}

}  // namespace

JobManager::JobManager(AppConfig config, std::vector<ComfyServerAddress> servers, JobSender queue)
    : queue_(std::move(queue)), config_(with_first_server(std::move(config), servers)) {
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
  auto channel = JobReceiver::channel();
  std::shared_ptr<JobManager> manager(new JobManager(std::move(config), std::move(servers), channel.first));
  // The workers share the receiving end and a share of the manager, whose
  // sending end therefore outlives them: the threads are never joined, and
  // the objects they use are never destroyed, not even at exit.
  auto receiver = std::make_shared<JobReceiver>(std::move(channel.second));
  for (const auto& lane : manager->lanes_) {
    try {
      std::thread worker([manager, receiver, lane = lane.get()] {
        run_guarded("a job worker", [&] { manager->work(*lane, *receiver); });
      });
      worker.detach();
    } catch (const std::system_error&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
  }
  return manager;
}

void JobManager::work(Lane& lane, JobReceiver& queue) {
  while (std::optional<std::string> id = queue.recv()) {
    std::optional<Job> job = status(*id);
    if (!job || job->status == JobStatus::Cancelled) continue;
    if (rotation_) {
      // The rules of a batch over several servers, and why: server_rotation.h.
      if (rotation_->empty()) {
        fail(*id, rotation_->none_left_message());
        release_job_lock(*id);
        continue;
      }
      auto checked = check_server(lane, job->engine);
      if (!checked) {
        const std::string cause = checked.error().to_string();
        if (rotation_->leave(lane.server->url, cause) > 0) {
          update(*id, [&](Job& j) { j.message = handed_back_message(lane.server->url, cause); });
          queue.put_back(std::move(*id));
          return;
        }
        // The last server: this worker stays to fail whatever is queued.
        fail(*id, rotation_->none_left_message());
        release_job_lock(*id);
        continue;
      }
    }
    // An exception is this job's failure, not the end of the app.
    Status done = guarded("the job", [&] { return process(*id, lane); });
    bool others_go_on = false;
    if (!done) {
      std::string message = done.error().to_string();
      if (rotation_) {
        ComfyServer server(*lane.server);
        server.timeout = std::chrono::seconds(10);
        if (std::optional<std::string> gone = server_gone(server)) {
          message = server_failed_message(lane.server->url, *gone, message);
          others_go_on = rotation_->leave(lane.server->url, stopped_answering_cause(*id, *gone)) > 0;
        }
      }
      fail(*id, message);
    }
    release_job_lock(*id);
    if (others_go_on) return;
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
  // The folder is the id's reservation: another process on this data
  // directory may take the same millisecond, and then this one moves on.
  std::string id;
  for (;;) {
    id = "job_" + std::to_string(unique_id_millis());
    if (::mkdir((config_.jobs_dir / id).c_str(), 0777) == 0) break;
    if (errno != EEXIST) return BackendError::io(errno);
  }
  auto lock = FileLock::try_acquire(job_lock_path(config_.jobs_dir, id));
  if (!lock) return std::move(lock).error();
  {
    std::lock_guard guard(job_locks_mutex_);
    job_locks_[id] = std::move(*lock);
  }
  Job job;
  job.id = id;
  job.video_path = video;
  job.engine = engine;
  job.status = JobStatus::Queued;
  job.progress = 0.0f;
  job.message = "queued";
  job.created_at_unix_ms = now_unix_ms();
  (void)write_job_record(config_.jobs_dir, job);
  {
    std::lock_guard guard(records_mutex_);
    records_.push_back(std::move(job));
  }
  // Only fails once the worker is gone, which it never is.
  (void)queue_.send(id);
  return id;
}

void JobManager::release_job_lock(const std::string& id) {
  std::lock_guard guard(job_locks_mutex_);
  job_locks_.erase(id);
}

std::optional<Job> JobManager::status(const std::string& id) const {
  std::lock_guard lock(records_mutex_);
  for (const Job& job : records_) {
    if (job.id == id) return job;
  }
  return std::nullopt;
}

std::vector<Job> JobManager::list() const {
  std::lock_guard lock(records_mutex_);
  return records_;
}

Status JobManager::cancel(const std::string& id) {
  std::optional<Job> snapshot;
  {
    std::lock_guard lock(records_mutex_);
    auto it = std::find_if(records_.begin(), records_.end(), [&](const Job& j) { return j.id == id; });
    if (it == records_.end()) return BackendError::job_not_found(id);
    if (it->status != JobStatus::Queued) {
      return BackendError::other("job is already past the queue; cancellation takes effect between stages");
    }
    it->status = JobStatus::Cancelled;
    it->message = "cancelled";
    it->ended_at_unix_ms = now_unix_ms();
    snapshot = *it;
  }
  (void)write_job_record(config_.jobs_dir, *snapshot);
  release_job_lock(id);
  emit(ProgressEvent::from_job(*snapshot));
  return {};
}

void JobManager::forget(const std::string& id) {
  std::lock_guard lock(records_mutex_);
  std::erase_if(records_, [&id](const Job& j) { return j.id == id && is_finished(j.status); });
}

RuntimeStatus JobManager::runtime_status() const {
  RuntimeStatus st;
  st.comfy_cli_installed = regular_file_exists(cli().cli_path);
  st.workspace_provisioned = config_.workspace_provisioned();
  st.comfy_cli_version = kPinnedComfyCliVersion;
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

Status JobManager::preflight_remote(Lane& lane, Engine engine, const fs::path& video) {
  // GVHMR's nodes write their files without listing them among the prompt's
  // outputs: a remote job would run to its end with nothing to fetch.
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

std::optional<Job> JobManager::change_job(const std::string& id, const std::function<void(Job&)>& change) {
  std::optional<Job> snapshot;
  bool status_changed = false;
  {
    std::lock_guard lock(records_mutex_);
    for (Job& job : records_) {
      if (job.id != id) continue;
      const JobStatus before = job.status;
      change(job);
      status_changed = job.status != before;
      if (status_changed && is_finished(job.status)) job.ended_at_unix_ms = now_unix_ms();
      snapshot = job;
      break;
    }
  }
  // The job's record on disk follows each change of its status; once it
  // has ended, the job lets go of its lock before anyone hears of the end.
  if (status_changed) {
    (void)write_job_record(config_.jobs_dir, *snapshot);
    if (is_finished(snapshot->status)) release_job_lock(id);
  }
  return snapshot;
}

void JobManager::update(const std::string& id, const std::function<void(Job&)>& change) {
  std::optional<Job> snapshot = change_job(id, change);
  if (snapshot) emit(ProgressEvent::from_job(*snapshot));
}

void JobManager::fail(const std::string& id, const std::string& message) {
  update(id, [&message](Job& job) {
    job.status = JobStatus::Failed;
    job.message = message;
  });
}

Result<FileLock> JobManager::wait_for_runtime(const std::string& id) {
  auto runtime = FileLock::try_acquire(runtime_lock_path(config_.data_dir));
  if (!runtime) return std::move(runtime).error();
  if (runtime->held()) return runtime;
  // A job waiting its turn stays queued, so it can still be cancelled.
  update(id, [](Job& job) { job.message = kWaitingForRuntime; });
  while (!runtime->held()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::optional<Job> now = status(id);
    if (!now || now->status == JobStatus::Cancelled) return FileLock();
    runtime = FileLock::try_acquire(runtime_lock_path(config_.data_dir));
    if (!runtime) return std::move(runtime).error();
  }
  return runtime;
}

Status JobManager::process(const std::string& id, Lane& lane) {
  std::optional<Job> snapshot = status(id);
  if (!snapshot) return BackendError::job_not_found(id);
  if (snapshot->status == JobStatus::Cancelled) return {};
  const fs::path video = snapshot->video_path;
  const Engine engine = snapshot->engine;
  const std::optional<ComfyServerAddress>& remote = lane.server;
  const ComfyCli& cli = *lane.cli;

  MOVELTA_TRY(create_dirs(config_.data_dir));
  MOVELTA_TRY(create_dirs(config_.jobs_dir));

  // One job at a time on the local runtime, whichever process runs it: jobs
  // share its server and output folder. A job on a server elsewhere takes no
  // such lock, so that jobs on several servers run at once: its files come
  // by its own prompt id, and what it shares on this machine is safe to
  // share (ids are folders made with mkdir; records and the mask cache are
  // written whole under a name no other writer uses, then renamed into place).
  FileLock runtime_lock;
  if (!remote) {
    auto turn = wait_for_runtime(id);
    if (!turn) return std::move(turn).error();
    if (!turn->held()) return {};  // cancelled while it waited
    runtime_lock = std::move(*turn);
  }

  // The test and the change in one hold of the lock: a job is never both
  // cancelled and started.
  bool cancelled = false;
  const std::string starting = remote ? "connecting to the ComfyUI server at " + remote->url
                                      : std::string("starting headless ComfyUI");
  std::optional<Job> started = change_job(id, [&](Job& job) {
    if (job.status == JobStatus::Cancelled) {
      cancelled = true;
      return;
    }
    job.status = JobStatus::Processing;
    job.server = remote ? std::optional(remote->url) : std::nullopt;
    job.stage = Stage::Preparing;
    job.progress = 0.05f;
    job.message = starting;
  });
  if (!started || cancelled) return {};
  emit(ProgressEvent::from_job(*started));

  const int fps = video_frame_rate(video).value_or(kDefaultFrameRate);
  if (remote) {
    // A server elsewhere is the user's: nothing is launched, and it is
    // checked before the upload instead, its body models included (they
    // are out of sight here and its loader names them).
    MOVELTA_TRY(preflight_remote(lane, engine, video));
  } else {
    if (engine == Engine::Gvhmr) {
      if (auto missing = missing_body_models(config_.comfy_workspace); !missing.empty()) {
        return BackendError::other(body_models_needed_message(missing));
      }
    }
    MOVELTA_TRY(check_upload_size(video, kMaxUploadMiB * kMiB, "a job can take"));

    MOVELTA_TRY(cli.launch_background());
    // A workflow with a node the server does not know is rejected with a
    // terse message; say what is missing and how to get it before trying.
    auto missing_nodes = missing_node_classes(cli, engine);
    if (!missing_nodes) return std::move(missing_nodes).error();
    if (!missing_nodes->empty()) {
      std::string names;
      for (const auto& n : *missing_nodes) names += (names.empty() ? "" : ", ") + n;
      return BackendError::other("the runtime lacks nodes: " + names + " (run the runtime install again)");
    }
  }

  auto uploaded = cli.upload({video});
  if (!uploaded) return std::move(uploaded).error();
  if (uploaded->empty()) return BackendError::bad_envelope("upload returned no entries");
  const std::string video_name = uploaded->front().cloud_name;

  const fs::path job_dir = config_.jobs_dir / id;
  MOVELTA_TRY(create_dirs(job_dir));

  std::string mask_name;
  if (engine == Engine::Gvhmr) {
    update(id, enter(Stage::DetectingPerson, 0.2f, "segmenting person (SAM3)"));
    auto mask = ensure_mask(lane, job_dir, id, video_name, video, fps);
    if (!mask) return std::move(mask).error();
    auto mask_uploaded = cli.upload({*mask});
    if (!mask_uploaded) return std::move(mask_uploaded).error();
    if (mask_uploaded->empty()) return BackendError::bad_envelope("mask upload returned no entries");
    mask_name = mask_uploaded->front().cloud_name;
  }

  update(id, enter(Stage::EstimatingMotion, 0.4f,
                   remote ? "recovering motion on " + remote->url : "recovering motion on your machine"));

  const AnyPipeline pipeline = AnyPipeline::for_engine(engine, video_name, mask_name, fps);
  auto start = run_workflow(id, lane, pipeline, job_dir / "workflow.json", "pipeline");
  if (!start) {
    BackendError& error = start.error();
    if (engine == Engine::Gvhmr && error.kind() == BackendError::Kind::ComfyCliFailed &&
        error.stderr_text().find("npz_path is required") != std::string::npos) {
      if (auto cause = gvhmr_failure_from_log(cli)) {
        // The envelope's own two lines, then the real cause instead of the
        // traceback of the node that merely noticed.
        const std::string& text = error.stderr_text();
        size_t second = text.find('\n');
        size_t end = second == std::string::npos ? std::string::npos : text.find('\n', second + 1);
        return BackendError::comfy_cli_failed(error.command(), text.substr(0, end) + "\n" + *cause);
      }
    }
    return std::move(start).error();
  }

  update(id, enter(Stage::Finalizing, 0.95f, "collecting results"));

  auto artifacts = collect_outputs(lane, *start, pipeline.output_rules(), job_dir);
  if (!artifacts) return std::move(artifacts).error();
  const bool has_mesh = std::any_of(artifacts->begin(), artifacts->end(),
                                    [](const Artifact& a) { return a.kind == ArtifactKind::Glb; });
  if (!has_mesh) {
    // A remote server's files are known only from what its nodes report.
    return BackendError::other("pipeline completed but no mesh artifact was produced" +
                               (remote ? " (the server at " + remote->url +
                                             " lists none among the prompt's outputs)"
                                       : std::string()));
  }

  update(id, [&artifacts](Job& job) {
    job.status = JobStatus::Completed;
    job.stage = Stage::Finalizing;
    job.progress = 1.0f;
    job.artifacts = *artifacts;
  });
  return {};
}

Result<RunResult> JobManager::run_with_stages(const std::string& id, const Lane& lane, const AnyPipeline& pipeline,
                                              const fs::path& workflow) {
  return lane.cli->run_wait(workflow, run_idle_timeout(config_.device), [&](Json event) {
    std::optional<std::string> node = node_id_from_event(event);
    if (!node) return;
    std::optional<Stage> stage = pipeline.stage_for_node(*node);
    if (!stage) return;
    std::optional<float> fraction = progress_fraction_from_event(event);
    update(id, [&](Job& job) {
      // A new stage brings its own label; within a stage the message stays.
      if (job.stage != stage) {
        job.stage = stage;
        job.message = std::string(stage_label(*stage));
      }
      job.progress = stage_progress(*stage, fraction);
    });
  });
}

Result<JobManager::WorkflowRun> JobManager::run_workflow(const std::string& id, const Lane& lane,
                                                         const AnyPipeline& pipeline, const fs::path& workflow_path,
                                                         const char* what) {
  auto workflow = pipeline.instantiate();
  if (!workflow) return std::move(workflow).error();
  MOVELTA_TRY(write_workflow(workflow_path, *workflow));

  const fs::file_time_type start = fs::file_time_type::clock::now();
  auto run = run_with_stages(id, lane, pipeline, workflow_path);
  if (!run) return std::move(run).error();
  if (run->status != "completed") return BackendError::other(status_text(what, run->status));
  return WorkflowRun{start, std::move(*run)};
}

Result<fs::path> JobManager::ensure_mask(const Lane& lane, const fs::path& job_dir, const std::string& id,
                                         const std::string& video_name, const fs::path& local_video, int fps) {
  const fs::path cache_dir = config_.data_dir / "mask_cache";
  MOVELTA_TRY(create_dirs(cache_dir));
  auto cache_name = mask_cache_name(video_name, local_video);
  if (!cache_name) return std::move(cache_name).error();
  const fs::path cached = cache_dir / *cache_name;
  if (regular_file_exists(cached)) return cached;

  const AnyPipeline pipeline{MaskPipeline{video_name, fps}};
  auto start = run_workflow(id, lane, pipeline, job_dir / "mask_workflow.json", "mask pipeline");
  if (!start) return std::move(start).error();

  // Collected into the job's own folder first: the cache only ever gets a
  // whole mask, under its final name. Two jobs that make the same mask at
  // once (on two servers) each write it under a temporary name of their own
  // and rename it into place: the last rename wins, with the same bytes.
  auto collected = collect_outputs(lane, *start, pipeline.output_rules(), job_dir);
  if (!collected) return std::move(collected).error();
  auto mask = std::find_if(collected->begin(), collected->end(),
                           [](const Artifact& a) { return a.kind == ArtifactKind::MaskVideo; });
  if (mask == collected->end()) return BackendError::other("no person mask was produced");

  auto bytes = read_file_bytes(mask->path);
  if (!bytes) return std::move(bytes).error();
  MOVELTA_TRY(write_file_atomic(cached, *bytes));
  remove_quietly(mask->path);
  return cached;
}

}  // namespace movelta
