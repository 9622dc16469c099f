// Where Movelta keeps everything it installs, downloads and produces, and
// which comfy-cli it runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/result.h"

namespace movelta {

namespace fs = std::filesystem;

struct AppConfig {
  fs::path data_dir;
  fs::path comfy_workspace;
  fs::path jobs_dir;
  // A path, or the bare name "comfy" to be found through PATH.
  fs::path comfy_cli;

  // The per-user data directory: ~/Library/Application Support/Movelta on
  // macOS; $XDG_CONFIG_HOME/Movelta (when absolute) or ~/.config/Movelta elsewhere.
  static Result<AppConfig> load();
  static AppConfig for_data_dir(fs::path data_dir);
  bool workspace_provisioned() const;

  bool operator==(const AppConfig&) const = default;
};

// The per-user configuration directory of this platform, if there is one.
std::optional<fs::path> platform_config_dir();
// The ComfyUI source tree inside a workspace.
fs::path workspace_repo_dir(const fs::path& workspace);
// Accelerator flags for the workspace installation (MOVELTA_GPU_FLAGS).
std::vector<std::string> comfy_gpu_flags();
// comfy-cli from MOVELTA_COMFY_CLI, else from `which comfy`.
std::optional<fs::path> default_comfy_cli_path();
// A regular file, following symbolic links; false on any error.
bool regular_file_exists(const fs::path& p);

}  // namespace movelta
