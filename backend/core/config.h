// Where Movelta keeps everything it installs, downloads and produces, and
// which comfy-cli it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/server_address.h"
#include "backend/core/result.h"

namespace movelta {

namespace fs = std::filesystem;

// The accelerator a runtime is installed for and its server runs on.
enum class Device { Cpu, Cuda, Rocm, Mps };

// "cpu", "cuda", "rocm", "mps".
std::string_view to_string(Device device);
std::optional<Device> device_from_name(std::string_view name);

// The loopback port of the local ComfyUI server. Only code sets it: users
// always get this one, tests a free port of their own.
inline constexpr std::uint16_t kComfyPort = 8288;

struct AppConfig {
  fs::path data_dir;
  fs::path comfy_workspace;
  fs::path jobs_dir;
  // A path, or the bare name "comfy" to be found through PATH.
  fs::path comfy_cli;
  std::uint16_t comfy_port = kComfyPort;
  // The device the runtime was installed for (from the runtime record);
  // none before an install.
  std::optional<Device> device;
  // A ComfyUI server elsewhere that runs the jobs (a GPU machine reached
  // through an SSH tunnel); none: the local one Movelta installs and launches.
  std::optional<ComfyServerAddress> remote_server;
  // The Blender program the settings name; none: MOVELTA_BLENDER, else the
  // one found on PATH.
  std::optional<fs::path> blender;
  // Why the settings file could not be used; the window says it, and the
  // configuration is as if there were no file.
  std::optional<std::string> settings_problem;

  // comfy-cli keeps its state, and records the server it started, under the
  // home folder it is given: this one, so that Movelta's server and a
  // ComfyUI the user runs through comfy-cli never see each other.
  fs::path comfy_home() const { return data_dir / "comfy-home"; }

  // The per-user data directory: ~/Library/Application Support/Movelta on
  // macOS; $XDG_CONFIG_HOME/Movelta (when absolute) or ~/.config/Movelta
  // elsewhere; the remote server from MOVELTA_COMFY_URL, else from the
  // settings file (see use_settings).
  static Result<AppConfig> load();
  static AppConfig for_data_dir(fs::path data_dir);
  bool workspace_provisioned() const;

  bool operator==(const AppConfig&) const = default;
};

// The ComfyUI server named by MOVELTA_COMFY_URL; none when it is unset or
// blank. A URL that is no server's is an error that names the variable.
inline constexpr const char* kComfyUrlVariable = "MOVELTA_COMFY_URL";
Result<std::optional<ComfyServerAddress>> remote_server_setting();

// Takes from the data folder's settings file what the environment leaves
// open: the server elsewhere (unless MOVELTA_COMFY_URL names one, or the
// config has one already) and the Blender program. An error names the file
// and what is wrong; the config is left as it was then.
Status use_settings(AppConfig& config);

// The per-user configuration directory of this platform, if there is one.
std::optional<fs::path> platform_config_dir();
// The ComfyUI source tree inside a workspace.
fs::path workspace_repo_dir(const fs::path& workspace);
// The machine's accelerator: on Linux an NVIDIA driver means cuda, ROCm's
// /dev/kfd rocm, else cpu; on macOS arm64 mps, else cpu. `root` stands for
// "/" in tests.
Device detect_device(const fs::path& root = "/");
// comfy-cli's install flag for a device ("--nvidia", "--amd", "--m-series", "--cpu").
std::string gpu_flag_for(Device device);
// Accelerator flags for the workspace installation: MOVELTA_GPU_FLAGS when
// set, else the flag of the detected device.
std::vector<std::string> comfy_gpu_flags();
// The device an install with these flags sets up; the detected one when no
// flag names a device.
Device device_for_flags(const std::vector<std::string>& flags, const fs::path& root = "/");

// The runtime record in the data directory: which device it was installed for.
fs::path runtime_record_path(const fs::path& data_dir);
std::optional<Device> read_runtime_device(const fs::path& data_dir);
Status write_runtime_device(const fs::path& data_dir, Device device);

// The longest silence a workflow run may have, in seconds:
// MOVELTA_RUN_IDLE_TIMEOUT when it is a positive number, else 600, or 3600
// on a CPU-only runtime whose nodes take far longer.
std::uint32_t run_idle_timeout(std::optional<Device> device);
inline constexpr const char* kRunIdleTimeoutVariable = "MOVELTA_RUN_IDLE_TIMEOUT";
// comfy-cli from MOVELTA_COMFY_CLI, else from `which comfy`.
std::optional<fs::path> default_comfy_cli_path();
// A regular file, following symbolic links; false on any error.
bool regular_file_exists(const fs::path& p);

}  // namespace movelta
