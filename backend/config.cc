/*
 * Works out the backend's paths and installation flags from environment variables and from what is
 * on disk. Loading takes the platform's configuration folder, fails if there is none, and derives
 * the other paths from it by plain joining, creating nothing. The one child process is `which`,
 * started when neither the data folder nor the environment supplies a comfy-cli. Nothing is
 * cached, so a later call sees files and variables as they are then.
 */
#include "backend/config.h"

#include <cstdlib>

#include "backend/process.h"
#include "backend/types.h"

namespace movelta {

namespace {

// A value that is not valid UTF-8 counts as unset, while a variable set to nothing gives an empty
// string.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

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
  return for_data_dir(*base / "Movelta");
}

AppConfig AppConfig::for_data_dir(fs::path data_dir) {
  AppConfig c;
  fs::path launcher = data_dir / "bin" / "comfy";
  if (regular_file_exists(launcher)) {
    c.comfy_cli = launcher;
  } else {
    c.comfy_cli = default_comfy_cli_path().value_or(fs::path("comfy"));
  }
  c.comfy_workspace = data_dir / "comfy";
  c.jobs_dir = data_dir / "jobs";
  // Moved last, because the lines above still read data_dir.
  c.data_dir = std::move(data_dir);
  return c;
}

// The fallback is not checked for existence, so workspace_provisioned looks for main.py again.
fs::path workspace_repo_dir(const fs::path& workspace) {
  if (regular_file_exists(workspace / "main.py")) return workspace;
  return workspace / "ComfyUI";
}

bool AppConfig::workspace_provisioned() const {
  fs::path repo = workspace_repo_dir(comfy_workspace);
  if (!regular_file_exists(repo / "main.py")) return false;
  return regular_file_exists(repo / ".venv" / "bin" / "python") ||
         regular_file_exists(repo / ".venv" / "Scripts" / "python.exe");
}

std::vector<std::string> comfy_gpu_flags() {
  auto value = env_text("MOVELTA_GPU_FLAGS");
  if (!value) {
#ifdef __APPLE__
    return {"--m-series"};
#else
    // comfy-cli refuses --m-series off macOS; the CPU build runs everywhere.
    return {"--cpu"};
#endif
  }
  std::vector<std::string> flags;
  size_t start = 0;
  // `<=` lets start reach the end after a trailing comma: "a," gives "a", then an empty piece that
  // is dropped, and start becomes 3, past the size of 2.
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
  std::string path = trim(utf8_lossy(out->out));
  if (path.empty()) return std::nullopt;
  return fs::path(path);
}

}  // namespace movelta
