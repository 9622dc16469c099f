// What an install of the runtime would do, told before it starts: what it
// installs, how much of it is model files and how large they are by the
// manifest, where it all goes and which device it sets up. The first-run
// screen says it so that nobody starts a download of many gigabytes blind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/config.h"
#include "backend/core/types.h"

namespace movelta {

namespace fs = std::filesystem;

struct InstallPlan {
  // Where everything goes: the data directory.
  fs::path data_dir;
  // comfy-cli is installed (there is none to adopt).
  bool comfy_cli = false;
  // The ComfyUI workspace (its core with torch, or what it still lacks) is
  // installed.
  bool workspace = false;
  // The folder names of the node packs installed, in table order.
  std::vector<std::string> node_packs;
  // The model files downloaded, each once, and their sizes by the manifest
  // added up: the figure the download itself starts from.
  std::size_t model_files = 0;
  std::uint64_t model_bytes = 0;
  // The device the runtime is installed for; none with a server elsewhere,
  // which has its own.
  std::optional<Device> device;

  bool operator==(const InstallPlan&) const = default;
};

// Looks at the file system only, as ensure_runtime does before each step.
InstallPlan plan_install(const AppConfig& config);

// {"data_dir", "comfy_cli", "workspace", "node_packs", "model_files",
// "model_bytes", "device"} in that order; no device is null.
WireJson to_json(const InstallPlan& plan);

}  // namespace movelta
