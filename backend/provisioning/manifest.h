// The model files the workflows load, and their download.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/provisioning/bootstrap.h"
#include "backend/runtime/comfycli.h"
#include "backend/core/config.h"
#include "backend/core/result.h"
#include "backend/core/types.h"

namespace movelta {

namespace fs = std::filesystem;

struct ModelAsset {
  std::string url;
  // Folder of the file relative to the ComfyUI repository.
  std::string relative_path;
  // The last segment of url.
  std::string filename;
  Engine engine = Engine::Gvhmr;

  fs::path destination(const fs::path& repo) const { return repo / relative_path / filename; }
  bool operator==(const ModelAsset&) const = default;
};

// One row per engine that needs a file, so a shared file is listed twice.
extern const std::array<ModelAsset, 6> MODEL_ASSETS;

// The rows whose file is not yet a regular file under the repository, in table
// order, each file name kept once.
std::vector<ModelAsset> missing_model_assets(const fs::path& repo);

// Downloads the missing files one at a time, reporting each before it starts.
Status download_missing_models(const AppConfig& config, const ComfyCli& cli,
                               const BootstrapCallback& on_progress);

}  // namespace movelta
