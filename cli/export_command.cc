// `movelta-cli export`: a result's GLB as GLB, FBX or BVH.
#include <unistd.h>

#include <cstdio>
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

std::optional<ExportFormat> export_format_for(const std::string& format, const fs::path& out) {
  if (!format.empty()) return export_format_from_name(format);
  std::string ext = out.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (ExportFormat f : {ExportFormat::Glb, ExportFormat::Fbx, ExportFormat::Bvh}) {
    if (ext == export_extension(f)) return f;
  }
  return std::nullopt;
}

int run_export(const ExportOptions& options) {
  auto format = export_format_for(options.format, options.out);
  if (!format) {
    std::cerr << (options.format.empty() ? "say which format to write: --format glb, fbx or bvh (or name the "
                                           "output file with one of those extensions)"
                                         : "unknown export format `" + options.format + "`")
              << "\n";
    return kExitUsage;
  }
  if (!regular_file_exists(options.glb)) {
    std::cerr << "model not found: " << options.glb.string() << "\n";
    return kExitUsage;
  }
  // The settings' Blender program, for FBX.
  std::optional<fs::path> blender;
  if (*format == ExportFormat::Fbx) {
    // Without a data folder (no home) there are no settings either.
    if (auto config = AppConfig::load()) {
      if (config->settings_problem) {
        std::cerr << *config->settings_problem << "\n";
        return kExitFailed;
      }
      blender = config->blender;
    }
    if (!find_blender(blender)) {
      std::cerr << kFbxNeedsBlender << "\n";
      return kExitFailed;
    }
  }

  const char* term = std::getenv("TERM");
  const bool live = ::isatty(STDERR_FILENO) && !(term && std::string_view(term) == "dumb");
  ExportCancel cancel;
  // Ctrl-C stops the conversion; nothing is left at the destination.
  InterruptWatcher watcher([&cancel](int) { cancel.requested = true; },
                           [](int) {
                             quit_ending_children(kExitInterrupted);
                           });
  bool line_open = false;
  auto progress = [&](const ExportProgress& p) {
    if (!live) return;
    std::string text = "\r\x1b[2K" + fit_columns(progress_bar(static_cast<float>(p.fraction), 20) + " " +
                                                     percent_text(static_cast<float>(p.fraction)) + "  " + p.message,
                                                 terminal_columns() - 1);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    line_open = true;
  };
  Status done = export_file(fs::absolute(options.glb), *format, fs::absolute(options.out), progress, cancel, blender);
  if (line_open) std::fputs("\r\x1b[2K", stderr);
  if (!done) {
    std::cerr << done.error().to_string() << "\n";
    return cancel.requested.load() ? kExitInterrupted : kExitFailed;
  }
  std::cout << utf8_lossy(fs::absolute(options.out).native()) << "\n";
  return kExitOk;
}

}  // namespace movelta::cli
