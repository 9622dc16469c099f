// `movelta-cli process`: a batch of videos through one job manager.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "backend/provisioning/body_models.h"
#include "backend/export/export.h"
#include "backend/export/fbx.h"
#include "backend/jobs/jobs.h"
#include "backend/core/file_tail.h"
#include "backend/core/process.h"
#include "cli/batch_checks.h"
#include "backend/runtime/comfycli.h"
#include "cli/cli.h"
#include "cli/interrupt.h"
#include "cli/progress_view.h"

namespace movelta::cli {

namespace {

enum class OutputMode { Live, Plain, Json };

OutputMode output_mode(bool json) {
  if (json) return OutputMode::Json;
  return live_terminal() ? OutputMode::Live : OutputMode::Plain;
}

void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Whether what the batch prints can no longer reach anyone: a write failed
// (the reader of a pipe is gone, as with `| head -1`; a disk is full), or
// the pipe or terminal says so before the next write.
bool stdout_broken() {
  if (std::ferror(stdout)) return true;
  struct pollfd out = {STDOUT_FILENO, 0, 0};  // POLLERR and POLLHUP come unasked
  return ::poll(&out, 1, 0) > 0 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

// The end of a batch, whichever way comes first: the server is stopped
// once, and a quit waits for a stop under way.
struct Ending {
  std::mutex mutex;
  bool server_stopped = false;
  // Set once a quit has begun: the batch's own output stops, so that the
  // quit's message stays the last thing on the screen.
  std::atomic<bool> quitting{false};
};
Ending& ending() {
  static Ending e;
  return e;
}

// Stops the server the batch used, unless another program's job runs on it
// (a failure to stop changes nothing for the batch); with ending().mutex held.
void stop_server_once(const JobManager& manager) {
  if (std::exchange(ending().server_stopped, true)) return;
  (void)manager.stop_local_server();
}

// How long a quit waits for the jobs running elsewhere to be taken off their servers.
constexpr std::chrono::seconds kRemotePromptsTakenOff{5};

// Ends the batch at once, as the second Ctrl-C, a hang-up and a broken
// stdout do: the tools of the running jobs are ended, the server the batch
// used is stopped (unless `stop_server` is false), every job not ended is
// kept as interrupted, and the program exits with `code`. A second caller
// waits for the first one's exit.
[[noreturn]] void quit_batch(JobManager& manager, bool stop_server, int code) {
  ending().quitting = true;
  ending().mutex.lock();  // never unlocked: the process ends first
  terminate_children();
  // A job running on a server elsewhere outlives the program there unless
  // its worker, woken by the quit, takes its prompt off that server: it is
  // given a few seconds to (each of its requests has its own time limit).
  const auto until = std::chrono::steady_clock::now() + kRemotePromptsTakenOff;
  auto runs_elsewhere = [&manager] {
    const std::vector<Job> jobs = manager.list();
    return std::any_of(jobs.begin(), jobs.end(),
                       [](const Job& j) { return j.status == JobStatus::Processing && j.server.has_value(); });
  };
  while (std::chrono::steady_clock::now() < until && runs_elsewhere()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The running job's prompt ends with its server; its worker may record it
  // interrupted meanwhile.
  if (stop_server && !manager.list().empty()) stop_server_once(manager);
  for (const Job& job : manager.list()) {
    if (!is_finished(job.status)) manager.interrupt(job.id);
  }
  quit_ending_children(code);
}

// What the listener and the interrupt watcher hand to the main thread.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ProgressEvent> events;
  bool interrupted = false;

  void push(const ProgressEvent& event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(event);
    }
    changed.notify_one();
  }
  void interrupt() {
    {
      std::lock_guard lock(mutex);
      interrupted = true;
    }
    changed.notify_one();
  }
};

struct Submitted {
  std::string id;
  std::string video;  // as the user wrote it
};

// The outcome of a job in human form: "<video> <id> completed" with its
// files below it; "<video> <id> failed: <headline>" with the hint and the
// whole cause (every wrapper, a node's traceback) indented below it; a
// cancelled or interrupted job says where it stopped. `full`: with the
// lines below the first.
std::vector<std::string> outcome_lines(const Job& job, const std::string& video, bool full, bool colour) {
  const std::string head = video + " " + job.id + " ";
  std::vector<std::string> lines;
  if (job.status == JobStatus::Cancelled || job.status == JobStatus::Interrupted) {
    // The message begins with the status.
    lines.push_back(head + toned(one_line(job.message), tone_of(job.status), colour));
    return lines;
  }
  if (job.status != JobStatus::Failed) {
    std::string line = head + toned(to_string(job.status), tone_of(job.status), colour);
    if (job.status == JobStatus::Completed && !job.message.empty()) line += " (" + one_line(job.message) + ")";
    lines.push_back(std::move(line));
    if (full) {
      for (const auto& a : job.artifacts) {
        lines.push_back("  " + std::string(to_string(a.kind)) + " " + utf8_lossy(a.path.string()));
      }
    }
    return lines;
  }
  std::istringstream message(job.message);
  std::string first;
  std::getline(message, first);
  const std::string headline = job.headline.value_or(first);
  lines.push_back(head + toned("failed:", Tone::Failed, colour) + " " + headline);
  if (!full) return lines;
  // The whole cause below, less a first line that only says the headline
  // again ("no ComfyUI server is left for this job:"); what to try last.
  std::istringstream all(job.message);
  bool first_line = true;
  for (std::string line; std::getline(all, line); first_line = false) {
    if (first_line && line.starts_with(headline) && line.size() <= headline.size() + 1) continue;
    lines.push_back("  " + line);
  }
  if (job.hint) lines.push_back("  hint: " + *job.hint);
  return lines;
}

// The end of a batch in human form: each job's outcome and its files.
void print_summary(const JobManager& manager, const std::vector<Submitted>& jobs, bool full) {
  for (const auto& s : jobs) {
    auto job = manager.status(s.id);
    if (!job) continue;
    for (const auto& line : outcome_lines(*job, s.video, full, false)) write_line(line);
  }
}

// The end of a batch for scripts: the final Job records, one per line.
bool print_final_jobs(const JobManager& manager, const std::vector<Submitted>& jobs) {
  bool ok = true;
  for (const auto& s : jobs) {
    auto job = manager.status(s.id);
    if (!job) continue;
    auto json = to_json(*job);
    if (!json) {
      print_error(s.id + ": " + json.error().to_string());
      ok = false;
      continue;
    }
    write_line(json_line(rounded_figures(std::move(*json))));
  }
  return ok;
}

// Writes each completed job's body in every format asked for, beside its
// mesh ("mesh.fbx", "mesh.bvh"), and says so: a line per file, or for
// scripts one JSON object per file ({"job_id", "format", "path"} or
// {"job_id", "format", "error"}). False when any failed.
bool export_all(const JobManager& manager, const std::vector<Submitted>& jobs, const std::vector<ExportFormat>& formats,
                const std::optional<fs::path>& blender, bool json) {
  bool ok = true;
  ExportCancel never;
  for (const auto& s : jobs) {
    auto job = manager.status(s.id);
    if (!job || job->status != JobStatus::Completed) continue;
    auto mesh = std::find_if(job->artifacts.begin(), job->artifacts.end(),
                             [](const Artifact& a) { return a.kind == ArtifactKind::Glb; });
    if (mesh == job->artifacts.end()) continue;
    for (ExportFormat format : formats) {
      fs::path out = mesh->path;
      out.replace_extension(export_extension(format));
      Status done = export_file(mesh->path, format, out, nullptr, never, blender);
      WireJson record = {{"job_id", s.id}, {"format", to_string(format)}};
      if (done) {
        record["path"] = utf8_lossy(out.native());
      } else {
        record["error"] = done.error().to_string();
        ok = false;
      }
      if (json) {
        write_line(json_line(record));
      } else if (done) {
        write_line(s.video + " " + s.id + " exported " + std::string(to_string(format)) + " " + utf8_lossy(out.native()));
      } else {
        write_line(s.video + " " + s.id + " export " + std::string(to_string(format)) +
                   " failed: " + done.error().to_string());
      }
    }
  }
  return ok;
}

}  // namespace

int run_process(const ProcessOptions& options) {
  // Engines are named in any case: GVHMR is gvhmr.
  std::string name = options.engine;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto engine = engine_from_name(name);
  if (!engine) {
    print_error("unknown engine `" + options.engine + "`: the engines are " + std::string(to_string(Engine::Gvhmr)) +
                " and " + std::string(to_string(Engine::Sam3dBody)));
    return kExitUsage;
  }
  // Every video is checked before the first is queued, so a typo in the
  // last name does not leave a half-started batch behind.
  for (const auto& video : options.videos) {
    if (!regular_file_exists(video)) {
      print_error("video not found: " + video.string());
      return kExitUsage;
    }
  }
  std::vector<ExportFormat> exports;
  for (const auto& name : options.exports) {
    auto format = export_format_from_name(name);
    if (!format || *format == ExportFormat::Glb) {
      print_error("unknown export format `" + name + "`: the formats are fbx and bvh");
      return kExitUsage;
    }
    if (std::find(exports.begin(), exports.end(), *format) == exports.end()) exports.push_back(*format);
  }
  std::vector<ComfyServerAddress> servers;
  for (const auto& url : options.servers) {
    auto address = parse_comfy_server_url(url);
    if (!address) {
      print_error("--server: " + address.error().to_string());
      return kExitUsage;
    }
    // Two workers on one server would only queue there behind each other.
    if (std::find(servers.begin(), servers.end(), *address) != servers.end()) {
      print_error("--server: " + address->url + " is given twice");
      return kExitUsage;
    }
    servers.push_back(std::move(*address));
  }
  auto config = load_config(options.common);
  if (!config) return kExitUsage;
  if (!servers.empty()) config->remote_server = servers.front();
  // The servers elsewhere the batch runs on: those given, or the one of
  // MOVELTA_COMFY_URL or the settings.
  std::vector<ComfyServerAddress> remote = servers;
  if (remote.empty() && config->remote_server) remote.push_back(*config->remote_server);
  if (*engine == Engine::Gvhmr && !remote.empty()) {
    print_error(kGvhmrNotRemote);
    return kExitUsage;
  }
  // Each video that libavformat cannot read as one is named, all of them
  // before the batch is refused; the workflows would fail on it later.
  if (auto unreadable = unreadable_videos(options.videos); !unreadable.empty()) {
    for (const auto& line : unreadable) print_error(line);
    return kExitFailed;
  }
  const DistinctVideos distinct = distinct_videos(options.videos);
  if (std::find(exports.begin(), exports.end(), ExportFormat::Fbx) != exports.end()) {
    if (auto blender = require_blender(config->blender); !blender) {
      print_error(blender.error().to_string());
      return kExitFailed;
    }
  }
  // GVHMR's body model is the user's to add: say so before anything starts.
  if (*engine == Engine::Gvhmr) {
    if (auto missing = missing_body_models(config->comfy_workspace); !missing.empty()) {
      print_error(body_models_needed_message(missing, std::string("add the downloaded archive with: ") +
                                                          kAddBodyModelsCommand));
      return kExitFailed;
    }
  }
  // A server that is down at the start fails nothing yet: the batch goes
  // on the others, and is refused when none answers.
  const ServerAnswers answers = ask_servers(remote);
  if (answers.refusal) {
    print_error(*answers.refusal);
    return kExitFailed;
  }
  for (const auto& note : distinct.notes) print_error(note);
  for (const auto& note : answers.notes) print_error(note);

  // A reader that goes away (`| head -1`) shows as a failed write, which
  // ends the batch, instead of a SIGPIPE that would leave its server running.
  ::signal(SIGPIPE, SIG_IGN);
  const OutputMode mode = output_mode(options.common.json);
  auto inbox = std::make_shared<Inbox>();
  auto manager = JobManager::create(*config, servers);
  manager->on_event([inbox](const ProgressEvent& event) { inbox->push(event); });
  const bool stop_server = !options.keep_server;

  InterruptWatcher watcher(
      [inbox, manager, stop_server](int signal) {
        if (signal != SIGHUP) {
          inbox->interrupt();
          return;
        }
        // The terminal is gone: nobody is left to wait for the running job.
        quit_batch(*manager, stop_server, kExitHangUp);
      },
      [manager, stop_server](int signal) {
        write_stderr("\ninterrupted again: quitting now\n");
        // The running job's tools are in groups of their own and would run
        // on without this program; so would the server it launched.
        quit_batch(*manager, stop_server, signal == SIGHUP ? kExitHangUp : kExitInterrupted);
      });

  std::vector<Submitted> jobs;
  bool submit_failed = false;
  for (const auto& video : distinct.videos) {
    auto id = manager->submit(fs::absolute(video), *engine);
    if (!id) {
      // The file went away after the check above.
      print_error(id.error().to_string());
      submit_failed = true;
      continue;
    }
    jobs.push_back({*id, video.string()});
  }

  std::map<std::string, std::string> video_of;
  std::vector<std::string> labels, ids;
  for (const auto& s : jobs) {
    video_of[s.id] = s.video;
    labels.push_back(fs::path(s.video).filename().string());
    ids.push_back(s.id);
  }
  const Verbosity verbosity = options.common.verbosity;
  const bool quiet = verbosity == Verbosity::Quiet && mode != OutputMode::Json;
  const bool colour = mode == OutputMode::Live && colour_wanted();
  std::unique_ptr<LiveView> live;
  if (mode == OutputMode::Live && !quiet && !jobs.empty()) {
    live = std::make_unique<LiveView>(stdout, labels, ids, colour);
    live->draw(true);
  } else if (mode == OutputMode::Plain && !quiet) {
    for (const auto& s : jobs) write_line(s.video + " " + s.id + " queued - 0% queued");
  }

  // With -v the local server's own lines too (ComfyUI's, through comfy-cli's
  // log of the server it launched), as they come.
  std::optional<FileTail> server_log;
  if (verbosity == Verbosity::Verbose && !config->remote_server) {
    server_log.emplace(ComfyCli::from_config(*config).server_log_path());
  }

  // Every job reports exactly one final event: completed, failed, cancelled
  // or interrupted. The batch is over when each has arrived.
  std::set<std::string> finished;
  std::map<std::string, float> shown_progress;  // plain lines never step back either
  std::map<std::string, std::string> last_key;  // nor say the same twice
  std::map<std::string, std::string> last_message;
  bool cancelling = false;
  while (finished.size() < jobs.size()) {
    std::deque<ProgressEvent> events;
    bool interrupted = false;
    {
      std::unique_lock lock(inbox->mutex);
      inbox->changed.wait_for(lock, std::chrono::milliseconds(100), [&] {
        return !inbox->events.empty() || (inbox->interrupted && !cancelling);
      });
      events.swap(inbox->events);
      interrupted = inbox->interrupted;
    }
    // A quit under way ends the program: nothing more is drawn meanwhile.
    if (ending().quitting) {
      std::lock_guard wait_for_the_exit(ending().mutex);  // the quit holds it until the exit
    }
    if (interrupted && !cancelling) {
      cancelling = true;
      const std::string text = std::string("interrupted: cancelling the queued jobs; ") +
                               (servers.size() > 1 ? "the running jobs finish first" : "the running job finishes first") +
                               " (Ctrl-C again to quit now)";
      if (live) {
        live->notice(text);
      } else {
        std::cerr << text << "\n";
      }
      // The cancellations report through the listener, outside the inbox lock;
      // a job that has already started runs to its end.
      for (const auto& s : jobs) (void)manager->cancel_queued(s.id);
    }
    for (const auto& event : events) {
      const bool ended = is_finished(event.status);
      if (ended) finished.insert(event.job_id);
      switch (mode) {
        case OutputMode::Json: write_line(json_line(rounded_figures(to_json(event)))); break;
        case OutputMode::Plain: {
          if (quiet) break;
          ProgressEvent shown = event;
          shown.progress = shown_progress[event.job_id] = std::max(shown_progress[event.job_id], event.progress);
          // A line for what a reader sees change: the state, the stage, a
          // whole percent (a long node's estimate moves each second below
          // one); -v also for each new message.
          std::string key = plain_key(shown);
          const bool new_message = verbosity == Verbosity::Verbose && last_message[event.job_id] != event.message;
          if (key != last_key[event.job_id] || new_message) write_line(plain_line(video_of[event.job_id], shown));
          last_key[event.job_id] = std::move(key);
          last_message[event.job_id] = event.message;
          break;
        }
        case OutputMode::Live: {
          if (live) {
            if (verbosity == Verbosity::Verbose && last_message[event.job_id] != event.message && !ended) {
              live->above(toned(fs::path(video_of[event.job_id]).filename().string() + ": " + one_line(event.message), Tone::Dim, colour));
            }
            last_message[event.job_id] = event.message;
            live->update(event);
          }
          break;
        }
      }
      // On a terminal each job's outcome is printed as it ends, above the
      // live block; -q prints nothing else.
      if (ended && (live || (quiet && mode != OutputMode::Json))) {
        if (auto job = manager->status(event.job_id)) {
          const std::string& video = video_of[event.job_id];
          auto lines = outcome_lines(*job, live ? fs::path(video).filename().string() : video, !quiet, colour);
          if (live) live->ended(event.job_id, std::move(lines));
          else for (const auto& line : lines) write_line(line);
        }
      }
    }
    if (server_log) {
      for (const auto& line : server_log->new_lines()) {
        if (live) live->above(toned("  " + utf8_lossy(line), Tone::Dim, colour));
        else write_stderr(utf8_lossy(line) + "\n");
      }
    }
    if (live) live->draw();
    if (stdout_broken()) quit_batch(*manager, stop_server, kExitBrokenOutput);
  }
  if (live) live->draw(true);

  if (!jobs.empty() && !options.keep_server) {
    // As the app does when it quits after a job: the server this batch used
    // is stopped, unless another program's job runs on it now.
    std::lock_guard lock(ending().mutex);
    stop_server_once(*manager);
  }

  // Any job that ended otherwise than completed (failed, cancelled,
  // interrupted) is the batch's failure: exit status 1.
  bool all_completed = !submit_failed;
  for (const auto& s : jobs) {
    auto job = manager->status(s.id);
    if (!job || job->status != JobStatus::Completed) all_completed = false;
  }
  if (mode == OutputMode::Json) {
    if (!print_final_jobs(*manager, jobs)) all_completed = false;
  } else if (mode == OutputMode::Plain && !quiet) {
    print_summary(*manager, jobs, true);
  }
  // The exports asked for, of every completed job, unless the user stopped
  // the batch.
  bool stopped = false;
  {
    std::lock_guard lock(inbox->mutex);
    stopped = inbox->interrupted;
  }
  if (!stopped && !export_all(*manager, jobs, exports, config->blender, mode == OutputMode::Json)) all_completed = false;
  return all_completed ? kExitOk : kExitFailed;
}

}  // namespace movelta::cli
