// Provisioning of the local machine-learning runtime: uv, comfy-cli, the
// ComfyUI workspace with its Python packages and core patch, the node packs
// and the model files, all under the data directory. Every step looks at the
// file system first (or at the record of its success that it left there) and
// is skipped when its result is already there.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/runtime/comfycli.h"
#include "backend/core/config.h"
#include "backend/core/result.h"
#include "backend/core/types.h"

namespace movelta {

namespace fs = std::filesystem;

enum class BootstrapStep { ComfyCli, Workspace, NodePacks, Models };

// "comfy_cli", "workspace", "node_packs", "models".
std::string_view to_string(BootstrapStep step);

struct BootstrapProgress {
  BootstrapStep step = BootstrapStep::ComfyCli;
  std::string message;
  // Of the whole install, 0 to 1.
  float fraction = 0.0f;
  // While the model files download, across all the files of this install:
  // the bytes done and in all (see DownloadTally), the bytes per second over
  // the last few seconds and the whole seconds left at that rate. None where
  // nothing downloads, or where a figure is not known yet.
  std::optional<std::uint64_t> bytes_done = std::nullopt;
  std::optional<std::uint64_t> bytes_total = std::nullopt;
  std::optional<std::uint64_t> bytes_per_second = std::nullopt;
  std::optional<std::uint64_t> seconds_left = std::nullopt;

  bool operator==(const BootstrapProgress&) const = default;
};

using BootstrapCallback = std::function<void(const BootstrapProgress&)>;

// {"step", "message", "fraction", "bytes_done", "bytes_total",
// "bytes_per_second", "seconds_left"} in that order; a figure that is none
// is null.
WireJson to_json(const BootstrapProgress& progress);

inline constexpr const char* COMFY_CLI_VERSION = "1.19.0";
inline constexpr const char* COMFY_CORE_VERSION = "0.34.2";
inline constexpr const char* TORCH_VERSION = "2.12.1";
inline constexpr const char* TORCHVISION_VERSION = "0.27.1";

// The prebuilt uv release for the machine this program is built for.
#if defined(__APPLE__) && defined(__aarch64__)
inline constexpr const char* UV_RELEASE_ASSET = "uv-aarch64-apple-darwin.tar.gz";
#elif defined(__APPLE__) && defined(__x86_64__)
inline constexpr const char* UV_RELEASE_ASSET = "uv-x86_64-apple-darwin.tar.gz";
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr const char* UV_RELEASE_ASSET = "uv-x86_64-unknown-linux-gnu.tar.gz";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr const char* UV_RELEASE_ASSET = "uv-aarch64-unknown-linux-gnu.tar.gz";
#else
#error "no uv release archive is known for this platform"
#endif

// Where the uv archive is downloaded from; its checksum is this plus ".sha256".
std::string uv_archive_url();

struct NodePack {
  std::string folder_name;
  std::string repo_url;
  // The commit that is installed: a pack's default branch changes shape often.
  std::string commit;
};

extern const std::array<NodePack, 2> NODE_PACKS;
inline constexpr std::array<const char*, 3> NODE_PACK_EXTRA_DEPS = {"comfy-env", "smplx", "einops"};

// The one ComfyUI core file that needs a change to run on Apple's GPU back end,
// relative to the repository, and the text that marks it as changed.
inline constexpr const char* CORE_PATCH_TARGET = "comfy/ldm/sam3d_body/mhr/mhr_rig.py";
inline constexpr const char* MPS_PATCH_MARKER = "MOVELTA-MPS-PATCH";

struct PatchEdit {
  std::string_view find;
  std::string_view replacement;
};

// Applied in order, each to the first occurrence of its find text.
extern const std::array<PatchEdit, 2> CORE_PATCH_EDITS;

// Brings the runtime to completion, reporting each phase; with a remote
// server that is comfy-cli alone. Only config.comfy_cli may change, and it
// keeps its new value even on failure.
Status ensure_runtime(AppConfig& config, const BootstrapCallback& on_progress);

// The comfy-cli an install would use without installing one: the
// configured one, the launcher in <data>/bin, else the one default_comfy_cli_path
// finds; none when there is none of them.
std::optional<fs::path> present_comfy_cli(const AppConfig& config);

// The device an install sets up: that of a workspace whose core stays, as
// recorded; else (a new core, or a workspace installed before its device was
// recorded, which was installed with them) that of the accelerator flags.
Device install_device(const AppConfig& config, bool new_core);

// <data>/bin/uv, downloaded (and checked against its published checksum) and
// unpacked when it is not there yet.
Result<fs::path> ensure_uv(const fs::path& data_dir);

// Installs comfy-cli as a uv tool whose launcher lands in <data>/bin/comfy.
Status install_comfy_cli(const fs::path& data_dir);

// The steps of the workspace's own install, in order: the core (comfy-cli's
// install with the accelerator flags), torch and torchvision pinned from the
// package index of the device, the core patch.
enum class WorkspaceStep { Core, TorchPin, CorePatch };

// Each step's success is recorded in this file of the workspace's
// repository, as each pack's is in its marker, so that an install redoes
// what did not succeed: the core when its files are missing (the record is
// then made anew), the torch pin unless the record names these pins, the
// core patch unless the record says it was applied.
inline constexpr const char* WORKSPACE_RECORD = ".movelta-workspace.json";

// The steps that have not succeeded in the configured workspace, in order.
std::vector<WorkspaceStep> unfinished_workspace_steps(const AppConfig& config);

// Records a step's success in the workspace.
Status record_workspace_step(const fs::path& workspace, WorkspaceStep step);

// Runs the given steps in order, recording each once it succeeded.
Status complete_workspace(const ComfyCli& cli, const fs::path& data_dir, const std::vector<std::string>& flags,
                          Device device, const std::vector<WorkspaceStep>& steps);

// The package-index arguments under which torch is built for a device
// (PyTorch's own index on Linux, where the default index has the CUDA build
// only; none on macOS).
std::vector<std::string> torch_index_args(Device device);

// uv pip install --python <workspace python> <packages...>
Status install_venv_deps(const ComfyCli& cli, const fs::path& uv, const std::vector<std::string>& packages);

// Patches the core file of the workspace's repository, whole or not at all:
// a file already patched is left as it is, and one that is missing or lacks
// the text an edit changes is left as it was and reported as not patched,
// with the reason.
Status apply_core_patches(const fs::path& workspace);

// Each installed pack holds this file: its commit, written once its
// requirements and its install.py have succeeded.
inline constexpr const char* PACK_MARKER = ".movelta-pack.json";

// The packs (in table order) that are not installed at their commit: no
// folder of that exact name, or one without a marker naming the pack's
// commit (a clone cut short, or an install made before packs were pinned).
std::vector<NodePack> missing_node_packs(const fs::path& custom_nodes_dir);

// Installs the given packs at their commits, as ComfyUI's own tooling does:
// each is fetched into a staging folder and moved into place (replacing an
// unfinished one), then its requirements and its install.py run with the
// workspace's Python, and its marker is written; then the extra deps.
Status install_node_packs(const ComfyCli& cli, const fs::path& data_dir, const std::vector<NodePack>& packs);

}  // namespace movelta
