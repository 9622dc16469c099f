/*
 * Keeps jobs findable on disk: each job is a folder, and the JSON record in it is what lists and
 * single lookups are read from. load_library gathers the folder names, then reads, rebuilds or
 * marks each job, while job_record and its writers go the other way. Helpers that pick values out
 * of JSON throw Unreadable, which read_job_record turns into an error result. Nothing is held in
 * memory between calls: processes share the folders and tell a live job by its lock. Reading,
 * deleting, cancelling and saving a picture check the id with is_job_id before they touch the
 * disk.
 */
#include "backend/jobs/library.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "backend/core/config.h"
#include "backend/core/files.h"
#include "backend/jobs/endings.h"
#include "backend/jobs/failure_headline.h"

namespace movelta {

namespace {

using Json = nlohmann::json;

// Compares the text with to_string of each listed value, so the reader and the writer share one
// spelling. A value left out of the array is read as unknown, so a new stage or artifact kind has
// to be added to the arrays below as well.
template <class E, size_t N>
std::optional<E> enum_from(const std::string& text, const E (&values)[N]) {
  for (E v : values) {
    if (to_string(v) == text) return v;
  }
  return std::nullopt;
}

constexpr Stage kStages[] = {Stage::Preparing, Stage::DetectingPerson, Stage::EstimatingMotion, Stage::BuildingMesh,
                             Stage::Finalizing};
constexpr ArtifactKind kKinds[] = {ArtifactKind::Glb, ArtifactKind::SmplParamsNpz, ArtifactKind::MaskVideo};

// Thrown by the helpers below and caught in read_job_record, so it must not be thrown outside that
// function's try block. The text goes to the user as the reason.
struct Unreadable {
  std::string why;
};

// Looks the key up with find because operator[] on a const object needs the key to exist. The
// reference points into the given object, which has to outlive it.
const Json& member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) throw Unreadable{std::string("it has no \"") + key + "\""};
  return *it;
}

std::string text_of(const Json& o, const char* key) {
  const Json& v = member(o, key);
  if (!v.is_string()) throw Unreadable{std::string("its \"") + key + "\" is not text"};
  return v.get<std::string>();
}

// Accepts whole numbers from zero up, whether the parser stored them as signed or unsigned: 1500
// passes, while -5, 1.5 and "1500" are refused.
std::uint64_t time_of(const Json& v) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    throw Unreadable{"a time in it is not a number of milliseconds"};
  }
  return v.get<std::uint64_t>();
}

// When a folder was last written to: the newest of its files.
std::optional<std::uint64_t> last_written_ms(const fs::path& dir) {
  std::optional<fs::file_time_type> newest;
  std::error_code ec;
  // An error in the walk ends it and keeps the newest time found so far. Each file has its own
  // error code, so one that vanishes meanwhile is passed over without ending the walk.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    auto t = fs::last_write_time(it->path(), e);
    if (!e && (!newest || t > *newest)) newest = t;
  }
  if (!newest) return std::nullopt;
  // The file clock may count from another epoch than Unix time, so the time is converted to the
  // system clock before it is cut to milliseconds.
  auto since_epoch = std::chrono::file_clock::to_sys(*newest).time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// A record for a folder made before records were kept, from what it holds.
LibraryEntry rebuild(const fs::path& dir, const std::string& id) {
  LibraryEntry entry;
  Job& job = entry.job;
  job.id = id;
  // Skips the four characters of "job_": "job_1700000000000" gives 1700000000000. The caller has
  // to pass an id that is_job_id accepts.
  job.created_at_unix_ms = std::strtoull(id.c_str() + 4, nullptr, 10);
  job.engine = Engine::Gvhmr;
  if (auto text = read_file_bytes(dir / "workflow.json")) {
    // With exceptions off, text that is not JSON gives a discarded value, which is not an object;
    // the engine then stays at the default set above.
    Json wf = Json::parse(*text, nullptr, false);
    if (wf.is_object()) {
      for (const auto& [node_id, node] : wf.items()) {
        if (!node.is_object()) continue;
        std::string cls = node.value("class_type", "");
        if (cls == "BuildPoseFile" || cls.starts_with("SAM3DBody_")) job.engine = Engine::Sam3dBody;
        // The video's name as the server stored it: the best that is left of it.
        if (node_id == "1" && cls == "LoadVideo" && node.contains("inputs") && node["inputs"].is_object()) {
          const Json& file = node["inputs"].value("file", Json());
          if (file.is_string()) job.video_path = file.get<std::string>();
        }
      }
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A mesh goes to the front and parameters to the back, so the mesh comes first in whatever
    // order the directory lists them.
    if (name.starts_with("mesh.")) job.artifacts.insert(job.artifacts.begin(), {ArtifactKind::Glb, it->path()});
    if (name.starts_with("smpl_params.")) job.artifacts.push_back({ArtifactKind::SmplParamsNpz, it->path()});
  }
  const bool has_mesh = std::any_of(job.artifacts.begin(), job.artifacts.end(),
                                    [](const Artifact& a) { return a.kind == ArtifactKind::Glb; });
  // The mesh alone decides the outcome: a folder that holds only parameters is recorded as failed,
  // with those parameters still listed.
  if (has_mesh) {
    job.status = JobStatus::Completed;
    job.stage = Stage::Finalizing;
    job.progress = 1.0f;
  } else {
    job.status = JobStatus::Failed;
    job.message = "no result was kept from this job";
    headline_failure(job);
  }
  // The end time is a guess from the files' own times, so this has to run before the new record is
  // written into the folder, or that record would be the newest file.
  job.ended_at_unix_ms = last_written_ms(dir);
  return entry;
}

}  // namespace

// Digits alone after the prefix leave no room for a slash or "..", so an accepted id stays one
// plain name under jobs_dir. A bare "job_" is refused by the length test.
bool is_job_id(const std::string& id) {
  if (id.size() <= 4 || !id.starts_with("job_")) return false;
  return std::all_of(id.begin() + 4, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

WireJson job_record(const Job& job) {
  WireJson record;
  // The exact form is tried first. When it cannot be made, a copy gets its video and artifact
  // paths rewritten as valid UTF-8 and is converted instead; the caller's job keeps its real
  // paths.
  if (auto exact = to_json(job)) {
    record = std::move(*exact);
  } else {
    Job lossy = job;
    lossy.video_path = utf8_lossy(job.video_path.native());
    for (auto& a : lossy.artifacts) a.path = utf8_lossy(a.path.native());
    record = std::move(*to_json(lossy));
  }
  // An unset value is stored as null, so both keys are present in every record written from here.
  record["ended_at_unix_ms"] = job.ended_at_unix_ms ? WireJson(*job.ended_at_unix_ms) : WireJson(nullptr);
  record["server"] = job.server ? WireJson(utf8_lossy(*job.server)) : WireJson(nullptr);
  put_failure_keys(record, job.headline, job.hint);
  return record;
}

Status write_job_record(const fs::path& jobs_dir, const Job& job) { return write_job_record_in(jobs_dir / job.id, job); }

Status write_job_record_in(const fs::path& folder, const Job& job) {
  // By default dump throws on a string that is not UTF-8. The replace handler writes U+FFFD
  // instead, so a stray byte in a message does not stop the record from being saved.
  std::string text = job_record(job).dump(2, ' ', false, WireJson::error_handler_t::replace);
  return write_file_atomic(folder / kJobRecordName, text + "\n");
}

// Keys fetched through member or text_of are required, and a missing one makes the whole record
// unreadable. Keys looked up with find came later and may be absent. The thumbnail and the
// readable flag are left at their defaults for load_library to set.
Result<LibraryEntry> read_job_record(const std::string& text) {
  Json record = Json::parse(text, nullptr, false);
  if (!record.is_object()) return BackendError::other("it is not a JSON object");
  try {
    LibraryEntry entry;
    Job& job = entry.job;
    job.id = text_of(record, "id");
    job.video_path = text_of(record, "video_path");
    auto engine = engine_from_name(text_of(record, "engine"));
    if (!engine) throw Unreadable{"its engine is unknown"};
    job.engine = *engine;
    auto status = job_status_from_name(text_of(record, "status"));
    if (!status) throw Unreadable{"its status is unknown"};
    job.status = *status;
    const Json& stage = member(record, "stage");
    if (!stage.is_null()) {
      // The assignment inside the condition stores the stage and tests it at once. A null stage
      // skips this and leaves the job without one.
      if (!stage.is_string() || !(job.stage = enum_from(stage.get<std::string>(), kStages))) {
        throw Unreadable{"its stage is unknown"};
      }
    }
    const Json& progress = member(record, "progress");
    // A progress that is not a number, such as null, counts as 0, but a missing key is still an
    // error.
    job.progress = progress.is_number() ? progress.get<float>() : 0.0f;
    job.message = text_of(record, "message");
    // Needs the stage, which is why the stage is read further up: the new message is built from
    // it. The status also has to change before the headline is settled at the end, since that
    // depends on whether the job failed.
    if (job.status == JobStatus::Failed && job.message.starts_with(kOldInterruptedPrefix)) {
      job.status = JobStatus::Interrupted;
      job.message = interrupted_message(job.stage, Interruption::ProgramGone);
    }
    // What it made is not known: the window says "Finished", not the last step's words.
    if (job.status == JobStatus::Completed && job.message == kCollectingResults) job.message.clear();
    const Json& artifacts = member(record, "artifacts");
    if (!artifacts.is_array()) throw Unreadable{"its artifacts are not a list"};
    for (const auto& a : artifacts) {
      if (!a.is_object()) throw Unreadable{"an artifact in it is not an object"};
      auto kind = enum_from(text_of(a, "kind"), kKinds);
      if (!kind) throw Unreadable{"an artifact in it is of an unknown kind"};
      job.artifacts.push_back({*kind, text_of(a, "path")});
    }
    job.created_at_unix_ms = time_of(member(record, "created_at_unix_ms"));
    // Absent and null both mean no known end. Unlike the optional keys below, a value of the wrong
    // type here makes the record unreadable.
    if (auto ended = record.find("ended_at_unix_ms"); ended != record.end() && !ended->is_null()) {
      job.ended_at_unix_ms = time_of(*ended);
    }
    // Records from before jobs ran on servers elsewhere have none.
    if (auto server = record.find("server"); server != record.end() && server->is_string()) {
      job.server = server->get<std::string>();
    }
    // Nor those from before jobs were timed.
    if (auto elapsed = record.find("elapsed_seconds"); elapsed != record.end() && elapsed->is_number()) {
      if (const double s = elapsed->get<double>(); s >= 0) job.elapsed_seconds = s;
    }
    if (auto left = record.find("seconds_left"); left != record.end() && left->is_number()) {
      // The upper bound keeps the value well inside what llround can return. 12.6 is kept as 13,
      // while -1 or 1e20 leaves the field unset.
      if (const double s = left->get<double>(); s >= 0 && s < 1e15) job.seconds_left = std::llround(s);
    }
    if (auto estimated = record.find("estimated"); estimated != record.end() && estimated->is_boolean()) {
      job.estimated = estimated->get<bool>();
    }
    if (auto headline = record.find("headline"); headline != record.end() && headline->is_string()) {
      job.headline = headline->get<std::string>();
    }
    if (auto hint = record.find("hint"); hint != record.end() && hint->is_string()) job.hint = hint->get<std::string>();
    // A failure kept before failures had headlines gets the one its message
    // says; a job that did not fail has none, whatever its record holds.
    if (job.status != JobStatus::Failed || !job.headline) headline_failure(job);
    return entry;
  } catch (const Unreadable& u) {
    return BackendError::other(u.why);
  } catch (const Json::exception& e) {
    return BackendError::other(e.what());
  }
}

// A folder whose only entry, if any, is a job's lock file.
static bool holds_nothing_but_a_lock(const fs::path& dir) {
  // True for an empty folder too. A folder that cannot be listed gives false, so an error is not
  // taken for emptiness.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != ".lock") return false;
  }
  return !ec;
}

// The time in a job folder's name, "job_<milliseconds>".
static std::uint64_t time_in_id(const std::string& id) { return std::strtoull(id.c_str() + 4, nullptr, 10); }

std::vector<LibraryEntry> load_library(const fs::path& jobs_dir, std::optional<std::size_t> newest) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(jobs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string id = it->path().filename().string();
    // A link named like a job is none (as for reading and deleting one):
    // following it, an interrupted record would be written outside jobs/.
    std::error_code e;
    if (is_job_id(id) && fs::is_directory(it->symlink_status(e))) ids.push_back(std::move(id));
  }
  // The cut is made on names alone, before any record is opened: with 500 folders and a limit of
  // 20, only 20 are read. The order inside the cut does not matter, as the entries are sorted
  // again at the end.
  if (newest && ids.size() > *newest) {
    auto later = [](const std::string& a, const std::string& b) {
      const auto ta = time_in_id(a), tb = time_in_id(b);
      // Names with the same number, such as "job_7" and "job_07", are compared as text, so the cut
      // does not depend on directory order.
      return ta != tb ? ta > tb : a > b;
    };
    std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(*newest), ids.end(), later);
    ids.resize(*newest);
  }
  std::vector<LibraryEntry> entries;
  entries.reserve(ids.size());
  for (const std::string& id : ids) {
    const fs::path dir = jobs_dir / id;
    LibraryEntry entry;
    auto text = read_file_bytes(dir / kJobRecordName);
    // Only a missing record leads to a rebuild. Any other read error goes to the unreadable
    // branch, so a record that exists but could not be opened is not overwritten.
    if (!text && text.error().os_error() == ENOENT) {
      // A job of another process being created this instant has its folder
      // and lock before its record: it is listed once it has one.
      if (job_is_live(jobs_dir, id) || holds_nothing_but_a_lock(dir)) continue;
      entry = rebuild(dir, id);
      (void)write_job_record(jobs_dir, entry.job);
    } else if (auto read = text ? read_job_record(*text) : Result<LibraryEntry>(std::move(text).error())) {
      entry = std::move(*read);
      entry.job.id = id;  // the folder is the job, whatever the record says
      const bool unfinished = entry.job.status == JobStatus::Queued || entry.job.status == JobStatus::Processing;
      // The lock decides, not the record: a process that was killed had no chance to write its
      // end. A live job is listed just as its record stands.
      if (unfinished && !job_is_live(jobs_dir, id)) {
        entry.job.status = JobStatus::Interrupted;
        entry.job.message = interrupted_message(entry.job.stage, Interruption::ProgramGone);
        // How long it ran before the quit is not known: its record was
        // written at its last change of stage.
        entry.job.elapsed_seconds.reset();
        entry.job.seconds_left.reset();
        entry.job.estimated = false;
        (void)write_job_record(jobs_dir, entry.job);
      }
    } else {
      // The file on disk is left as it is. The creation time comes from the folder's name, so the
      // entry still sorts among the others.
      entry.readable = false;
      entry.job.id = id;
      entry.job.status = JobStatus::Failed;
      entry.job.created_at_unix_ms = time_in_id(id);
      entry.job.message = "this job's record cannot be read: " + read.error().to_string();
      headline_failure(entry.job);
    }
    if (regular_file_exists(dir / kThumbnailName)) entry.thumbnail = dir / kThumbnailName;
    entries.push_back(std::move(entry));
  }
  // Sorts by the time in the record, which can differ from the time in the folder's name used for
  // the cut above; ties go by id.
  std::sort(entries.begin(), entries.end(), [](const LibraryEntry& a, const LibraryEntry& b) {
    if (a.job.created_at_unix_ms != b.job.created_at_unix_ms) return a.job.created_at_unix_ms > b.job.created_at_unix_ms;
    return a.job.id > b.job.id;
  });
  return entries;
}

WireJson to_json(const LibraryEntry& entry) {
  WireJson j = job_record(entry.job);
  j["thumbnail"] = entry.thumbnail ? WireJson(utf8_lossy(entry.thumbnail->native())) : WireJson(nullptr);
  // An unreadable record's engine and status are stand-ins: say so.
  j["readable"] = entry.readable;
  // job_record has put these already; they are put again after the two keys added here, to stay
  // last.
  put_failure_keys(j, entry.job.headline, entry.job.hint);
  return j;
}

// Does not look at the lock, so a job whose process is gone can still come back as queued or
// processing until load_library has corrected its record.
Result<Job> read_library_job(const fs::path& jobs_dir, const std::string& id) {
  std::error_code ec;
  // The id is tested first, so no path is built from an unchecked one. symlink_status looks at the
  // link itself, so a link to a folder is refused.
  if (!is_job_id(id) || !fs::is_directory(fs::symlink_status(jobs_dir / id, ec))) {
    return BackendError::job_not_found(id);
  }
  auto text = read_file_bytes(jobs_dir / id / kJobRecordName);
  if (!text) {
    if (text.error().os_error() == ENOENT) return BackendError::job_not_found(id);
    return std::move(text).error();
  }
  auto entry = read_job_record(*text);
  if (!entry) return BackendError::other("the record of job `" + id + "` cannot be read: " + entry.error().to_string());
  entry->job.id = id;  // the folder is the job, whatever the record says
  return std::move(entry->job);
}

Status delete_library_job(const fs::path& jobs_dir, const std::string& id) {
  if (!is_job_id(id)) return BackendError::job_not_found(id);
  const fs::path dir = jobs_dir / id;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return BackendError::job_not_found(id);
  if (job_is_live(jobs_dir, id)) {
    return BackendError::other("job `" + id + "` is queued or running; cancel it or let it end first");
  }
  // Out of the library in one step, then off the disk: a removal cut short
  // leaves a hidden folder, never a job with half its files.
  const fs::path doomed = jobs_dir / (kDeletingJobPrefix + id);
  // Both names lie in jobs_dir, so this is a plain rename and not a copy. The new name fails
  // is_job_id, which hides the folder from load_library at once.
  fs::rename(dir, doomed, ec);
  if (ec) return BackendError::io(ec);
  fs::remove_all(doomed, ec);
  if (ec) {
    // Calling again for the same id gives JobNotFound, as the rename has been done;
    // remove_leftovers takes up what remains.
    return BackendError::other("job `" + id + "` is out of the library, but some of its files remain in " +
                               utf8_lossy(doomed.native()) + ": " + os_error_text(ec.value()));
  }
  return Status::success();
}

Status save_thumbnail(const fs::path& jobs_dir, const std::string& id, const std::string& png) {
  if (!is_job_id(id)) return BackendError::job_not_found(id);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(jobs_dir / id, ec))) return BackendError::job_not_found(id);
  static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
  // The array also holds a closing zero, so the length 8 is given to compare the signature's bytes
  // alone. The size test comes first and refuses shorter input.
  if (png.size() < 8 || png.compare(0, 8, kSignature, 8) != 0) return BackendError::other("a thumbnail is a PNG file");
  // Exactly 4194304 bytes is still accepted.
  if (png.size() > 4 * 1024 * 1024) return BackendError::other("a thumbnail is at most 4 MB");
  return write_file_atomic(jobs_dir / id / kThumbnailName, png);
}

// The lock lies inside the job's folder and moves with it on a rename. holds_nothing_but_a_lock
// spells the same file name, so the two have to change together.
fs::path job_lock_path(const fs::path& jobs_dir, const std::string& id) { return jobs_dir / id / ".lock"; }

fs::path runtime_lock_path(const fs::path& data_dir) { return data_dir / "runtime.lock"; }

// The answer holds for the moment of the call: a job may end right after it.
bool job_is_live(const fs::path& jobs_dir, const std::string& id) {
  return lock_is_held(job_lock_path(jobs_dir, id));
}

void remove_leftovers(const fs::path& jobs_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(jobs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!fs::is_directory(it->symlink_status(e))) continue;
    const std::string name = it->path().filename().string();
    // The prefix is cut off and the rest has to be a job id: ".deleting-job_17" leaves "job_17".
    // Other hidden folders are left alone.
    const bool deleting = name.starts_with(kDeletingJobPrefix) && is_job_id(name.substr(std::strlen(kDeletingJobPrefix)));
    const auto maker = name.starts_with(kNewJobPrefix) ? pid_in_name(name, "-") : std::nullopt;
    // A deletion cut short finishes; so does a folder its maker dropped. A
    // deletion under way in another process may race this one: both remove.
    if (deleting || (maker && process_gone(*maker))) {
      // An error here is dropped, and the folder is tried again at the next call.
      fs::remove_all(it->path(), e);
    } else if (is_job_id(name)) {
      remove_abandoned_temporaries(it->path());
    }
  }
}

// Success means that the request was stored, not that the job has stopped.
Status request_cancel(const fs::path& jobs_dir, const std::string& id) {
  std::error_code ec;
  if (!is_job_id(id) || !fs::is_directory(fs::symlink_status(jobs_dir / id, ec))) return BackendError::job_not_found(id);
  if (!job_is_live(jobs_dir, id)) return BackendError::other("job `" + id + "` has already ended");
  return write_file_atomic(jobs_dir / id / kCancelRequestName, "");
}

}  // namespace movelta
