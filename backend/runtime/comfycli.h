// The driver of comfy-cli, for what the backend leaves to it: installing
// the workspace, downloading models, launching and stopping the local
// ComfyUI server. Prompts go to the server's own API (comfy_server.h,
// comfy_run.h). Here too: the reading of comfy-cli's envelopes, and the
// causes of failures in the forms comfy-cli and ComfyUI give them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/config.h"
#include "backend/core/process.h"
#include "backend/core/result.h"

namespace movelta {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct ServerInfo {
  std::string url;
  std::optional<std::uint32_t> pid;
  std::uint16_t port = 0;
};

// The wait for a port that accepts connections but has no answering server,
// before a launch: at most `looks` looks, `pause` apart.
struct PortWait {
  int looks = 20;
  std::chrono::milliseconds pause{500};
};

// Called while a model downloads, every kDownloadWatchInterval, with the
// bytes the download has on disk so far (see downloaded_bytes), on the
// thread that downloads.
using DownloadWatch = std::function<void(std::uint64_t bytes_on_disk)>;
inline constexpr std::chrono::milliseconds kDownloadWatchInterval{500};

// Uploads beyond this many MiB are refused: the launched server is told to
// take them, and larger videos are refused before the upload.
inline constexpr std::uint64_t kMaxUploadMiB = 2048;

class ComfyCli {
 public:
  static constexpr const char* kHost = "127.0.0.1";
  static constexpr std::uint16_t kPort = kComfyPort;

  fs::path cli_path;
  fs::path workspace;
  std::string host = kHost;
  std::uint16_t port = kPort;
  PortWait port_wait;
  // The home folder comfy-cli and the server it launches run with; empty
  // leaves HOME as it is.
  fs::path home;
  // The device the runtime was installed for; none before an install (the
  // launch then goes by the machine's own device).
  std::optional<Device> device;
  // The wait for the port to be free after a stop.
  PortWait stop_wait{40, std::chrono::milliseconds(250)};
  // Whether host:port is a ComfyUI server elsewhere, which this program
  // neither launches nor stops: it belongs to whoever runs it.
  bool remote = false;

  static ComfyCli from_config(const AppConfig& config);

  // The workspace's Python: <repo>/.venv/bin/python (not checked).
  fs::path venv_python() const;
  // cli_path --skip-prompt --json --where local --workspace <ws>
  // <words...>, without CONDA_PREFIX, VIRTUAL_ENV and any COMFY_*
  // setting, with the tool's folder first on PATH, and with `home` as HOME
  // while the user's caches stay where they were.
  Command command_with_json(const std::vector<std::string>& words) const;
  // Whether the runtime runs on the CPU alone (ComfyUI then needs --cpu).
  bool cpu_only() const;
  // The base address of the server, "http://127.0.0.1:8288" (an IPv6
  // address in brackets).
  std::string base_url() const;
  // The log of a server that comfy-cli launched in the background.
  fs::path server_log_path() const;
  // Whether comfy-cli, under Movelta's home folder, records a background
  // server of its own on this port.
  bool launched_server_recorded() const;
  // Whether a server's /system_stats shows it was launched for this
  // workspace (its --base-directory is the workspace's repository).
  bool serves_this_workspace(const std::string& system_stats) const;

  Status install_workspace(const std::string& version, const std::vector<std::string>& flags) const;
  // Downloads a model file into place through a temporary name (see
  // partial_download_path); the watch, if any, sees its bytes grow.
  Status download_model(const std::string& url, const std::string& relative_path, const fs::path& destination,
                        const DownloadWatch& watch = {}) const;

  // Whether something accepts TCP connections on host:port.
  bool server_running() const;
  // Whether the server on host:port is one Movelta launched: one that
  // answers names this workspace in its status (serves_this_workspace); one
  // that does not answer yet (starting, or hung) is recorded by comfy-cli
  // under Movelta's home. Never a server elsewhere.
  bool movelta_server_running() const;
  Result<ServerInfo> launch_background() const;
  // Stops the server this program launched; a remote one is left alone.
  Status stop() const;
};

// Where a model file is downloaded to before it takes its name:
// ".<name>.partial" beside it.
fs::path partial_download_path(const fs::path& destination);

// The bytes a download of `destination` has on disk so far: comfy-cli
// streams into "<temporary name>.<8 characters>.part" beside the temporary
// name and renames the part onto it once whole, so the larger of the two
// (the part's size, then the whole file's); 0 when neither is there.
std::uint64_t downloaded_bytes(const fs::path& destination);

// The data of a successful envelope (empty when absent or null), or the
// ComfyCliFailed error of a failed one: its message, then the cause that
// comfy-cli gives in "error.details" (see failure_cause).
Result<std::optional<Json>> parse_envelope(const Json& envelope);

// The cause of a failed envelope in a few lines: each rejected node as
// "node <id> (<class>): <message>: <details>", a node's exception with the
// end of its traceback, or the end of a failed launch's server log. Empty
// when the envelope carries none; never more than kMaxCauseLines lines.
inline constexpr std::size_t kMaxCauseLines = 20;
std::string failure_cause(const Json& error);

// The last lines of a text (blank lines skipped), each shortened to a
// readable width.
std::vector<std::string> last_lines(std::string_view text, std::size_t count);

}  // namespace movelta
