/*
 * Runs a server as a child process with its output sent to a log, and polls it over HTTP until it
 * answers or ends. The struct owns the child, whose destructor kills and reaps it; the two command
 * builders supply what to start.
 */
#include "tests/support/server_process.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "backend/runtime/http.h"
#include "tests/support/process_state.h"
#include "tests/support/test_support.h"

namespace movelta::testing {

using namespace std::chrono_literals;

std::string ServerProcess::start(const Command& cmd, const fs::path& log_path, std::uint16_t port,
                                  const std::string& probe) {
  log = log_path;
  url = "http://127.0.0.1:" + std::to_string(port);
  // The program arrives as $0 and its arguments as "$@", so none needs quoting. With exec the
  // server takes over the shell's pid, the one polled and killed later.
  Command logged("/bin/sh", {"-c", "exec \"$0\" \"$@\" >\"$MOVELTA_TEST_SERVER_LOG\" 2>&1", cmd.program});
  logged.args.insert(logged.args.end(), cmd.args.begin(), cmd.args.end());
  logged.cwd = cmd.cwd;
  logged.env_set = cmd.env_set;
  // Must follow the copy of env_set, which would overwrite it.
  logged.set_env("MOVELTA_TEST_SERVER_LOG", log.string());
  auto spawned = Child::spawn(logged, Command::Stdio::Null, Command::Stdio::Inherit, Command::Stdio::Inherit);
  if (!spawned) return spawned.error().to_string();
  child.emplace(std::move(spawned).value());
  for (;;) {
    auto answer = http_get(url + probe, 5s);
    if (answer && answer->status == 200) return {};
    // Nothing has waited for the child yet, so a server that died is a zombie here, which
    // process_ended counts as ended.
    if (process_ended(child->pid())) return "the server ended before it answered:\n" + read_file(log);
    std::this_thread::sleep_for(200ms);
  }
}

// The negative pid signals the whole group, helpers included; wait then reaps the child.
ServerProcess::~ServerProcess() {
  if (!child) return;
  ::kill(-child->pid(), SIGKILL);
  (void)child->wait();
}

Command comfyui_command(const fs::path& repo, const fs::path& base, std::uint16_t port,
                        const std::vector<std::string>& more_args) {
  Command comfyui((repo / ".venv" / "bin" / "python").string(),
                  {"main.py", "--cpu", "--listen", "127.0.0.1", "--port", std::to_string(port), "--base-directory",
                   base.string(), "--database-url", "sqlite:///:memory:", "--disable-auto-launch"});
  for (const auto& arg : more_args) comfyui.arg(arg);
  comfyui.cwd = repo;
  return comfyui;
}

Command comfyui_double_command(std::uint16_t port, const std::vector<std::string>& args) {
  Command server(FakeTools::tool("comfyui_server").string(), {"--port", std::to_string(port), "--"});
  for (const auto& arg : args) server.arg(arg);
  return server;
}

}  // namespace movelta::testing
