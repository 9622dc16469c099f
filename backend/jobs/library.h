// The library of results: every job's record kept in its folder as
// "job.json", read back when the program starts, so that finished jobs stay
// found across restarts and a job cut short by a quit says so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/result.h"
#include "backend/core/types.h"

namespace movelta {

namespace fs = std::filesystem;

inline constexpr const char* kJobRecordName = "job.json";
inline constexpr const char* kThumbnailName = "thumb.png";

// One job of the library.
struct LibraryEntry {
  Job job;
  std::optional<fs::path> thumbnail;  // its picture, once the viewer has made one
  bool readable = true;               // false: its record could not be read (job.message says why)
};

// The record of a job as stored: the Job wire form, then "ended_at_unix_ms"
// and "server" (the URL of the server elsewhere that took it, or null), and
// last, as in every wire form of a job, "headline" and "hint". Paths that
// are not UTF-8 are stored with U+FFFD in place of the bad bytes.
WireJson job_record(const Job& job);
// Writes it into the job's folder, whole or not at all.
Status write_job_record(const fs::path& jobs_dir, const Job& job);
// The same into a folder of another name (a job's folder being made).
Status write_job_record_in(const fs::path& folder, const Job& job);
// A job's folder is made under this prefix, then renamed to its id
// (".new-job_<ms>-<pid>"); a deleted one is renamed out of the library
// first (".deleting-job_<ms>").
inline constexpr const char* kNewJobPrefix = ".new-";
inline constexpr const char* kDeletingJobPrefix = ".deleting-";

// What a program killed while it wrote in jobs/ left behind: a job's folder
// it was making, one it was deleting, files it was writing into a job's
// folder (records, results fetched from a server). Removed when the
// process that made them is gone; nothing of a live process is touched.
void remove_leftovers(const fs::path& jobs_dir);
// Reads a stored record back; the reason when it cannot be. A record kept
// before interrupted was a status (a failure saying "interrupted: ...") is
// read as interrupted; a failure kept before failures had headlines gets
// the one its message says.
Result<LibraryEntry> read_job_record(const std::string& text);

// Every job folder under jobs_dir, newest first. A record still "queued" or
// "processing" whose job is no longer live (its process is gone) is
// interrupted, at the stage it reached, and so stored; a folder from before records were kept has
// its record made from what it holds, once. A record that cannot be read is
// listed as such. With `newest`, only that many of the newest folders (by
// the time in their names) are read: what a first screen of the list needs.
std::vector<LibraryEntry> load_library(const fs::path& jobs_dir, std::optional<std::size_t> newest = std::nullopt);

// The wire form of a library entry: the Job form plus "ended_at_unix_ms"
// (number or null), "server" (a URL or null), "thumbnail" (a path or null)
// and "readable" (false: the record could not be read, and its engine and
// status are stand-ins; the message says why), then "headline" and "hint"
// last.
WireJson to_json(const LibraryEntry& entry);

// The stored record of one job, by its id: JobNotFound for an id that names
// no job folder (a link is not one) or one without a record, the reason when
// the record cannot be read. Reads that one record only and changes nothing.
Result<Job> read_library_job(const fs::path& jobs_dir, const std::string& id);

// Removes one job's folder. Refused for a job that is queued or running (by
// any process), for an id that is not a plain folder name of jobs_dir, and
// for an unknown id (JobNotFound).
Status delete_library_job(const fs::path& jobs_dir, const std::string& id);

// Stores a job's picture as its "thumb.png" (a PNG file, at most 4 MB).
Status save_thumbnail(const fs::path& jobs_dir, const std::string& id, const std::string& png);

// Whether `id` names a job folder: "job_" and digits, nothing that could
// reach another folder.
bool is_job_id(const std::string& id);

// The lock a job holds in its folder while it lives, so that any process
// can tell a live job from one whose process is gone; and the local
// runtime's lock, held by the job that is running on it.
fs::path job_lock_path(const fs::path& jobs_dir, const std::string& id);
fs::path runtime_lock_path(const fs::path& data_dir);
// Whether the job's process still has it (queued or running).
bool job_is_live(const fs::path& jobs_dir, const std::string& id);

// A request to cancel a job, from any process: a file in the job's folder,
// which the process that runs the job watches and acts on.
inline constexpr const char* kCancelRequestName = "cancel-request";
// Makes the request for a live job; JobNotFound for an id that names no job
// folder, an error for a job that has ended.
Status request_cancel(const fs::path& jobs_dir, const std::string& id);

}  // namespace movelta
