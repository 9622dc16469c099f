// The model files the workflows load, and their download.
#pragma once

#include <array>
#include <cstdint>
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
  // The file's size in bytes as its host lists it, against which its
  // download is measured.
  std::uint64_t size = 0;
  Engine engine = Engine::Gvhmr;

  fs::path destination(const fs::path& repo) const { return repo / relative_path / filename; }
  bool operator==(const ModelAsset&) const = default;
};

// One row per engine that needs a file, so a shared file is listed twice.
extern const std::array<ModelAsset, 6> MODEL_ASSETS;

// The rows whose file is not yet a regular file under the repository, in table
// order, each file name kept once.
std::vector<ModelAsset> missing_model_assets(const fs::path& repo);

// Where the models step runs in the install's fraction: from here to 1.
inline constexpr float kModelsStepStart = 0.75f;

// The install's fraction with `done` of `total` bytes of the models
// downloaded: from the models step's start to 1, never past it.
float models_fraction(std::uint64_t done, std::uint64_t total);

// Downloads the files one at a time into the repository. Reports first how
// much there is to download in all ("about 10.0 GB to download (5 files)"),
// then each file as it starts ("downloading x (1/5)") and every half second
// while it downloads when a figure changed (same message), and once the
// last is whole ("downloaded 5 files (10.0 GB)"), each with the byte
// figures of all the files. Nothing to download, no report.
Status download_models(const ComfyCli& cli, const fs::path& repo, const std::vector<ModelAsset>& files,
                       const BootstrapCallback& on_progress);

// download_models of the missing files.
Status download_missing_models(const AppConfig& config, const ComfyCli& cli,
                               const BootstrapCallback& on_progress);

}  // namespace movelta
