/*
 * Keeps the table of model files and fetches the ones that are absent. download_missing_models
 * asks missing_model_assets which rows have no file on disk, then has comfy-cli download them in
 * turn into the workspace's repository. Nothing is remembered between calls but the files
 * themselves.
 */
#include "backend/provisioning/manifest.h"

#include <set>

namespace movelta {

namespace {

// The host and path are joined without a separator, so the path must start with a slash.
ModelAsset hosted(const std::string& path_on_host, std::string relative_path, std::string filename,
                  Engine engine) {
  return {std::string(MOVELTA_MODEL_HOST) + path_on_host, std::move(relative_path), std::move(filename), engine};
}

}  // namespace

const std::array<ModelAsset, 6> MODEL_ASSETS = {
    hosted("/Comfy-Org/sam3.1/resolve/main/checkpoints/sam3.1_multiplex_fp16.safetensors",
           "models/checkpoints", "sam3.1_multiplex_fp16.safetensors", Engine::Gvhmr),
    hosted("/Comfy-Org/sam3.1/resolve/main/checkpoints/sam3.1_multiplex_fp16.safetensors",
           "models/checkpoints", "sam3.1_multiplex_fp16.safetensors", Engine::Sam3dBody),
    hosted("/Comfy-Org/sam-3d-body/resolve/main/detection/sam_3d_body_dinov3_bf16.safetensors",
           "models/detection", "sam_3d_body_dinov3_bf16.safetensors", Engine::Sam3dBody),
    // GVHMR's checkpoints: without them its loader downloads several GB
    // silently inside the first job.
    hosted("/apozz/motion-capture-safetensors/resolve/main/gvhmr.safetensors",
           "models/motion_capture", "gvhmr.safetensors", Engine::Gvhmr),
    hosted("/apozz/motion-capture-safetensors/resolve/main/vitpose.safetensors",
           "models/motion_capture", "vitpose.safetensors", Engine::Gvhmr),
    hosted("/apozz/motion-capture-safetensors/resolve/main/hmr2.safetensors",
           "models/motion_capture", "hmr2.safetensors", Engine::Gvhmr),
};

std::vector<ModelAsset> missing_model_assets(const fs::path& repo) {
  std::vector<ModelAsset> missing;
  std::set<std::string> seen;
  // In an empty repository the six rows give five downloads: the sam3.1 checkpoint is listed for
  // both engines and its second row is dropped.
  for (const auto& asset : MODEL_ASSETS) {
    if (regular_file_exists(asset.destination(repo))) continue;
    // Folders are not compared: one file name is one download.
    if (!seen.insert(asset.filename).second) continue;
    missing.push_back(asset);
  }
  return missing;
}

Status download_missing_models(const AppConfig& config, const ComfyCli& cli,
                               const BootstrapCallback& on_progress) {
  fs::path repo = workspace_repo_dir(config.comfy_workspace);
  std::vector<ModelAsset> missing = missing_model_assets(repo);
  const size_t n = missing.size();
  // Counts from 1 because k is shown to the user, as in "(2/5)". The list was fixed before the
  // loop, so the total stays the same while files arrive.
  for (size_t k = 1; k <= n; ++k) {
    const ModelAsset& asset = missing[k - 1];
    on_progress({BootstrapStep::Models,
                 "downloading " + asset.filename + " (" + std::to_string(k) + "/" + std::to_string(n) + ")",
                 0.75f});
    // The first failed download ends the loop. A later call builds the list anew and skips files
    // that are in place by then.
    MOVELTA_TRY(cli.download_model(asset.url, asset.relative_path, asset.destination(repo)));
  }
  return Status::success();
}

}  // namespace movelta
