// How long the nodes of each workflow took on this machine, per frame of
// the video, for each engine and device: what tells a job how long a node
// that says nothing of its progress is likely to take, and how long the
// job should take still. Kept in "run_timings.json" in the data folder:
//   {"gvhmr": {"cpu": {"mask": {"5": {"seconds_per_frame": 0.81, "runs": 3}, ...},
//                      "gvhmr": {...}}}}
// each figure the mean of its last few runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "backend/core/result.h"
#include "backend/core/types.h"
#include "backend/jobs/pipeline/pipeline.h"
#include "backend/jobs/run_progress.h"

namespace movelta {

namespace fs = std::filesystem;

inline constexpr const char* kRunTimingsName = "run_timings.json";

class RunTimings {
 public:
  explicit RunTimings(const fs::path& data_dir) : file_(data_dir / kRunTimingsName) {}

  // The seconds each node of the pipeline's table should take on a video of
  // `frames` frames (by table index), none for a node no run here timed.
  // A file that cannot be read holds nothing.
  std::vector<std::optional<double>> expected(Engine engine, std::string_view device,
                                              const pipeline::Pipeline& pipeline, std::int64_t frames) const;
  // Takes one completed run's times into the figures and writes the file
  // (whole, or not at all). Another program's run recorded at the same
  // instant may be lost: a figure is a mean, and the next run adds to it.
  Status record(Engine engine, std::string_view device, const pipeline::Pipeline& pipeline,
                std::span<const RunProgress::NodeTime> times, std::int64_t frames) const;

  // How many of the latest runs a figure is the mean of.
  static constexpr int kRunsKept = 5;

 private:
  fs::path file_;
};

}  // namespace movelta
