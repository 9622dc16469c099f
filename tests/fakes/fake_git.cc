// Double of git, for fetching the node packs at their commits.
//
//   init [-q] DIR                          creates DIR/.git
//   -C DIR remote add origin URL           remembers URL as DIR's origin
//   -C DIR fetch --depth N origin COMMIT   "fetches" COMMIT: writes the pack's files into DIR
//   -C DIR checkout [-q] --detach FETCH_HEAD
//   clone [--depth N] URL DEST             creates DEST with the pack's files
// Script keys (per call, see fake_common.h); for fetch and clone also chosen
// by URL through "urls": {"<url suffix>": {...}}, whose entry overrides the
// call's keys:
//   "requirements": text written to requirements.txt (none without it)
//   "install_py": text written to install.py (none without it)
//   "commits": the commits the remote has; another one fails as git does
//   "exit", "signal", "delay_ms", "stderr": as in fake_common.h; with a
//   non-zero "exit" or a "signal" nothing is fetched
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_common.h"

namespace fs = std::filesystem;
using fake::Json;

namespace {

void write_pack_files(const Json& call, const fs::path& dest) {
  if (call.contains("requirements")) std::ofstream(dest / "requirements.txt") << call["requirements"].get<std::string>();
  if (call.contains("install_py")) std::ofstream(dest / "install.py") << call["install_py"].get<std::string>();
}

[[noreturn]] void usage(const Json& call) {
  fake::write_all(2, "usage: git [-C <path>] <command> [<args>]\n");
  fake::finish(call, 129);
}

}  // namespace

int main(int argc, char** argv) {
  Json call = fake::begin_call("git", argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  fs::path dir = ".";
  if (args.size() >= 2 && args[0] == "-C") {
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  std::string command = args.empty() ? "" : args[0];
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--depth" && i + 1 < args.size()) ++i;
    else if (!args[i].empty() && args[i][0] != '-') positional.push_back(args[i]);
  }
  std::error_code ec;

  if (command == "init") {
    fake::run_common(call);
    if (positional.empty()) usage(call);
    fs::create_directories(fs::path(positional[0]) / ".git", ec);
    fake::finish(call, ec ? 128 : 0);
  }
  if (command == "remote") {
    fake::run_common(call);
    if (positional.size() < 3 || positional[0] != "add") usage(call);
    std::ofstream(dir / ".git" / "origin") << positional[2];
    fake::finish(call, 0);
  }
  if (command == "checkout") {
    fake::run_common(call);
    fake::finish(call, 0);
  }
  if (command == "fetch") {
    std::string url;
    std::getline(std::ifstream(dir / ".git" / "origin"), url);
    fake::apply_url_entry(call, url);
    fake::run_common(call);
    if (positional.size() < 2) usage(call);
    const std::string& commit = positional[1];
    if (call.contains("commits")) {
      bool known = false;
      for (const auto& c : call["commits"]) known = known || c == commit;
      if (!known) {
        fake::write_all(2, "fatal: remote error: upload-pack: not our ref " + commit + "\n");
        std::_Exit(128);
      }
    }
    write_pack_files(call, dir);
    std::ofstream(dir / ".git" / "FETCH_HEAD") << commit << "\n";
    fake::finish(call, 0);
  }
  if (command == "clone") {
    std::string url = positional.empty() ? "" : positional[0];
    fake::apply_url_entry(call, url);
    fake::run_common(call);
    if (positional.empty()) usage(call);
    fs::path dest = positional.size() > 1 ? fs::path(positional[1]) : fs::path(url).filename();
    if (fs::exists(dest, ec) && !fs::is_empty(dest, ec)) {
      fake::write_all(2, "fatal: destination path '" + dest.string() + "' already exists and is not an empty directory.\n");
      std::_Exit(128);
    }
    fs::create_directories(dest, ec);
    write_pack_files(call, dest);
    fake::finish(call, 0);
  }
  fake::run_common(call);
  usage(call);
}
