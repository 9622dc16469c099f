// The job records and the runtime summary, and their JSON wire forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/result.h"

namespace movelta {

namespace fs = std::filesystem;
// Wire JSON keeps keys in the order they are written.
using WireJson = nlohmann::ordered_json;

// Interrupted: the job's program quit (or died) before the job ended; it
// will not go on.
enum class JobStatus { Queued, Processing, Completed, Failed, Cancelled, Interrupted };
enum class Stage { Preparing, DetectingPerson, EstimatingMotion, BuildingMesh, Finalizing };
enum class ArtifactKind { Glb, SmplParamsNpz, MaskVideo };
enum class Engine { Gvhmr, Sam3dBody };

// Completed, failed, cancelled or interrupted: a job that never changes again.
bool is_finished(JobStatus status);

std::string_view to_string(JobStatus s);
// The status a wire form names ("interrupted"); exact, as to_string writes it.
std::optional<JobStatus> job_status_from_name(std::string_view name);
std::string_view to_string(Stage s);
std::string_view to_string(ArtifactKind k);
std::string_view to_string(Engine e);
// Exact, case-sensitive: "gvhmr" and "sam3dbody" only.
std::optional<Engine> engine_from_name(std::string_view name);

struct Artifact {
  ArtifactKind kind;
  fs::path path;
  bool operator==(const Artifact&) const = default;
};

struct Job {
  std::string id;
  fs::path video_path;
  Engine engine = Engine::Gvhmr;
  JobStatus status = JobStatus::Queued;
  std::optional<Stage> stage;
  float progress = 0.0f;
  std::string message;
  std::vector<Artifact> artifacts;
  std::uint64_t created_at_unix_ms = 0;
  // When it ended (completed, failed, cancelled or interrupted); kept in its
  // record, not in its wire form.
  std::optional<std::uint64_t> ended_at_unix_ms;
  // The URL of the ComfyUI server elsewhere that took it; none when it ran
  // on the local runtime or never started. Kept in its record, not in its
  // wire form.
  std::optional<std::string> server;
  // Seconds since it started processing, to the tenth (to its end once it
  // has ended); none before it started.
  std::optional<double> elapsed_seconds;
  // The whole seconds it should take still, from the pace of the node
  // running and how long the nodes to come took in this machine's past
  // runs; none while that cannot be told, and once it has ended.
  std::optional<std::int64_t> seconds_left;
  // Whether the progress within the node running is a guess from how long
  // that node took in past runs (it tells nothing of its own, and no log
  // says how far it is).
  bool estimated = false;
  // When it started processing, on this process's steady clock: what
  // elapsed_seconds counts from. Neither stored nor sent.
  std::optional<std::chrono::steady_clock::time_point> started;
  // A failed job's cause in one line of plain words, and what to try where
  // the cause suggests something (the message keeps the whole text); none
  // for a job that did not fail. See failure_headline.h.
  std::optional<std::string> headline;
  std::optional<std::string> hint;
};

struct ProgressEvent {
  std::string job_id;
  JobStatus status = JobStatus::Queued;
  std::optional<Stage> stage;
  float progress = 0.0f;
  std::string message;
  std::optional<double> elapsed_seconds;
  std::optional<std::int64_t> seconds_left;
  bool estimated = false;
  std::optional<std::string> headline;
  std::optional<std::string> hint;

  static ProgressEvent from_job(const Job& job);
};

struct RuntimeStatus {
  bool comfy_cli_installed = false;
  bool workspace_provisioned = false;
  bool server_running = false;
  std::optional<std::string> server_url;
  std::optional<std::string> comfy_cli_version;
  // "cpu", "cuda", "rocm" or "mps": what the runtime was installed for; with
  // a remote server what that server computes on ("cuda 24 GB", "cpu"),
  // none while it does not answer.
  std::optional<std::string> device;
  // The URL of the ComfyUI server elsewhere that runs the jobs; none when
  // they run on the local one.
  std::optional<std::string> remote;
};

// Wire forms. Paths must be valid UTF-8. A job's form and its event's end
// with "headline" and "hint" (text or null).
Result<WireJson> to_json(const Artifact& a);
Result<WireJson> to_json(const Job& job);
Result<WireJson> to_json(const std::vector<Job>& jobs);
Result<WireJson> to_json(const std::optional<Job>& job);
WireJson to_json(const ProgressEvent& ev);
WireJson to_json(const RuntimeStatus& st);
// Puts a failure's "headline" and "hint" (text or null) last in a wire form,
// after whatever keys were added to it since.
void put_failure_keys(WireJson& j, const std::optional<std::string>& headline, const std::optional<std::string>& hint);

// A 32-bit float as the shortest decimal that reads back as the same float;
// null when it is not finite.
WireJson float_json(float value);
// A path as UTF-8 text, or the "path contains invalid UTF-8 characters" error.
Result<std::string> path_to_utf8(const fs::path& p);
bool is_valid_utf8(std::string_view s);
// Decodes bytes as UTF-8, replacing each invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view s);
// Milliseconds since the Unix epoch; 0 when the clock reads before it.
std::uint64_t now_unix_ms();

}  // namespace movelta
