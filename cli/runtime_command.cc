// `movelta-cli runtime status|install|stop|add-body-model`.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include "backend/provisioning/body_models.h"
#include "backend/provisioning/bootstrap.h"
#include "backend/core/files.h"
#include "backend/provisioning/download_progress.h"
#include "backend/jobs/endings.h"
#include "backend/core/process.h"
#include "backend/jobs/jobs.h"
#include "backend/jobs/library.h"
#include "cli/cli.h"
#include "cli/interrupt.h"
#include "cli/progress_view.h"
#include "cli/tool_output.h"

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

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// "1.2 of 3.4 GB": the second figure's unit serves both when they share it.
std::string bytes_of_text(std::uint64_t done, std::uint64_t total) {
  std::string a = byte_size_text(done), b = byte_size_text(total);
  const size_t space_a = a.rfind(' '), space_b = b.rfind(' ');
  if (space_a != std::string::npos && space_b != std::string::npos && a.substr(space_a) == b.substr(space_b)) {
    a.erase(space_a);
  }
  return a + " of " + b;
}

// "1.2 of 3.4 GB · 12 MB/s · about 3 min left", as far as the report tells.
std::string download_figures(const BootstrapProgress& p) {
  std::string out;
  auto add = [&](const std::string& part) { out += (out.empty() ? "" : " · ") + part; };
  if (p.bytes_done && p.bytes_total) add(bytes_of_text(*p.bytes_done, *p.bytes_total));
  if (p.bytes_per_second && *p.bytes_per_second > 0) add(byte_size_text(*p.bytes_per_second) + "/s");
  if (p.seconds_left) add(left_text(static_cast<std::int64_t>(*p.seconds_left)));
  return out;
}

// What `runtime install` shows while it runs: on a terminal a live line (and
// a second for a download's figures, or the time the step has taken so
// far), the tools' lines above it with -v; elsewhere one plain line per
// change, or one JSON object per report; the tools' lines then on stderr.
// Reports come from the installing thread, tools' lines and the ticks of
// the clock from the reader of their output: one lock for both.
class InstallView {
 public:
  enum class Mode { Live, Plain, Json };
  InstallView(Mode mode, Verbosity verbosity) : mode_(mode), verbosity_(verbosity) {}

  void attach(int out_fd, int err_fd) {
    std::lock_guard lock(mutex_);
    out_fd_ = out_fd;
    err_fd_ = err_fd;
    out_ = ::fdopen(::dup(out_fd), "w");
    read_terminal_size_from(out_fd);
    screen_.emplace(out_ ? out_ : stdout);
  }
  ~InstallView() {
    if (out_) std::fclose(out_);
  }

  void report(const BootstrapProgress& p) {
    std::lock_guard lock(mutex_);
    if (!last_ || last_->message != p.message) step_started_ = std::chrono::steady_clock::now();
    last_ = p;
    switch (mode_) {
      case Mode::Json: write_fd(out_fd_, json_line(rounded_figures(to_json(p))) + "\n"); break;
      case Mode::Plain: {
        if (verbosity_ == Verbosity::Quiet) break;
        std::string pct = percent_text(p.fraction);
        std::string text = pct.substr(pct.find_first_not_of(' ')) + " " + std::string(to_string(p.step)) + " " +
                           p.message + "\n";
        // A download reports its bytes every half second; a line that says
        // nothing new is not printed again.
        if (text != last_line_) write_fd(out_fd_, text);
        last_line_ = std::move(text);
        break;
      }
      case Mode::Live: draw({}); break;
    }
  }

  void tool_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (verbosity_ == Verbosity::Quiet) return;
    if (mode_ == Mode::Live) {
      if (verbosity_ == Verbosity::Verbose) draw({toned(fit_columns(line, terminal_columns() - 1), Tone::Dim, colour_)});
      return;
    }
    write_fd(err_fd_, line + "\n");
  }

  // The clock of the step moves on the live line.
  void tick() {
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::Live && last_) draw({});
  }

  // The live line wiped, for what follows in its place.
  void close() {
    std::lock_guard lock(mutex_);
    if (screen_) screen_->clear();
  }
  // The tools' lines were shown as they came (and need not be repeated).
  bool showed_tool_lines() const {
    return verbosity_ != Verbosity::Quiet && (mode_ != Mode::Live || verbosity_ == Verbosity::Verbose);
  }
  std::optional<BootstrapStep> step() const {
    std::lock_guard lock(mutex_);
    return last_ ? std::optional(last_->step) : std::nullopt;
  }

 private:
  void draw(const std::vector<std::string>& above) {
    if (!screen_ || !last_ || verbosity_ == Verbosity::Quiet) return;
    const int columns = terminal_columns();
    const BootstrapProgress& p = *last_;
    std::vector<std::string> block;
    std::string head = progress_bar(p.fraction, 20) + " " + percent_text(p.fraction) + "  ";
    block.push_back(head + shorten_end(p.message, std::max(1, columns - 1 - static_cast<int>(text_width(head)))));
    std::string figures = download_figures(p);
    if (figures.empty() && p.fraction < 1.0f) {
      const auto taken = std::chrono::steady_clock::now() - step_started_;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(taken).count();
      if (ms >= 1000) figures = duration_text(static_cast<std::uint64_t>(ms)) + " so far";
    }
    if (!figures.empty()) block.push_back(fit_columns(std::string(text_width(head), ' ') + figures, columns - 1));
    screen_->show(above, block);
  }

  const Mode mode_;
  const Verbosity verbosity_;
  const bool colour_ = colour_wanted();
  mutable std::mutex mutex_;
  int out_fd_ = STDOUT_FILENO;
  int err_fd_ = STDERR_FILENO;
  std::FILE* out_ = nullptr;
  std::optional<LiveBlock> screen_;
  std::optional<BootstrapProgress> last_;
  std::string last_line_;
  std::chrono::steady_clock::time_point step_started_{};
};

// A failure's text in parts: its first line heads it, the rest are details.
struct FailureText {
  std::string headline;
  std::vector<std::string> details;
};

FailureText failure_text(const std::string& text) {
  FailureText out;
  std::istringstream in(text);
  std::getline(in, out.headline);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.details.push_back(line);
  }
  return out;
}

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

  using Mode = InstallView::Mode;
  const Mode mode = options.json ? Mode::Json : live_terminal() ? Mode::Live : Mode::Plain;
  InstallView view(mode, options.verbosity);
  Status installed = Status::success();
  std::vector<std::string> tool_lines;
  {
    // The tools' output is taken off the terminal while they run; the view
    // writes to the streams as they were.
    ToolOutput tools([&view](const std::string& line) { view.tool_line(line); }, [&view] { view.tick(); });
    view.attach(tools.out_fd(), tools.err_fd());
    // The installation's tools run in process groups of their own: a Ctrl-C
    // stops them here, and what they finished stays for the next run.
    const int err_fd = tools.err_fd(), out_fd = tools.out_fd();
    const bool json = options.json;
    InterruptWatcher watcher(
        [err_fd, out_fd, json, &view](int) {
          write_fd(err_fd, "\ninterrupted: stopping the installation\n");
          if (json) {
            // An outcome too, in the form of a failure's.
            const auto step = view.step();
            WireJson record = {{"error", "interrupted: the installation was stopped"},
                               {"details", WireJson::array()},
                               {"step", step ? WireJson(std::string(to_string(*step))) : WireJson(nullptr)},
                               {"output", WireJson::array()}};
            write_fd(out_fd, json_line(record) + "\n");
          }
          quit_ending_children(kExitInterrupted);
        },
        [](int) { std::_Exit(kExitInterrupted); });
    installed = ensure_runtime(*config, [&view](const BootstrapProgress& p) { view.report(p); });
    if (!installed) view.close();
    // Every line the tools wrote, the last ones before a failure included.
    tools.finish();
    tool_lines = tools.last_lines();
  }
  read_terminal_size_from(STDOUT_FILENO);
  if (!installed) {
    // The headline first, what led to it below; the tools' last lines too
    // when they were not on the screen already.
    FailureText failure = failure_text(installed.error().to_string());
    std::vector<std::string> output = view.showed_tool_lines() ? std::vector<std::string>{} : tool_lines;
    if (mode == Mode::Json) {
      const auto step = view.step();
      WireJson record = {{"error", failure.headline},
                         {"details", failure.details},
                         {"step", step ? WireJson(std::string(to_string(*step))) : WireJson(nullptr)},
                         {"output", tool_lines}};
      std::cout << json_line(record) << std::endl;
    } else {
      print_error(failure.headline);
      for (const auto& line : failure.details) std::cerr << "  " << line << "\n";
      if (!output.empty()) {
        std::cerr << "  the last lines of its tools:\n";
        for (const auto& line : output) std::cerr << "    " << line << "\n";
      }
    }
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
