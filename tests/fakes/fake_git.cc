// Double of git, for cloning the node packs.
//
// "clone [--depth N] URL DEST" creates the folder DEST. Script keys (per call,
// see fake_common.h), optionally chosen by URL through "urls":
// {"<url suffix>": {...}}, whose entry overrides the call's keys:
//   "requirements": text written to DEST/requirements.txt (none without it)
//   "exit", "signal", "delay_ms", "stderr": as in fake_common.h; with a
//   non-zero "exit" or a "signal" nothing is cloned
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_common.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  fake::Json call = fake::begin_call("git", argc, argv);

  std::vector<std::string> positional;
  bool clone = argc > 1 && std::string(argv[1]) == "clone";
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--depth" && i + 1 < argc) ++i;
    else if (!a.empty() && a[0] != '-') positional.push_back(a);
  }
  std::string url = positional.size() > 0 ? positional[0] : "";
  fake::apply_url_entry(call, url);

  fake::run_common(call);
  if (!clone || positional.empty()) {
    fake::write_all(2, "usage: git clone [--depth <n>] <repo> [<dir>]\n");
    fake::finish(call, 129);
  }

  fs::path dest = positional.size() > 1 ? fs::path(positional[1]) : fs::path(url).filename();
  std::error_code ec;
  if (fs::exists(dest, ec) && !fs::is_empty(dest, ec)) {
    fake::write_all(2, "fatal: destination path '" + dest.string() + "' already exists and is not an empty directory.\n");
    std::_Exit(128);
  }
  fs::create_directories(dest, ec);
  if (ec) {
    fake::write_all(2, "fatal: could not create work tree dir '" + dest.string() + "': " + ec.message() + "\n");
    std::_Exit(128);
  }
  if (call.contains("requirements")) {
    std::ofstream(dest / "requirements.txt") << call["requirements"].get<std::string>();
  }
  fake::finish(call, 0);
}
