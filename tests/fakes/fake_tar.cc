// Double of tar, for unpacking the uv release archive.
//
// "-xzf A -C D --strip-components=1" puts D/uv in place as a symbolic link to
// the uv double beside this program (as the real archive's one top-level
// folder, stripped, would). A missing archive fails as tar does (exit 2).
// Script keys (per call, see fake_common.h): "exit", "signal", "delay_ms",
// "stderr"; with a non-zero "exit" or a "signal" nothing is unpacked.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fake_common.h"

namespace fs = std::filesystem;

// The folder of this program, found as the shell found it.
static fs::path self_dir(const std::string& argv0) {
  std::error_code ec;
  if (argv0.find('/') != std::string::npos) return fs::canonical(argv0, ec).parent_path();
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path candidate = fs::path(p.substr(start, end - start)) / argv0;
    if (::access(candidate.c_str(), X_OK) == 0) return fs::canonical(candidate, ec).parent_path();
    start = end + 1;
  }
  return {};
}

int main(int argc, char** argv) {
  int index = fake::log_invocation("tar", argc, argv);
  fake::Json call = fake::script_for_call(fake::script("tar"), index);
  if (!call.is_object()) call = fake::Json::object();

  std::string archive, dest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-xzf" || a == "-xf") && i + 1 < argc) archive = argv[++i];
    else if (a == "-C" && i + 1 < argc) dest = argv[++i];
  }

  fake::sleep_ms(call.value("delay_ms", 0L));
  if (call.contains("stderr")) {
    for (const auto& line : call["stderr"]) fake::write_all(2, line.get<std::string>() + "\n");
  }
  if (call.contains("signal") || call.value("exit", 0) != 0) fake::finish(call);

  std::error_code ec;
  if (archive.empty() || !fs::is_regular_file(archive, ec)) {
    fake::write_all(2, "tar: " + archive + ": Cannot open: No such file or directory\n");
    std::_Exit(2);
  }
  if (dest.empty()) dest = ".";
  fs::path uv = fs::path(dest) / "uv";
  fs::remove(uv, ec);
  fs::create_symlink(self_dir(argv[0]) / "uv", uv, ec);
  if (ec) {
    fake::write_all(2, "tar: " + uv.string() + ": " + ec.message() + "\n");
    std::_Exit(2);
  }
  fake::finish(call, 0);
}
