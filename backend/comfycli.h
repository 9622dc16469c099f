// The driver of comfy-cli: the only way the backend acts on ComfyUI.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/config.h"
#include "backend/process.h"
#include "backend/result.h"

namespace movelta {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct ServerInfo {
  std::string url;
  std::optional<std::uint32_t> pid;
  std::uint16_t port = 0;
};

struct UploadInfo {
  std::string local_path;
  std::string cloud_name;
  std::string subfolder;
};

struct RunResult {
  std::string status;
  std::optional<std::string> prompt_id;
  std::optional<double> elapsed_seconds;
  std::vector<std::string> executed_node_ids;
};

using RunEventCallback = std::function<void(Json event)>;

class ComfyCli {
 public:
  static constexpr const char* kHost = "127.0.0.1";
  static constexpr std::uint16_t kPort = 8288;

  fs::path cli_path;
  fs::path workspace;
  std::string host = kHost;
  std::uint16_t port = kPort;

  static ComfyCli from_config(const AppConfig& config);

  // The workspace's Python: <repo>/.venv/bin/python (not checked).
  fs::path venv_python() const;
  // cli_path --skip-prompt --json|--json-stream --workspace <ws> <words...>,
  // without CONDA_PREFIX and VIRTUAL_ENV, with the tool's folder first on PATH.
  Command command_with_json(const std::vector<std::string>& words, bool streaming) const;

  Status install_workspace(const std::string& version, const std::vector<std::string>& flags) const;
  Status download_model(const std::string& url, const std::string& relative_path,
                        const fs::path& destination) const;

  // Whether something accepts TCP connections on host:port.
  bool server_running() const;
  Result<ServerInfo> launch_background() const;
  Status stop() const;

  Result<std::vector<UploadInfo>> upload(const std::vector<fs::path>& files) const;
  // Runs a workflow to its end; every event reaches on_event on this thread.
  Result<RunResult> run_wait(const fs::path& workflow, std::uint32_t timeout_seconds,
                             const RunEventCallback& on_event) const;
};

// The data of a successful envelope (empty when absent or null), or the
// ComfyCliFailed error of a failed one.
Result<std::optional<Json>> parse_envelope(const Json& envelope);

std::optional<std::string> node_id_from_event(const Json& event);
std::optional<float> progress_fraction_from_event(const Json& event);

}  // namespace movelta
