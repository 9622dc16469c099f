/*
 * Turns a GLB into an FBX file by running Blender on an embedded driver script and waiting for it
 * to end. write_fbx first settles which program to run, then puts the script in a private
 * temporary folder, starts the child and feeds both of its output streams to a BlenderOutput. That
 * object splits the bytes into progress reports and a short tail of other lines, which becomes the
 * error text if the run fails. Once a run has started, success needs a clean exit status and a
 * non-empty output file; a cancel seen before that check wins over both.
 */
#include "backend/export/fbx.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "backend/core/decimal.h"
#include "backend/core/files.h"
#include "backend/core/process.h"
#include "backend/core/settings.h"
#include "backend/core/types.h"

namespace movelta {

namespace embedded {
extern const std::string_view blender_fbx_script;
}

namespace {

// What the driver script starts its progress lines with.
constexpr std::string_view kProgressPrefix = "MOVELTA_PROGRESS ";
// How often a cancel request is looked at while Blender works.
constexpr int kCancelCheckMs = 100;
// How many of Blender's last lines explain a failure.
constexpr std::size_t kCauseLines = 20;

// The regular file test is needed because a directory can pass X_OK too. It follows symbolic
// links, so a link to a program counts, and a missing path gives false.
bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    // An empty entry stands for the current directory: "/usr/bin::/opt" tries /usr/bin, then ".",
    // then /opt.
    std::size_t end = dirs.find(':');
    std::string_view dir = dirs.substr(0, end);
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// A private folder holding the driver script while Blender runs.
class ScriptFile {
 public:
  static Result<ScriptFile> write() {
    remove_abandoned();
    std::string dir = (fs::temp_directory_path() / (kPrefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp replaces the X's inside `dir` itself, so the string names the real folder only after
    // this call. The process id before them is what remove_abandoned later reads to tell whether
    // the owner is gone.
    if (!::mkdtemp(dir.data())) return BackendError::io(errno);
    // The object owns the folder before the script is written, so a failed write still removes it
    // through the destructor.
    ScriptFile file(dir);
    MOVELTA_TRY(write_file_atomic(file.path(), embedded::blender_fbx_script));
    return file;
  }
  // Clearing the source leaves one owner; otherwise its destructor would delete the folder the new
  // object still uses.
  ScriptFile(ScriptFile&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
  ScriptFile& operator=(ScriptFile&&) = delete;
  ~ScriptFile() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  fs::path path() const { return dir_ / "blender_fbx.py"; }

 private:
  // "movelta-fbx-<pid>-XXXXXX" in the temporary folder.
  static constexpr const char* kPrefix = "movelta-fbx-";
  // The folders of exports whose process is gone (killed mid-export).
  static void remove_abandoned() {
    std::error_code ec;
    for (fs::directory_iterator it(fs::temp_directory_path(ec), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(kPrefix)) continue;
      std::error_code e;
      const auto pid = pid_in_name(name, kPrefix);
      // symlink_status looks at the entry itself, so a link with a matching name is not taken for
      // a folder.
      if (pid && process_gone(*pid) && fs::is_directory(it->symlink_status(e))) fs::remove_all(it->path(), e);
    }
  }

  explicit ScriptFile(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

// What Blender prints, line by line from both of its streams: the driver's
// progress lines become progress reports, the last other lines are kept to
// explain a failure.
class BlenderOutput {
 public:
  explicit BlenderOutput(const ExportProgressFn& progress) : progress_(progress) {}

  // Reads can end in the middle of a line, so the rest waits in that stream's own buffer:
  // "MOVELTA_PROGRESS 0.4 ba" reports nothing until "king\n" arrives. Separate buffers keep half
  // lines of the two streams from mixing.
  void add(int stream, std::string_view bytes) {
    std::string& pending = pending_[stream];
    pending.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      line(std::string_view(pending).substr(start, nl - start));
    }
    // Erased only after the loop, because the views given to line() point into this buffer.
    pending.erase(0, start);
  }

  // Handles a last line that came without a newline. Call it after the final add and before
  // cause(), or that line is missing from the error.
  void finish() {
    for (std::string& pending : pending_) {
      if (!pending.empty()) line(pending);
      pending.clear();
    }
  }

  // The kept lines, one per line.
  std::string cause() const {
    std::string text;
    for (const std::string& l : tail_) text += (text.empty() ? "" : "\n") + l;
    return text;
  }

 private:
  void line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.starts_with(kProgressPrefix)) {
      text.remove_prefix(kProgressPrefix.size());
      // "<fraction> <message>", as blender_fbx.py prints it.
      const size_t space = text.find(' ');
      // With no space, `space` is npos and the whole text is parsed as the number. "0.5 baking"
      // gives 0.5 and "baking"; "0.5" gives an empty message. A line whose number does not parse
      // is dropped and does not enter the tail.
      const std::optional<double> fraction = parse_decimal(text.substr(0, space));
      if (fraction && progress_) {
        const std::string_view message = space == std::string_view::npos ? "" : text.substr(space + 1);
        progress_({std::clamp(*fraction, 0.0, 1.0), utf8_lossy(message)});
      }
      return;
    }
    if (text.find_first_not_of(" \t") == std::string_view::npos) return;
    tail_.push_back(utf8_lossy(text));
    if (tail_.size() > kCauseLines) tail_.pop_front();
  }

  // Held by reference, so the caller's function must outlive this object.
  const ExportProgressFn& progress_;
  std::string pending_[2];
  std::deque<std::string> tail_;
};

BackendError failure(std::string message, const BlenderOutput& output) {
  std::string cause = output.cause();
  if (!cause.empty()) message += ":\n" + cause;
  return BackendError::other(std::move(message));
}

}  // namespace

// The environment variable overrides everything: if it is set but not executable, the search ends
// with nothing instead of falling back. A configured path that is not executable does fall through
// to PATH.
std::optional<fs::path> find_blender(const std::optional<fs::path>& configured) {
  if (const char* v = std::getenv(kBlenderVariable); v && *v) {
    if (!is_executable_file(v)) return std::nullopt;
    return fs::path(v);
  }
  if (configured && is_executable_file(*configured)) return configured;
  if (auto on_path = find_on_path("blender")) return on_path;
#ifdef __APPLE__
  fs::path bundle = "/Applications/Blender.app/Contents/MacOS/Blender";
  if (is_executable_file(bundle)) return bundle;
#endif
  return std::nullopt;
}

Result<fs::path> require_blender(const std::optional<fs::path>& configured) {
  // Checked ahead of find_blender, which would only return nothing, so that the error can name the
  // variable and its problem.
  if (const char* v = std::getenv(kBlenderVariable); v && *v) {
    if (Status checked = check_blender_program(v); !checked) {
      return BackendError::other(std::string(kBlenderVariable) + ": " + checked.error().to_string());
    }
  }
  std::optional<fs::path> blender = find_blender(configured);
  if (!blender) return BackendError::other(kFbxNeedsBlender);
  return std::move(*blender);
}

Status write_fbx(const fs::path& glb, const fs::path& out, const ExportProgressFn& progress,
                 const ExportCancel& cancel, const std::optional<fs::path>& configured) {
  // Clears any earlier file, so the size check at the end cannot accept output from a previous
  // run.
  remove_quietly(out);
  auto blender = require_blender(configured);
  if (!blender) return std::move(blender).error();
  if (cancel.requested.load()) return BackendError::other(kExportCancelled);
  // Must stay alive until the child has ended, since its destructor deletes the script Blender
  // reads.
  auto script = ScriptFile::write();
  if (!script) return std::move(script).error();

  if (progress) progress({0.0, "starting Blender"});
  // Without --python-exit-code Blender ends with 0 when the script fails;
  // --factory-startup keeps the user's preferences and add-ons out.
  Command cmd(blender->string(), {"-b", "--factory-startup", "--python-exit-code", "1", "--python",
                                  script->path().string(), "--", glb.string(), out.string()});
  auto spawned = Child::spawn(cmd, Command::Stdio::Null, Command::Stdio::Pipe, Command::Stdio::Pipe);
  if (!spawned) {
    return BackendError::other("Blender (" + blender->string() + ") could not be started: " +
                               spawned.error().to_string());
  }
  Child child = std::move(spawned).value();

  BlenderOutput output(progress);
  // The order matters: index 0 is stdout and 1 is stderr, and the same index picks the buffer in
  // BlenderOutput.
  struct pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
  int open_streams = 2;
  char buf[16384];
  while (open_streams > 0 && !cancel.requested.load()) {
    int n = ::poll(fds, 2, kCancelCheckMs);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && n > 0; ++i) {
      // Any event leads to a read, including a hang-up without data, where read returns 0 and
      // marks the end of the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        output.add(i, std::string_view(buf, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll ignores negative descriptors, so a closed stream no longer wakes the loop.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // The whole process group, so that nothing Blender started outlives it.
  if (cancel.requested.load()) ::kill(-child.pid(), SIGKILL);
  // Closed before waiting: if the loop ended early, a child blocked on a full pipe would otherwise
  // never exit and wait() would hang.
  child.close_stdout();
  child.close_stderr();
  auto status = child.wait();
  output.finish();

  // Tested before the exit status, as a killed child would otherwise be reported as a failed
  // conversion.
  if (cancel.requested.load()) {
    remove_quietly(out);
    return BackendError::other(kExportCancelled);
  }
  if (!status) {
    remove_quietly(out);
    return std::move(status).error();
  }
  if (!status->success()) {
    remove_quietly(out);
    return failure("Blender could not convert " + glb.filename().string() + " to FBX (" + status->to_string() + ")",
                   output);
  }
  std::error_code ec;
  auto size = fs::file_size(out, ec);
  if (ec || size == 0) {
    remove_quietly(out);
    return failure("Blender ended without writing the FBX file " + out.string(), output);
  }
  if (progress) progress({1.0, "done"});
  return {};
}

}  // namespace movelta
