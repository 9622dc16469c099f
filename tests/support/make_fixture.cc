// Lays out test fixtures for tests written in other languages (the window
// tests): movelta-test-fixture complete-runtime DATA_DIR
// makes DATA_DIR a complete runtime whose comfy-cli is the double beside this
// program: workspace, node packs at their commits, every model file, the
// device record and the SMPL-X body model.
#include <iostream>

#include "backend/core/config.h"
#include "backend/provisioning/manifest.h"
#include "tests/support/test_support.h"

using namespace movelta;

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "complete-runtime") {
    std::cerr << "usage: movelta-test-fixture complete-runtime DATA_DIR\n";
    return 2;
  }
  const fs::path data = argv[2];
  const fs::path bin = testing::FakeTools::bin_dir();
  const fs::path repo = data / "comfy" / "ComfyUI";
  fs::create_directories(data / "bin");
  fs::create_directories(repo / ".venv" / "bin");
  fs::create_directories(repo / "output");
  std::error_code ec;
  fs::create_symlink(bin / "comfy", data / "bin" / "comfy", ec);
  fs::create_symlink(bin / "python", repo / ".venv" / "bin" / "python", ec);
  testing::write_file(repo / "main.py", "");
  testing::install_node_packs(repo);
  for (const auto& asset : MODEL_ASSETS) testing::write_file(asset.destination(repo), "weights");
  testing::install_body_models(data / "comfy");
  if (!write_runtime_device(data, Device::Cpu)) return 1;
  return 0;
}
