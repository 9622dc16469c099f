#include "fake_common.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fake {

std::string fake_dir() {
  const char* d = std::getenv("MOVELTA_FAKE_DIR");
  return d ? d : "";
}

void write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

static Json env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return v ? Json(v) : Json(nullptr);
}

int log_invocation(const std::string& tool, int argc, char** argv) {
  std::string dir = fake_dir();
  if (dir.empty()) return 0;
  Json entry;
  entry["tool"] = tool;
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  entry["argv"] = args;
  std::error_code ec;
  entry["cwd"] = std::filesystem::current_path(ec).string();
  Json env = Json::object();
  for (const char* name : {"PATH", "CONDA_PREFIX", "VIRTUAL_ENV", "UV_TOOL_DIR", "UV_TOOL_BIN_DIR"}) {
    env[name] = env_or_null(name);
  }
  entry["env"] = env;
  entry["pid"] = static_cast<long>(::getpid());
  std::string line = entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";

  // Count this tool's earlier calls and append, under an exclusive lock so
  // that concurrent doubles keep a consistent log.
  std::string path = dir + "/log.jsonl";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return 0;
  struct flock lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  while (::fcntl(fd, F_SETLKW, &lk) < 0 && errno == EINTR) {
  }
  int index = 0;
  {
    std::ifstream in(path);
    std::string l;
    while (std::getline(in, l)) {
      Json e = Json::parse(l, nullptr, false);
      if (e.is_object() && e.value("tool", "") == tool) ++index;
    }
  }
  write_all(fd, line);
  ::close(fd);
  return index;
}

Json script(const std::string& tool) {
  std::string dir = fake_dir();
  if (dir.empty()) return Json::object();
  std::ifstream in(dir + "/" + tool + ".json");
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  Json j = Json::parse(ss.str(), nullptr, false);
  return j.is_discarded() ? Json::object() : j;
}

Json script_for_call(const Json& s, int index) {
  if (s.is_object() && s.contains("calls") && s["calls"].is_array() && !s["calls"].empty()) {
    const Json& calls = s["calls"];
    return index < static_cast<int>(calls.size()) ? calls[index] : calls.back();
  }
  return s;
}

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void finish(const Json& call, int default_exit) {
  if (call.is_object() && call.contains("signal")) {
    int sig = call["signal"].get<int>();
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
  }
  int code = default_exit;
  if (call.is_object() && call.contains("exit")) code = call["exit"].get<int>();
  std::_Exit(code);
}

}  // namespace fake
