// The driver of comfy-cli: the only way the backend acts on ComfyUI.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/config.h"
#include "backend/json_reader.h"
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

// The wait for a port that accepts connections but has no answering server,
// before a launch: at most `looks` looks, `pause` apart.
struct PortWait {
  int looks = 20;
  std::chrono::milliseconds pause{500};
};

class ComfyCli {
 public:
  static constexpr const char* kHost = "127.0.0.1";
  static constexpr std::uint16_t kPort = 8288;

  fs::path cli_path;
  fs::path workspace;
  std::string host = kHost;
  std::uint16_t port = kPort;
  PortWait port_wait;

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

// Readers of envelope data. `at` is the JSON pointer of `data` inside `doc`,
// whose duplicated members make the data unreadable.
Read<UploadInfo> read_upload_info(const Json& data, const JsonDoc& doc, const std::string& at);
Read<std::vector<UploadInfo>> read_uploads(const Json& data, const JsonDoc& doc, const std::string& at);
Read<RunResult> read_run_result(const Json& data, const JsonDoc& doc, const std::string& at);

// What one line of a run's standard output means.
struct RunLine {
  enum class Kind {
    Skip,           // not JSON
    Event,          // `event` holds the value
    Result,         // a successful envelope: `result`
    Failure,        // a failed envelope: `text` is the failure's display text
    UnreadableResult,  // a successful envelope whose data is no RunResult: `text`
  };
  Kind kind = Kind::Skip;
  Json event;
  std::optional<RunResult> result;
  std::string text;
};
RunLine read_run_line(std::string_view line);

std::optional<std::string> node_id_from_event(const Json& event);
std::optional<float> progress_fraction_from_event(const Json& event);

}  // namespace movelta
