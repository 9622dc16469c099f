// A server (a ComfyUI, a plain web server) that a test starts itself, as a
// child on a port of its own, its output in a log; killed with its process
// group at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "backend/core/process.h"

namespace movelta::testing {

namespace fs = std::filesystem;

struct ServerProcess {
  std::optional<Child> child;
  fs::path log;
  std::string url;

  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  // Starts `cmd` and waits, however long a loaded machine takes, until
  // GET `url + probe` answers 200; an empty string then, else why not.
  std::string start(const Command& cmd, const fs::path& log_path, std::uint16_t port, const std::string& probe);
};

// ComfyUI from the source tree `repo` (its venv's Python), on the CPU, on
// `port`, with every folder under `base` and its database in memory.
Command comfyui_command(const fs::path& repo, const fs::path& base, std::uint16_t port,
                        const std::vector<std::string>& more_args = {});

// The ComfyUI server double (tests/fakes/fake_comfyui_server.cc) on `port`,
// reporting `args` as its command line.
Command comfyui_double_command(std::uint16_t port, const std::vector<std::string>& args = {});

}  // namespace movelta::testing
