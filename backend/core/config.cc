/*
 * Gathers the app's configuration from environment variables, files in the data directory and the
 * machine itself. AppConfig::load finds the per-user folder, reads the server variable, has
 * for_data_dir fill in paths, launcher and recorded device, and applies the settings file last.
 * That order matters: use_settings takes a server from the file only if the config holds none yet,
 * which is how the environment wins. The device names written to runtime.json are those of
 * to_string, and device_from_name reads them back.
 */
#include "backend/core/config.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "backend/core/files.h"
#include "backend/core/process.h"
#include "backend/core/settings.h"
#include "backend/core/types.h"

namespace movelta {

namespace {

// A value that is not UTF-8 counts as unset; an empty one does not, and comes back as an empty
// string.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  // A blank string ends here, since substr would throw on a start of npos.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::string_view to_string(Device device) {
  switch (device) {
    case Device::Cpu: return "cpu";
    case Device::Cuda: return "cuda";
    case Device::Rocm: return "rocm";
    case Device::Mps: return "mps";
  }
  return "cpu";
}

// Searches the names of to_string, so the match is exact ("CUDA" gives nothing) and a new device
// must join this list to be read back.
std::optional<Device> device_from_name(std::string_view name) {
  for (Device d : {Device::Cpu, Device::Cuda, Device::Rocm, Device::Mps}) {
    if (to_string(d) == name) return d;
  }
  return std::nullopt;
}

bool regular_file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> platform_config_dir() {
  const char* home = std::getenv("HOME");
  auto absolute = [](const char* v) { return v && v[0] == '/'; };
#ifdef __APPLE__
  if (!absolute(home)) return std::nullopt;
  return fs::path(home) / "Library" / "Application Support";
#else
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); absolute(xdg)) return fs::path(xdg);
  if (!absolute(home)) return std::nullopt;
  return fs::path(home) / ".config";
#endif
}

Result<AppConfig> AppConfig::load() {
  auto base = platform_config_dir();
  if (!base) return BackendError::other("no app data dir on this OS");
  // A bad server variable fails the whole load, while a bad settings file further down only fills
  // settings_problem and leaves a usable config.
  auto remote = remote_server_setting();
  if (!remote) return std::move(remote).error();
  AppConfig config = for_data_dir(*base / "Movelta");
  config.remote_server = std::move(*remote);
  if (Status used = use_settings(config); !used) config.settings_problem = used.error().to_string();
  return config;
}

Status use_settings(AppConfig& config) {
  auto settings = read_settings(config.data_dir);
  if (!settings) return std::move(settings).error();
  // Works on a copy, so that a failure leaves the config as it was. With an address already set,
  // comfy_url is not even parsed.
  std::optional<ComfyServerAddress> remote = config.remote_server;
  if (!remote && settings->comfy_url) {
    auto address = parse_comfy_server_url(*settings->comfy_url);
    if (!address) {
      return BackendError::other("comfy_url in " + settings_path(config.data_dir).string() + ": " +
                                 address.error().to_string());
    }
    remote = std::move(*address);
  }
  config.remote_server = std::move(remote);
  config.blender = settings->blender;
  return Status::success();
}

Result<std::optional<ComfyServerAddress>> remote_server_setting() {
  const char* raw = std::getenv(kComfyUrlVariable);
  if (!raw) return std::optional<ComfyServerAddress>();
  const std::string value = utf8_lossy(raw);
  // Blank counts as unset, not as a malformed URL.
  if (trim(value).empty()) return std::optional<ComfyServerAddress>();
  auto address = parse_comfy_server_url(value);
  if (!address) return BackendError::other(std::string(kComfyUrlVariable) + ": " + address.error().to_string());
  return std::optional<ComfyServerAddress>(std::move(*address));
}

AppConfig AppConfig::for_data_dir(fs::path data_dir) {
  AppConfig c;
  fs::path launcher = data_dir / "bin" / "comfy";
  if (regular_file_exists(launcher)) {
    c.comfy_cli = launcher;
  } else {
    // Reached only without a launcher in the data directory, as this lookup may run a program.
    c.comfy_cli = default_comfy_cli_path().value_or(fs::path("comfy"));
  }
  c.comfy_workspace = data_dir / "comfy";
  c.jobs_dir = data_dir / "jobs";
  c.device = read_runtime_device(data_dir);
#ifdef MOVELTA_TEST_HOOKS
  // Test builds only: a test runs its servers on a free port of its own.
  if (const char* port = std::getenv("MOVELTA_TEST_COMFY_PORT"); port && *port) {
    c.comfy_port = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
  }
#endif
  // Moved last, because the lines above still read data_dir.
  c.data_dir = std::move(data_dir);
  return c;
}

fs::path workspace_repo_dir(const fs::path& workspace) {
  if (regular_file_exists(workspace / "main.py")) return workspace;
  return workspace / "ComfyUI";
}

bool AppConfig::workspace_provisioned() const {
  fs::path repo = workspace_repo_dir(comfy_workspace);
  // workspace_repo_dir falls back to the ComfyUI folder without looking inside, so main.py is
  // checked again here.
  if (!regular_file_exists(repo / "main.py")) return false;
  return regular_file_exists(repo / ".venv" / "bin" / "python") ||
         regular_file_exists(repo / ".venv" / "Scripts" / "python.exe");
}

// The paths joined to root have no leading slash; an absolute one would replace root instead of
// extending it.
Device detect_device(const fs::path& root) {
#ifdef __APPLE__
  (void)root;
#if defined(__aarch64__)
  return Device::Mps;
#else
  return Device::Cpu;
#endif
#else
  // A loaded NVIDIA kernel driver; ROCm's compute device node.
  if (path_exists(root / "proc/driver/nvidia/version") || path_exists(root / "dev/nvidiactl")) return Device::Cuda;
  if (path_exists(root / "dev/kfd")) return Device::Rocm;
  return Device::Cpu;
#endif
}

std::string gpu_flag_for(Device device) {
  switch (device) {
    case Device::Cuda: return "--nvidia";
    case Device::Rocm: return "--amd";
    case Device::Mps: return "--m-series";
    case Device::Cpu: return "--cpu";
  }
  return "--cpu";
}

// The first flag that names a device wins: "--x", "--amd", "--cpu" gives Rocm. The machine is
// examined only when none does.
Device device_for_flags(const std::vector<std::string>& flags, const fs::path& root) {
  for (const auto& flag : flags) {
    for (Device d : {Device::Cuda, Device::Rocm, Device::Mps, Device::Cpu}) {
      if (flag == gpu_flag_for(d)) return d;
    }
  }
  return detect_device(root);
}

fs::path runtime_record_path(const fs::path& data_dir) { return data_dir / "runtime.json"; }

std::optional<Device> read_runtime_device(const fs::path& data_dir) {
  auto text = read_file_bytes(runtime_record_path(data_dir));
  if (!text) return std::nullopt;
  // With exceptions off, broken JSON yields a discarded value, which is no object and so reads as
  // no record.
  auto record = nlohmann::json::parse(*text, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  auto device = record.find("device");
  if (device == record.end() || !device->is_string()) return std::nullopt;
  return device_from_name(device->get<std::string>());
}

Status write_runtime_device(const fs::path& data_dir, Device device) {
  nlohmann::json record = {{"device", std::string(to_string(device))}};
  return write_file_atomic(runtime_record_path(data_dir), record.dump(2) + "\n");
}

std::uint32_t run_idle_timeout(std::optional<Device> device) {
  if (auto value = env_text(kRunIdleTimeoutVariable)) {
    char* end = nullptr;
    unsigned long seconds = std::strtoul(value->c_str(), &end, 10);
    // The whole text must be a number from 1 to what 32 bits hold: "90" is taken, while "90s", "0"
    // and an empty value fall through to the defaults.
    if (end != value->c_str() && *end == '\0' && seconds > 0 && seconds <= 0xFFFFFFFFul) {
      return static_cast<std::uint32_t>(seconds);
    }
  }
  // An unknown device compares unequal to Cpu and gets the shorter limit.
  return device == Device::Cpu ? 3600 : 600;
}

std::vector<std::string> comfy_gpu_flags() {
  auto value = env_text("MOVELTA_GPU_FLAGS");
  // Only an unset variable leads to detection; one set to an empty string means no flags.
  if (!value) return {gpu_flag_for(detect_device())};
  std::vector<std::string> flags;
  size_t start = 0;
  // For "--a,,--b" start goes 0, 4, 5, 9: the empty piece at 4 is skipped, and 9 is past the size
  // of 8, which ends the loop.
  while (start <= value->size()) {
    size_t end = value->find(',', start);
    if (end == std::string::npos) end = value->size();
    if (end > start) flags.push_back(value->substr(start, end - start));
    start = end + 1;
  }
  return flags;
}

std::optional<fs::path> default_comfy_cli_path() {
  if (auto env = env_text("MOVELTA_COMFY_CLI"); env && regular_file_exists(*env)) return fs::path(*env);
  auto out = run_capture(Command("which", {"comfy"}));
  if (!out || !out->status.success()) return std::nullopt;
  // The output of which ends in a newline that must not become part of the path.
  std::string path = trim(utf8_lossy(out->out));
  if (path.empty()) return std::nullopt;
  return fs::path(path);
}

}  // namespace movelta
