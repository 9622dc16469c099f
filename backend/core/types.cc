/*
 * Turns job and runtime records into ordered JSON, with the name, text and number conversions this
 * needs. A job's paths are checked as UTF-8 before its object is built, so a bad one gives an
 * error and no partial form. Events and the runtime summary hold no paths and need no such check.
 * Keys come out in the order they are assigned, and a job and its event share the helpers that
 * write the time keys and then the failure keys. An unset optional becomes null; its key stays.
 */
#include "backend/core/types.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace movelta {

bool is_finished(JobStatus s) {
  // Defined by exclusion: a status added to the enum counts as finished unless it is named here.
  return s != JobStatus::Queued && s != JobStatus::Processing;
}

std::string_view to_string(JobStatus s) {
  switch (s) {
    case JobStatus::Queued: return "queued";
    case JobStatus::Processing: return "processing";
    case JobStatus::Completed: return "completed";
    case JobStatus::Failed: return "failed";
    case JobStatus::Cancelled: return "cancelled";
    case JobStatus::Interrupted: return "interrupted";
  }
  // Reached only by a value outside the enum, such as a cast integer.
  return "queued";
}

std::optional<JobStatus> job_status_from_name(std::string_view name) {
  // A status missing from this list would still be written by to_string but not read back.
  for (JobStatus s : {JobStatus::Queued, JobStatus::Processing, JobStatus::Completed, JobStatus::Failed,
                      JobStatus::Cancelled, JobStatus::Interrupted}) {
    if (to_string(s) == name) return s;
  }
  return std::nullopt;
}

std::string_view to_string(Stage s) {
  switch (s) {
    case Stage::Preparing: return "preparing";
    case Stage::DetectingPerson: return "detecting_person";
    case Stage::EstimatingMotion: return "estimating_motion";
    case Stage::BuildingMesh: return "building_mesh";
    case Stage::Finalizing: return "finalizing";
  }
  return "preparing";
}

std::string_view to_string(ArtifactKind k) {
  switch (k) {
    case ArtifactKind::Glb: return "glb";
    case ArtifactKind::SmplParamsNpz: return "smpl_params_npz";
    case ArtifactKind::MaskVideo: return "mask_video";
  }
  return "glb";
}

// Any engine but Gvhmr gets the second name, so a third engine needs a case here and in
// engine_from_name.
std::string_view to_string(Engine e) { return e == Engine::Gvhmr ? "gvhmr" : "sam3dbody"; }

std::optional<Engine> engine_from_name(std::string_view name) {
  if (name == "gvhmr") return Engine::Gvhmr;
  if (name == "sam3dbody") return Engine::Sam3dBody;
  return std::nullopt;
}

ProgressEvent ProgressEvent::from_job(const Job& job) {
  // Filled by position, so the order must match ProgressEvent's fields. Swapping headline and
  // hint, both optional text, would still compile.
  return {job.id,           job.status,       job.stage,     job.progress, job.message,
          job.elapsed_seconds, job.seconds_left, job.estimated, job.headline, job.hint};
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    int len;
    std::uint32_t cp;
    // The lead byte's high bits give the length, its low bits the start of the code point. For C3
    // A9: 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is é.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A character cut off by the end of the text is invalid; checked before its continuation bytes
    // are read.
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Take the longest prefix of up to 4 bytes that is one valid character.
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Only a guess at the length: is_valid_utf8 decides. A stray continuation byte (0x80 to 0xBF)
    // keeps length 1 and fails there.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (c < 0x80) {
      out += s[i++];
    } else if (i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // One U+FFFD stands for the lead byte and at most len - 1 continuation bytes after it. E2 82
      // 41 gives U+FFFD and then "A": 82 is skipped, 41 is no continuation byte and is read
      // afresh.
      out += "\xEF\xBF\xBD";
      // Skip the lead byte and the continuation bytes that belonged to it.
      ++i;
      while (i < s.size() && len-- > 1 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

Result<std::string> path_to_utf8(const fs::path& p) {
  std::string s = p.native();
  // An error rather than utf8_lossy, since a path with replaced bytes would name another file.
  if (!is_valid_utf8(s)) return BackendError::json("path contains invalid UTF-8 characters");
  return s;
}

WireJson float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest text that reads back as this float, read as a double: the
  // JSON writer then prints exactly those digits (0.05f stays 0.05).
  char buf[64];
  // The shortest form of a float fits well within the buffer, with room for the terminator strtod
  // needs. Converted directly, 0.1f would print as 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

std::uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count cast to unsigned would become a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

static WireJson opt_stage(const std::optional<Stage>& s) {
  return s ? WireJson(std::string(to_string(*s))) : WireJson(nullptr);
}

static WireJson opt_text(const std::optional<std::string>& s) { return s ? WireJson(*s) : WireJson(nullptr); }

void put_failure_keys(WireJson& j, const std::optional<std::string>& headline, const std::optional<std::string>& hint) {
  // Assigning to an existing key keeps its old place, so both are erased first: headline, hint, x
  // becomes x, headline, hint.
  j.erase("headline");
  j.erase("hint");
  j["headline"] = opt_text(headline);
  j["hint"] = opt_text(hint);
}

template <typename T>
static WireJson opt_number(const std::optional<T>& n) {
  return n ? WireJson(*n) : WireJson(nullptr);
}

// The keys of time, just before the failure's two that end both wire forms.
static void put_times(WireJson& j, const std::optional<double>& elapsed, const std::optional<std::int64_t>& left,
                      bool estimated) {
  j["elapsed_seconds"] = opt_number(elapsed);
  j["seconds_left"] = opt_number(left);
  j["estimated"] = estimated;
}

Result<WireJson> to_json(const Artifact& a) {
  auto path = path_to_utf8(a.path);
  if (!path) return std::move(path).error();
  WireJson j = WireJson::object();
  j["kind"] = std::string(to_string(a.kind));
  j["path"] = std::move(path).value();
  return j;
}

Result<WireJson> to_json(const Job& job) {
  auto video = path_to_utf8(job.video_path);
  if (!video) return std::move(video).error();
  WireJson artifacts = WireJson::array();
  for (const auto& a : job.artifacts) {
    auto aj = to_json(a);
    // One artifact whose path is not UTF-8 fails the whole job, and through the overload below the
    // whole list.
    if (!aj) return std::move(aj).error();
    artifacts.push_back(std::move(aj).value());
  }
  WireJson j = WireJson::object();
  j["id"] = job.id;
  j["video_path"] = std::move(video).value();
  j["engine"] = std::string(to_string(job.engine));
  j["status"] = std::string(to_string(job.status));
  j["stage"] = opt_stage(job.stage);
  j["progress"] = float_json(job.progress);
  j["message"] = job.message;
  j["artifacts"] = std::move(artifacts);
  j["created_at_unix_ms"] = job.created_at_unix_ms;
  put_times(j, job.elapsed_seconds, job.seconds_left, job.estimated);
  // Stays after every other key. Code that adds keys to the finished form calls put_failure_keys
  // again to move these two back to the end.
  put_failure_keys(j, job.headline, job.hint);
  return j;
}

Result<WireJson> to_json(const std::vector<Job>& jobs) {
  WireJson arr = WireJson::array();
  for (const auto& job : jobs) {
    auto j = to_json(job);
    if (!j) return std::move(j).error();
    arr.push_back(std::move(j).value());
  }
  return arr;
}

Result<WireJson> to_json(const std::optional<Job>& job) {
  // No job is a success holding JSON null, not an error.
  if (!job) return WireJson(nullptr);
  return to_json(*job);
}

WireJson to_json(const ProgressEvent& ev) {
  WireJson j = WireJson::object();
  // The event names the job by "job_id", where the job's own form has "id".
  j["job_id"] = ev.job_id;
  j["status"] = std::string(to_string(ev.status));
  j["stage"] = opt_stage(ev.stage);
  j["progress"] = float_json(ev.progress);
  j["message"] = ev.message;
  put_times(j, ev.elapsed_seconds, ev.seconds_left, ev.estimated);
  put_failure_keys(j, ev.headline, ev.hint);
  return j;
}

WireJson to_json(const RuntimeStatus& st) {
  WireJson j = WireJson::object();
  j["comfy_cli_installed"] = st.comfy_cli_installed;
  j["workspace_provisioned"] = st.workspace_provisioned;
  j["server_running"] = st.server_running;
  j["server_url"] = st.server_url ? WireJson(*st.server_url) : WireJson(nullptr);
  j["comfy_cli_version"] = st.comfy_cli_version ? WireJson(*st.comfy_cli_version) : WireJson(nullptr);
  j["device"] = st.device ? WireJson(*st.device) : WireJson(nullptr);
  j["remote"] = st.remote ? WireJson(*st.remote) : WireJson(nullptr);
  return j;
}

}  // namespace movelta
