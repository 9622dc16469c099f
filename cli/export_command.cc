// `movelta-cli export`: a result's GLB as GLB, FBX or BVH.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "backend/export/export.h"
#include "backend/export/fbx.h"
#include "backend/core/files.h"
#include "backend/core/process.h"
#include "cli/cli.h"
#include "cli/interrupt.h"
#include "cli/progress_view.h"

namespace movelta::cli {

// A named format decides alone: when it is unknown, the extension is not tried. Without one,
// Clip.FBX gives .fbx and so FBX; a path without an extension gives nothing, and run_export then
// asks for --format.
std::optional<ExportFormat> export_format_for(const std::string& format, const fs::path& out) {
  if (!format.empty()) return export_format_from_name(format);
  std::string ext = out.extension().string();
  // tolower is undefined for negative values other than EOF, which a plain char can hold for bytes
  // above 127, hence the cast to unsigned char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (ExportFormat f : {ExportFormat::Glb, ExportFormat::Fbx, ExportFormat::Bvh}) {
    if (ext == export_extension(f)) return f;
  }
  return std::nullopt;
}

namespace {

// A folder of this program's own for an export that goes to stdout: the
// export is written whole there first, as into any folder.
class ScratchFolder {
 public:
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp writes the chosen name over the X's in
  // pattern itself, and path_ is set only on success, so an empty path() tells the caller that it
  // failed.
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/movelta-cli-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  // The error_code form keeps a failed removal from throwing out of the destructor.
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The file's bytes on stdout; false, with the reason said, when they could
// not all be written.
bool copy_to_stdout(const fs::path& file) {
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) {
    print_error("cannot read the export at " + utf8_lossy(file.native()) + ": " + std::strerror(errno));
    return false;
  }
  char buf[65536];
  bool ok = true;
  // A short write sets ok to false and ends the loop before the next read.
  for (size_t n; ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0;) ok = std::fwrite(buf, 1, n, stdout) == n;
  // The flush stands before ok so that it runs in either case. Bytes still in stdio's buffer can
  // fail to be written only here, for instance on a full disk.
  ok = std::fflush(stdout) == 0 && ok;
  if (!ok) print_error(std::string("cannot write to stdout: ") + std::strerror(errno));
  std::fclose(in);
  return ok;
}

}  // namespace

int run_export(const ExportOptions& options) {
  const bool to_stdout = options.out == "-";
  // For stdout an empty path is passed, so the format can come from --format alone.
  auto format = export_format_for(options.format, to_stdout ? fs::path() : options.out);
  if (!format) {
    print_error(!options.format.empty() ? "unknown export format `" + options.format + "`: the formats are glb, fbx and bvh"
                : to_stdout             ? "say which format to write to stdout: --format glb, fbx or bvh"
                                        : "say which format to write: --format glb, fbx or bvh (or name the "
                                          "output file with one of those extensions)");
    return kExitUsage;
  }
  if (!regular_file_exists(options.glb)) {
    print_error("model not found: " + options.glb.string());
    return kExitUsage;
  }
  std::error_code ec;
  // symlink_status does not follow a link, so a link whose target is gone counts as existing and
  // also needs --force.
  if (!to_stdout && !options.force && fs::exists(fs::symlink_status(options.out, ec))) {
    print_error("`" + utf8_lossy(options.out.native()) + "` exists already: add --force to replace it");
    return kExitFailed;
  }
  // The settings' Blender program, for FBX.
  std::optional<fs::path> blender;
  // Settled before the conversion starts. Only FBX loads the settings, so a problem in them does
  // not stop a GLB or BVH export.
  if (*format == ExportFormat::Fbx) {
    // Without a data folder (no home) there are no settings either.
    if (auto config = AppConfig::load()) {
      if (config->settings_problem) {
        print_error(*config->settings_problem);
        return kExitFailed;
      }
      blender = config->blender;
    }
    if (auto found = require_blender(blender); !found) {
      print_error(found.error().to_string());
      return kExitFailed;
    }
  }
  // Filled for stdout only. It lives to the end of the function, so the folder is removed after
  // copy_to_stdout has read the export, and on the error returns as well.
  std::optional<ScratchFolder> scratch;
  fs::path destination = fs::absolute(options.out);
  if (to_stdout) {
    scratch.emplace();
    if (scratch->path().empty()) {
      print_error(std::string("cannot make a temporary folder for the export: ") + std::strerror(errno));
      return kExitFailed;
    }
    destination = scratch->path() / std::string("export").append(export_extension(*format));
  }

  const char* term = std::getenv("TERM");
  // The progress line uses terminal escapes, so it is drawn only on a terminal that is not dumb.
  // It goes to stderr and keeps stdout for the result.
  const bool live = ::isatty(STDERR_FILENO) && !(term && std::string_view(term) == "dumb");
  // The watcher's callback holds a reference to this flag, so it has to be declared before the
  // watcher and thus destroyed after it.
  ExportCancel cancel;
  // Ctrl-C stops the conversion; nothing is left at the destination.
  InterruptWatcher watcher([&cancel](int) { cancel.requested = true; },
                           [](int) {
                             quit_ending_children(kExitInterrupted);
                           });
  bool line_open = false;
  auto progress = [&](const ExportProgress& p) {
    if (!live) return;
    // Returns to the line's start and erases it before drawing again. The text stays one column
    // short of the terminal's width: a wrapped line would leave its upper row behind, as the erase
    // clears one row.
    std::string text = "\r\x1b[2K" + fit_columns(progress_bar(static_cast<float>(p.fraction), 20) + " " +
                                                     percent_text(static_cast<float>(p.fraction)) + "  " + p.message,
                                                 terminal_columns() - 1);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    line_open = true;
  };
  Status done = export_file(fs::absolute(options.glb), *format, destination, progress, cancel, blender);
  // Clears the progress line before an error or the path is printed, but only if one was drawn.
  if (line_open) std::fputs("\r\x1b[2K", stderr);
  if (!done) {
    print_error(done.error().to_string());
    // The flag tells a conversion stopped by Ctrl-C from one that failed by itself.
    return cancel.requested.load() ? kExitInterrupted : kExitFailed;
  }
  // Returns before the path is printed, with or without --json, so that nothing is mixed into the
  // file's bytes.
  if (to_stdout) return copy_to_stdout(destination) ? kExitOk : kExitFailed;
  if (options.json) {
    WireJson written = {{"path", utf8_lossy(destination.native())}, {"format", to_string(*format)}};
    std::cout << json_line(written) << "\n";
  } else {
    std::cout << utf8_lossy(destination.native()) << "\n";
  }
  return kExitOk;
}

}  // namespace movelta::cli
