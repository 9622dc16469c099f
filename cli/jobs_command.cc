// `movelta-cli jobs list|show|rm|cancel`: the library of results, and the
// jobs still going on, from a terminal.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "backend/core/files.h"
#include "backend/provisioning/download_progress.h"
#include "backend/jobs/endings.h"
#include "backend/jobs/library.h"
#include "cli/cli.h"
#include "cli/progress_view.h"

namespace movelta::cli {

namespace {

// Local date and time of a moment in milliseconds since the epoch.
std::string local_time(std::uint64_t unix_ms, const char* format) {
  // Integer division drops the milliseconds, so 1765862400999 gives the same second as
  // 1765862400000.
  const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm parts{};
  // localtime_r fills the caller's own `parts` instead of a buffer shared between threads. It
  // returns null when the moment cannot be expressed as a calendar date, and the caller then shows
  // "?".
  if (!::localtime_r(&seconds, &parts)) return "?";
  char text[64];
  // strftime returns 0 when the result does not fit in the 64 bytes and leaves the buffer's
  // content unspecified, so the buffer is used only after a nonzero result.
  return std::strftime(text, sizeof text, format, &parts) ? text : "?";
}

// A path that ends in a slash has an empty last component; the whole path is shown then, so the
// column is blank only for an empty path.
std::string file_name(const fs::path& p) {
  std::string name = utf8_lossy(p.filename().native());
  return name.empty() ? utf8_lossy(p.native()) : name;
}

// Pads on the right and never cuts: text already as wide as `width` comes back unchanged and
// pushes the rest of its row along.
std::string padded(std::string text, size_t width) {
  // Columns count characters, not bytes.
  size_t chars = 0;
  // In UTF-8 each byte after a character's first has the form 10xxxxxx. Those are not counted, so
  // "é", two bytes, counts as 1.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

const char* kind_label(ArtifactKind kind) {
  switch (kind) {
    case ArtifactKind::Glb: return "mesh";
    case ArtifactKind::SmplParamsNpz: return "motion";
    case ArtifactKind::MaskVideo: return "mask";
  }
  return "file";
}

// One line of the files list. `bytes` is 0 when the size could not be read, so the file is still
// listed.
struct FolderFile {
  std::string name;
  std::uintmax_t bytes = 0;
};

// The regular files of a job's folder, by name.
std::vector<FolderFile> folder_files(const fs::path& folder) {
  std::vector<FolderFile> files;
  std::error_code ec;
  // With `ec`, opening a folder that does not exist yields an empty range instead of an exception,
  // so such a job simply has no files.
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::error_code size_ec;
    // Follows links, so a link to a file counts as a file. A folder, or an entry whose type cannot
    // be read, is left out.
    if (!e.is_regular_file(size_ec)) continue;
    const std::uintmax_t bytes = e.file_size(size_ec);
    files.push_back({utf8_lossy(e.path().filename().native()), size_ec ? 0 : bytes});
  }
  // A directory is read in no particular order; sorting by name keeps the output the same from run
  // to run.
  std::sort(files.begin(), files.end(), [](const FolderFile& a, const FolderFile& b) { return a.name < b.name; });
  return files;
}

// Returns a copy, because run_jobs_show passes a temporary list that is gone once the call's
// statement ends.
std::optional<LibraryEntry> find(const std::vector<LibraryEntry>& entries, const std::string& id) {
  for (const auto& e : entries) {
    if (e.job.id == id) return e;
  }
  return std::nullopt;
}

}  // namespace

int run_jobs_list(const CommonOptions& options) {
  auto config = load_config(options);
  if (!config) return kExitUsage;
  const std::vector<LibraryEntry> entries = load_library(config->jobs_dir);
  if (options.json) {
    // This comes before the test for an empty library: with --json no jobs means no output at all,
    // and a reader of the lines never meets the sentence meant for people.
    for (const auto& e : entries) std::cout << json_line(to_json(e)) << "\n";
    return kExitOk;
  }
  if (entries.empty()) {
    std::cout << "no jobs yet in " << utf8_lossy(config->jobs_dir.native()) << "\n";
    return kExitOk;
  }
  // Starts at the width of the heading "ID". An id such as job_1765862400000 has 17 characters,
  // which makes the column 19 wide with its two spaces.
  size_t id_width = 2;
  for (const auto& e : entries) id_width = std::max(id_width, e.job.id.size());
  std::string header = padded("ID", id_width + 2) + padded("ENGINE", 11) + padded("STATUS", 12) +
                       padded("STARTED", 18) + "VIDEO";
  std::cout << header << "\n";
  // 0 means rows are not cut: output into a pipe or a file keeps its full width.
  const int columns = ::isatty(STDOUT_FILENO) ? terminal_columns() : 0;
  for (const auto& e : entries) {
    const Job& j = e.job;
    std::string row = padded(j.id, id_width + 2) + padded(e.readable ? std::string(to_string(j.engine)) : "?", 11) +
                      padded(e.readable ? std::string(to_string(j.status)) : "unreadable", 12) +
                      padded(local_time(j.created_at_unix_ms, "%Y-%m-%d %H:%M"), 18) + file_name(j.video_path);
    std::cout << (columns > 0 ? fit_columns(row, columns - 1) : row) << "\n";
  }
  return kExitOk;
}

int run_jobs_show(const CommonOptions& options, const std::string& id) {
  auto config = load_config(options);
  if (!config) return kExitUsage;
  // The id is looked up among the library's entries before it is joined to jobs_dir below, so a
  // word that matches no entry never becomes a folder path.
  auto entry = find(load_library(config->jobs_dir), id);
  if (!entry) {
    print_error(BackendError::job_not_found(id).to_string());
    return kExitFailed;
  }
  const Job& j = entry->job;
  // Everything in the folder, the exports written beside the mesh too.
  const std::vector<FolderFile> files = folder_files(config->jobs_dir / j.id);
  if (options.json) {
    WireJson record = to_json(*entry);
    // Set to an array before the loop, so that a job without files has an empty array and not a
    // missing key.
    record["files"] = WireJson::array();
    for (const auto& f : files) record["files"].push_back({{"name", f.name}, {"bytes", f.bytes}});
    std::cout << json_line(record) << "\n";
    return kExitOk;
  }
  auto field = [](const char* name, const std::string& value) {
    std::cout << "  " << padded(name, 10) << value << "\n";
  };
  std::cout << j.id << "\n";
  if (entry->readable) {
    field("video", utf8_lossy(j.video_path.native()));
    field("engine", std::string(to_string(j.engine)));
    if (j.server) field("server", *j.server);
  }
  std::string status = entry->readable ? std::string(to_string(j.status)) : "unreadable";
  // Why it failed, or where it stopped; a completed job's time is below.
  if (entry->readable && (j.status == JobStatus::Interrupted || j.status == JobStatus::Cancelled)) {
    status = j.message;  // "interrupted while ...", "cancelled before it started"
  } else if ((j.status == JobStatus::Failed || !entry->readable) && !j.message.empty()) {
    // Reached by failed and unreadable jobs that have a message; without one the bare status word
    // stands, with no colon after it.
    status += ": " + j.message;
  }
  // A failure's cause may span lines; they stay under the value.
  std::string indented;
  // 12 is the column where values start: the 2 spaces and the 10-wide name that `field` writes.
  for (char c : status) indented += c == '\n' ? std::string("\n") + std::string(12, ' ') : std::string(1, c);
  field("status", indented);
  field("started", local_time(j.created_at_unix_ms, "%Y-%m-%d %H:%M:%S"));
  if (j.ended_at_unix_ms) {
    std::string ended = local_time(*j.ended_at_unix_ms, "%Y-%m-%d %H:%M:%S");
    // The clock may have been set back while the job ran. The duration is left out then, which
    // keeps the subtraction from going below zero.
    if (*j.ended_at_unix_ms >= j.created_at_unix_ms) {
      ended += " (" + duration_text(*j.ended_at_unix_ms - j.created_at_unix_ms) + ")";
    }
    field("ended", ended);
  }
  field("folder", utf8_lossy((config->jobs_dir / j.id).native()));
  for (const auto& a : j.artifacts) field(kind_label(a.kind), utf8_lossy(a.path.native()));
  if (entry->thumbnail) field("picture", utf8_lossy(entry->thumbnail->native()));
  size_t name_width = 0;
  // Measured in bytes while `padded` counts characters: a name with accents can make the column
  // wider than needed, never too narrow.
  for (const auto& f : files) name_width = std::max(name_width, f.name.size());
  for (size_t i = 0; i < files.size(); ++i) {
    std::string size = byte_size_text(files[i].bytes);
    // Only the first row carries the label. Sizes are right-aligned in 8 columns: a 6-byte text
    // gets 2 spaces before it, one of 8 or more gets none, and the test keeps the unsigned
    // subtraction from wrapping.
    field(i == 0 ? "files" : "", padded(files[i].name, name_width + 2) + std::string(size.size() < 8 ? 8 - size.size() : 0, ' ') + size);
  }
  return kExitOk;
}

int run_jobs_rm(const CommonOptions& options, const std::string& id) {
  auto config = load_config(options);
  if (!config) return kExitUsage;
  Status removed = delete_library_job(config->jobs_dir, id);
  if (!removed) {
    print_error(removed.error().to_string());
    return kExitFailed;
  }
  if (options.json) {
    std::cout << json_line(WireJson{{"deleted", id}}) << "\n";
  } else {
    std::cout << "deleted " << id << "\n";
  }
  return kExitOk;
}

// Returns success only when every id was accepted and its record then says cancelled; a job that
// finished first, failed, or is still going at the deadline makes the exit status a failure.
int run_jobs_cancel(const CommonOptions& options, const std::vector<std::string>& ids) {
  auto config = load_config(options);
  if (!config) return kExitUsage;
  bool ok = true;
  // Every request first, then one wait for them all: the program running
  // each job (a batch, the window) acts on it within half a second.
  std::vector<std::string> asked;
  for (const std::string& id : ids) {
    // An id given twice is requested and reported once. `asked` holds accepted requests only, so a
    // refused id is not waited for.
    if (std::find(asked.begin(), asked.end(), id) != asked.end()) continue;
    if (Status requested = request_cancel(config->jobs_dir, id); !requested) {
      print_error(requested.error().to_string());
      ok = false;
      continue;
    }
    asked.push_back(id);
  }
  // How each job ended, as its record says: its message when it was
  // cancelled, else why it was not.
  struct Ending {
    bool cancelled = false;
    std::string text;
  };
  std::map<std::string, Ending> ended;
  // The steady clock is not moved by changes to the system's time, so the wait keeps its length.
  const auto deadline = std::chrono::steady_clock::now() + kCancelWait;
  for (;;) {
    for (const std::string& id : asked) {
      // The first ending found for a job is kept, and its record is not read again.
      if (ended.count(id)) continue;
      auto job = read_library_job(config->jobs_dir, id);
      if (!job) {
        ended[id] = {false, job.error().to_string()};  // deleted meanwhile
      } else if (job->status == JobStatus::Cancelled) {
        ended[id] = {true, job->message};  // "cancelled while building mesh"
      } else if (job->status == JobStatus::Failed) {
        ended[id] = {false, "failed: " + job->message};
      } else if (is_finished(job->status)) {
        // Cancelled and failed were handled above, so this covers the other finished states: an
        // interrupted job explains itself by its message, the rest by their status word.
        ended[id] = {false, job->status == JobStatus::Interrupted ? job->message : std::string(to_string(job->status))};
      } else if (!job_is_live(config->jobs_dir, id)) {
        // Its program ended before it acted on the request.
        ended[id] = {false, interrupted_message(job->stage, Interruption::ProgramGone)};
      }
    }
    // `ended` holds only ids from `asked`, each once, so equal sizes mean all are settled. With
    // nothing accepted, 0 equals 0 and the loop ends at once. The deadline is tested after a full
    // pass, so each job is looked at at least once.
    if (ended.size() == asked.size() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Reported in the order of the command line, not in the map's sorted order; cancelled jobs go to
  // stdout, the others to stderr.
  for (const std::string& id : asked) {
    auto it = ended.find(id);
    if (it == ended.end()) {
      print_error(id + " is still cancelling: its program has the request, but the job has not ended after " +
                  std::to_string(kCancelWait.count()) + " s");
      ok = false;
    } else if (it->second.cancelled) {
      std::cout << id << " " << it->second.text << "\n";
    } else {
      print_error(id + " ended before the cancel reached it: " + it->second.text);
      ok = false;
    }
  }
  return ok ? kExitOk : kExitFailed;
}

}  // namespace movelta::cli
