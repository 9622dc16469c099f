#include "backend/provisioning/manifest.h"

#include <algorithm>
#include <set>

#include "backend/provisioning/download_progress.h"

namespace movelta {

namespace {

ModelAsset hosted(const std::string& path_on_host, std::string relative_path, std::string filename,
                  std::uint64_t size, Engine engine) {
  return {std::string(MOVELTA_MODEL_HOST) + path_on_host, std::move(relative_path), std::move(filename), size,
          engine};
}

// The sizes are those of each file at the revision named: the size in its
// LFS record on the hub. A revision pushed since to main may differ a little,
// which the measurement of a download copes with (see DownloadTally).
constexpr std::uint64_t kSam31Bytes = 1'745'546'848;  // Comfy-Org/sam3.1 b59e59b
constexpr std::uint64_t kSam3dBodyBytes = 2'830'737'652;  // Comfy-Org/sam-3d-body 7c974ae
// apozz/motion-capture-safetensors 4d1ff11
constexpr std::uint64_t kGvhmrBytes = 163'436'944;
constexpr std::uint64_t kVitposeBytes = 2'548'881'980;
constexpr std::uint64_t kHmr2Bytes = 2'709'332'301;

std::string files_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

// The size of a file just downloaded; its listed size if it cannot be read.
std::uint64_t downloaded_size(const ModelAsset& asset, const fs::path& repo) {
  std::error_code ec;
  const auto size = fs::file_size(asset.destination(repo), ec);
  return ec ? asset.size : static_cast<std::uint64_t>(size);
}

}  // namespace

const std::array<ModelAsset, 6> MODEL_ASSETS = {
    hosted("/Comfy-Org/sam3.1/resolve/main/checkpoints/sam3.1_multiplex_fp16.safetensors",
           "models/checkpoints", "sam3.1_multiplex_fp16.safetensors", kSam31Bytes, Engine::Gvhmr),
    hosted("/Comfy-Org/sam3.1/resolve/main/checkpoints/sam3.1_multiplex_fp16.safetensors",
           "models/checkpoints", "sam3.1_multiplex_fp16.safetensors", kSam31Bytes, Engine::Sam3dBody),
    hosted("/Comfy-Org/sam-3d-body/resolve/main/detection/sam_3d_body_dinov3_bf16.safetensors",
           "models/detection", "sam_3d_body_dinov3_bf16.safetensors", kSam3dBodyBytes, Engine::Sam3dBody),
    // GVHMR's checkpoints: without them its loader downloads several GB
    // silently inside the first job.
    hosted("/apozz/motion-capture-safetensors/resolve/main/gvhmr.safetensors",
           "models/motion_capture", "gvhmr.safetensors", kGvhmrBytes, Engine::Gvhmr),
    hosted("/apozz/motion-capture-safetensors/resolve/main/vitpose.safetensors",
           "models/motion_capture", "vitpose.safetensors", kVitposeBytes, Engine::Gvhmr),
    hosted("/apozz/motion-capture-safetensors/resolve/main/hmr2.safetensors",
           "models/motion_capture", "hmr2.safetensors", kHmr2Bytes, Engine::Gvhmr),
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

float models_fraction(std::uint64_t done, std::uint64_t total) {
  const double share = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  return static_cast<float>(kModelsStepStart + (1.0 - kModelsStepStart) * share);
}

Status download_models(const ComfyCli& cli, const fs::path& repo, const std::vector<ModelAsset>& files,
                       const BootstrapCallback& on_progress) {
  if (files.empty()) return Status::success();
  std::vector<std::uint64_t> sizes;
  for (const auto& asset : files) sizes.push_back(asset.size);
  DownloadTally tally(std::move(sizes));
  TransferRate rate;
  BootstrapProgress last;
  // A report of the figures as they stand; one made while a file downloads
  // only when something in it changed.
  auto report = [&](const std::string& message, bool always) {
    BootstrapProgress p{BootstrapStep::Models, message, models_fraction(tally.done(), tally.total())};
    p.bytes_done = tally.done();
    p.bytes_total = tally.total();
    p.bytes_per_second = rate.bytes_per_second();
    p.seconds_left = rate.seconds_left(tally.total() - tally.done());
    if (!always && p == last) return;
    last = p;
    on_progress(p);
  };
  auto sample = [&] { rate.sample(TransferRate::Clock::now(), tally.done()); };

  const std::string n = std::to_string(files.size());
  sample();
  report("about " + byte_size_text(tally.total()) + " to download (" + files_text(files.size()) + ")", true);
  for (size_t k = 1; k <= files.size(); ++k) {
    const ModelAsset& asset = files[k - 1];
    const std::string message = "downloading " + asset.filename + " (" + std::to_string(k) + "/" + n + ")";
    report(message, true);
    MOVELTA_TRY(cli.download_model(asset.url, asset.relative_path, asset.destination(repo), [&](std::uint64_t bytes) {
      tally.measured(bytes);
      sample();
      report(message, false);
    }));
    tally.finished(downloaded_size(asset, repo));
    sample();
  }
  report("downloaded " + files_text(files.size()) + " (" + byte_size_text(tally.total()) + ")", true);
  return Status::success();
}

Status download_missing_models(const AppConfig& config, const ComfyCli& cli,
                               const BootstrapCallback& on_progress) {
  const fs::path repo = workspace_repo_dir(config.comfy_workspace);
  return download_models(cli, repo, missing_model_assets(repo), on_progress);
}

}  // namespace movelta
