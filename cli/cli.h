// movelta-cli: the job engine and the runtime provisioning from a terminal,
// for batches and scripts.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/config.h"
#include "backend/export/export.h"

namespace movelta::cli {

namespace fs = std::filesystem;

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;
// A batch whose output can no longer be written (a pipe's reader is gone,
// as with `| head -1`), as the shell gives a program ended by SIGPIPE.
inline constexpr int kExitBrokenOutput = 141;
// A batch whose terminal hung up, as for a program ended by SIGHUP.
inline constexpr int kExitHangUp = 129;

inline constexpr const char* kProgramName = "movelta-cli";

// Says on stderr what went wrong, after the program's name (a message of
// several lines keeps its lines).
void print_error(std::string_view message);

// How this program's user adds GVHMR's body model.
inline constexpr const char* kAddBodyModelsCommand = "movelta-cli runtime add-body-model FILE\u2026";

// "movelta-cli 0.1.0 (comfy-cli 1.19.0, ComfyUI 0.34.2)": this program's
// version and the versions its installation pins.
std::string version_line();

// How much a command says: outcomes only (-q), the usual, or also what the
// tools it runs print (-v).
enum class Verbosity { Quiet, Normal, Verbose };

struct CommonOptions {
  // Another data directory instead of the per-user one.
  std::optional<fs::path> data_dir;
  // Machine-readable output: one JSON value per line.
  bool json = false;
  // Of `process` and `runtime install`.
  Verbosity verbosity = Verbosity::Normal;
};

struct ProcessOptions {
  CommonOptions common;
  std::string engine = "gvhmr";
  std::vector<fs::path> videos;
  // Leave the ComfyUI server running after the batch.
  bool keep_server = false;
  // Formats each completed job's body is also written in, beside its mesh.
  std::vector<std::string> exports;
  // The URLs of ComfyUI servers elsewhere that run the jobs, instead of
  // MOVELTA_COMFY_URL or the local one: each runs one job at a time.
  std::vector<std::string> servers;
};

struct ExportOptions {
  fs::path glb;
  std::string format;  // empty: from the output file's extension
  fs::path out;  // "-": stdout
  // Replace an existing output file.
  bool force = false;
  // Say what was written as one JSON object.
  bool json = false;
};

// The export format named by --format, or else by the output's extension.
std::optional<ExportFormat> export_format_for(const std::string& format, const fs::path& out);

// The configuration from --data-dir, or the per-user one, with the server
// of MOVELTA_COMFY_URL, else of the data folder's settings file, and the
// settings' Blender program; on failure (a broken settings file too) the
// reason is on stderr and the result is empty.
std::optional<AppConfig> load_config(const CommonOptions& options);

int run_process(const ProcessOptions& options);
int run_runtime_status(const CommonOptions& options);
int run_runtime_install(const CommonOptions& options);
// Stops the local ComfyUI server when it is one Movelta launched and no job
// runs on it.
int run_runtime_stop(const CommonOptions& options);
int run_runtime_add_body_models(const CommonOptions& options, const std::vector<fs::path>& files);
int run_export(const ExportOptions& options);
int run_jobs_list(const CommonOptions& options);
int run_jobs_show(const CommonOptions& options, const std::string& id);
int run_jobs_rm(const CommonOptions& options, const std::string& id);
// Cancels queued or running jobs of any program on the data directory
// (through their folders' cancel requests) and waits up to kCancelWait for
// their records to say so.
int run_jobs_cancel(const CommonOptions& options, const std::vector<std::string>& ids);
inline constexpr std::chrono::seconds kCancelWait{10};

}  // namespace movelta::cli
