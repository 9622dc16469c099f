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

int main(int argc, char** argv) {
  fake::Json call = fake::begin_call("tar", argc, argv);

  std::string archive, dest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-xzf" || a == "-xf") && i + 1 < argc) archive = argv[++i];
    else if (a == "-C" && i + 1 < argc) dest = argv[++i];
  }

  fake::run_common(call);

  std::error_code ec;
  if (archive.empty() || !fs::is_regular_file(archive, ec)) {
    fake::write_all(2, "tar: " + archive + ": Cannot open: No such file or directory\n");
    std::_Exit(2);
  }
  if (dest.empty()) dest = ".";
  fs::path uv = fs::path(dest) / "uv";
  fs::remove(uv, ec);
  fs::create_symlink(fs::path(fake::self_dir(argv[0])) / "uv", uv, ec);
  if (ec) {
    fake::write_all(2, "tar: " + uv.string() + ": " + ec.message() + "\n");
    std::_Exit(2);
  }
  fake::finish(call, 0);
}
