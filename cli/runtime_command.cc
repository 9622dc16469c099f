// `movelta-cli runtime status|install|stop|add-body-model`.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "backend/provisioning/body_models.h"
#include "backend/provisioning/bootstrap.h"
#include "backend/core/files.h"
#include "backend/core/process.h"
#include "backend/jobs/jobs.h"
#include "backend/jobs/library.h"
#include "cli/cli.h"
#include "cli/interrupt.h"
#include "cli/progress_view.h"

namespace movelta::cli {

namespace {

// The status record for scripts, or in words: one line per part, and what
// to do about a part that is missing.
void print_status(const AppConfig& config, bool json, std::FILE* out) {
  auto manager = JobManager::create(config);
  const RuntimeStatus st = manager->runtime_status();
  std::string text;
  if (json) {
    text = json_line(to_json(st)) + "\n";
  } else {
    auto line = [&text](const char* name, const std::string& value) {
      text += std::string(name) + std::string(12 - std::strlen(name), ' ') + value + "\n";
    };
    if (st.remote) line("server", *st.remote + " (elsewhere: it runs the jobs)");
    line("comfy-cli", st.comfy_cli_installed
                          ? "installed" + (st.comfy_cli_version ? " (" + *st.comfy_cli_version + ")" : std::string())
                          : "not installed: movelta-cli runtime install sets it up");
    line("ComfyUI", st.workspace_provisioned ? "installed in " + utf8_lossy(config.comfy_workspace.native())
                                             : "not installed: movelta-cli runtime install sets it up");
    line("device", st.device ? *st.device : st.remote ? "unknown: the server does not answer" : "not known before an install");
    if (!st.remote) line("server", st.server_running ? "running at " + st.server_url.value_or("?") : "not running");
    const std::vector<std::string> missing = missing_body_models(config.comfy_workspace);
    std::string names;
    for (const auto& n : missing) names += (names.empty() ? "" : ", ") + n;
    // What to do goes on a line of its own, under the value.
    line("body model", missing.empty() ? "complete"
                                        : "missing " + names + "\n" + std::string(12, ' ') + "GVHMR needs it: " +
                                              kAddBodyModelsCommand);
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// The installation runs uv, git and curl with inherited output streams. While
// it runs, their stdout goes to stderr, so that what this program prints on
// stdout stays one JSON value per line.
class StdoutToStderr {
 public:
  StdoutToStderr() {
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    if (saved >= 0) {
      out_ = ::fdopen(saved, "w");
      if (out_) ::dup2(STDERR_FILENO, STDOUT_FILENO);
      else ::close(saved);
    }
  }
  ~StdoutToStderr() {
    if (!out_) return;
    std::fflush(out_);
    std::fflush(stdout);
    ::dup2(::fileno(out_), STDOUT_FILENO);
    std::fclose(out_);
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;
  // Where this program's own output goes meanwhile.
  std::FILE* out() const { return out_ ? out_ : stdout; }

 private:
  std::FILE* out_ = nullptr;
};

}  // namespace

int run_runtime_status(const CommonOptions& options) {
  auto config = load_config(options);
  if (!config) return kExitUsage;
  print_status(*config, options.json, stdout);
  return kExitOk;
}

int run_runtime_install(const CommonOptions& options) {
  auto config = load_config(options);
  if (!config) return kExitUsage;

  const char* term = std::getenv("TERM");
  const bool live = !options.json && ::isatty(STDOUT_FILENO) && !(term && std::string_view(term) == "dumb");
  Status installed = Status::success();
  // The installation's tools run in process groups of their own: a Ctrl-C
  // stops them here, and what they finished stays for the next run.
  InterruptWatcher watcher(
      [](int) {
        const char text[] = "\ninterrupted: stopping the installation\n";
        (void)!::write(STDERR_FILENO, text, sizeof text - 1);
        quit_ending_children(kExitInterrupted);
      },
      [](int) { std::_Exit(kExitInterrupted); });
  {
    StdoutToStderr redirect;
    std::FILE* out = redirect.out();
    bool line_open = false;
    std::string last_line;
    auto report = [&](const BootstrapProgress& p) {
      std::string text;
      if (options.json) {
        text = json_line(to_json(p)) + "\n";
      } else if (live) {
        text = "\r\x1b[2K" +
               fit_columns(progress_bar(p.fraction, 20) + " " + percent_text(p.fraction) + "  " + p.message,
                           terminal_columns() - 1);
        line_open = true;
      } else {
        std::string pct = percent_text(p.fraction);
        text = pct.substr(pct.find_first_not_of(' ')) + " " + std::string(to_string(p.step)) + " " + p.message + "\n";
        // A download reports its bytes every half second; a line that says
        // nothing new is not printed again.
        if (text == last_line) return;
        last_line = text;
      }
      std::fwrite(text.data(), 1, text.size(), out);
      std::fflush(out);
    };
    installed = ensure_runtime(*config, report);
    if (line_open) {
      std::fputc('\n', out);
      std::fflush(out);
    }
  }
  if (!installed) {
    print_error(installed.error().to_string());
    return kExitFailed;
  }
  print_status(*config, options.json, stdout);
  return kExitOk;
}

int run_runtime_stop(const CommonOptions& options) {
  auto config = load_config(options);
  if (!config) return kExitUsage;
  // The local runtime's server, whatever server elsewhere the settings or
  // MOVELTA_COMFY_URL name: that one is its owner's.
  AppConfig local = *config;
  local.remote_server.reset();
  const ComfyCli cli = ComfyCli::from_config(local);
  if (!cli.movelta_server_running()) {
    std::cout << "no server of Movelta runs";
    if (cli.server_running()) std::cout << " (port " << cli.port << " is used by another program, left alone)";
    std::cout << "\n";
    return kExitOk;
  }
  // A job running on the server holds the runtime's lock: stopping the
  // server under it would fail it. Held here, no job starts while it stops.
  auto lock = FileLock::try_acquire(runtime_lock_path(config->data_dir));
  if (!lock) {
    print_error(lock.error().to_string());
    return kExitFailed;
  }
  if (!lock->held()) {
    std::string job = "a Movelta job", id = "ID";
    for (const LibraryEntry& e : load_library(config->jobs_dir)) {
      if (e.job.status == JobStatus::Processing && !e.job.server && job_is_live(config->jobs_dir, e.job.id)) {
        job = e.job.id;
        id = e.job.id;
        break;
      }
    }
    print_error(job + " runs on the ComfyUI server at " + cli.base_url() + ": cancel it first (movelta-cli jobs cancel " +
                id + "), or let it end");
    return kExitFailed;
  }
  if (Status stopped = cli.stop(); !stopped) {
    print_error("the ComfyUI server at " + cli.base_url() + " was not stopped: " + stopped.error().to_string());
    return kExitFailed;
  }
  std::cout << "stopped Movelta's ComfyUI server at " << cli.base_url() << "\n";
  return kExitOk;
}

int run_runtime_add_body_models(const CommonOptions& options, const std::vector<fs::path>& files) {
  auto config = load_config(options);
  if (!config) return kExitUsage;
  auto added = add_body_models(config->comfy_workspace, files);
  if (!added) {
    print_error(added.error().to_string());
    return kExitFailed;
  }
  if (options.json) {
    WireJson result = {{"added", added->added}, {"missing", added->missing}};
    std::cout << json_line(result) << "\n";
  } else {
    for (const auto& name : added->added) std::cout << "added " << name << "\n";
    if (added->missing.empty()) {
      std::cout << "GVHMR's body model is complete\n";
    } else {
      std::string names;
      for (const auto& n : added->missing) names += (names.empty() ? "" : ", ") + n;
      std::cout << "still missing: " << names << "\n";
    }
  }
  return kExitOk;
}

}  // namespace movelta::cli
