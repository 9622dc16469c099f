// How far one workflow run has gone, from comfy-cli's run events: the stage
// of the node running and how much of that stage is done.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/types.h"
#include "backend/jobs/pipeline/pipeline.h"

namespace movelta {

// Within a stage each of its nodes counts with its weight (NodeStage): the
// nodes listed before the running one are done (the table lists them in
// the order ComfyUI runs them; one it served from its cache ran not at
// all), and the running one counts by its own fraction. A node that
// reports no progress counts as done when the next one starts or when it
// is reported executed.
class RunProgress {
 public:
  explicit RunProgress(const pipeline::Pipeline& pipeline);

  // Takes one event of the run ("executing", "progress", "executed",
  // "execution_cached"; others and nodes not in the table change nothing).
  void take(const nlohmann::json& event);
  // The running node's fraction from elsewhere than its own events (its
  // lines in the server's log; with `estimated`, a guess from past jobs).
  // Ignored once the node has reported progress itself.
  void set_running_fraction(float fraction, bool estimated);

  // The stage of the latest node to run; none before the first.
  std::optional<Stage> stage() const;
  // The share of that stage done, 0..1.
  float stage_fraction() const;
  // The node running, and whether it has reported progress of its own.
  std::optional<std::string_view> running_node() const;
  bool running_reported() const;
  // Where the running node's part of its stage begins and ends, as shares
  // of the stage (0..1); {done, done} when no node of the stage runs.
  std::pair<float, float> running_slot() const;
  // Whether the running node's fraction is a guess (set_running_fraction).
  bool estimated() const;

 private:
  // The latest stage's weight: all of it, what is done, what runs.
  struct Parts {
    int total = 0;
    int done = 0;
    int running = 0;
  };
  Parts parts() const;
  std::optional<size_t> index_of(std::string_view node) const;
  void start(size_t index);

  std::span<const pipeline::NodeStage> nodes_;
  std::vector<bool> done_;
  std::optional<size_t> latest_;   // the last node started or done, by table order
  std::optional<size_t> running_;
  float running_fraction_ = 0.0f;
  bool reported_ = false;
  bool estimated_ = false;
};

}  // namespace movelta
