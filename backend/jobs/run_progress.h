// How far one workflow run has gone: the stage of the node running, how
// much of that stage is done, and how long the run should take still. It
// hears comfy-cli's run events, the lines the server logs, and the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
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
//
// The running node's fraction comes from its own "progress" events; for a
// node that sends none, from its lines in the server's log when it has a
// reader of them; else, for the long work of a stage (weight over 1), from
// the time it has run against the time it took in past runs (an estimate).
class RunProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // How long one node took to run, for the record of past runs.
  struct NodeTime {
    std::string_view node;
    double seconds = 0;
  };

  // `expected`: the seconds each node of the pipeline's table is expected
  // to take (by table index; none where no past run says), for this
  // video; `frames`: the video's, when known (a node's log counts in them).
  explicit RunProgress(const pipeline::Pipeline& pipeline, std::vector<std::optional<double>> expected = {},
                       std::optional<std::int64_t> frames = std::nullopt);

  // Takes one event of the run ("executing", "progress", "executed",
  // "execution_cached"; others and nodes not in the table change nothing).
  void take(const nlohmann::json& event, Clock::time_point now);
  // Takes one line of the server's log: the nodes not done yet that tell
  // their progress there read it.
  void take_log_line(std::string_view line);
  // Moves the estimate of a running node that tells nothing to `now`.
  void tick(Clock::time_point now);
  // The run has ended: the node running is done.
  void finish(Clock::time_point now);

  // The stage of the latest node to run; none before the first.
  std::optional<Stage> stage() const;
  // The share of that stage done, 0..1.
  float stage_fraction() const;
  // Whether the running node's fraction is an estimate from past runs.
  bool estimated() const;
  // The seconds the run should take still at `now`: the running node's
  // rest (by its own pace when it tells one, else by its past runs) and the
  // nodes still to run by their past runs. A node of weight 1 (a loader)
  // that no past run timed counts nothing; none when a longer one is
  // unknown. Before the first node: the whole run by its past runs.
  std::optional<double> seconds_left(Clock::time_point now) const;
  // How long each node that ran took, from its start to the next one's (or
  // its "executed", or the run's end); cached nodes took nothing.
  std::vector<NodeTime> node_times() const;

  // An estimate never goes past this share of the node: past its usual
  // time, a node still runs.
  static constexpr float kEstimateCap = 0.95f;

 private:
  enum class Source { None, Estimate, Log, Reported };
  struct Node {
    bool done = false;
    std::optional<Clock::time_point> started;
    std::optional<double> seconds;  // once it is done, when it ran here
    pipeline::NodeLog log;
  };
  // The latest stage's weight: all of it, what is done, what runs.
  struct Weights {
    int total = 0;
    int done = 0;
    int running = 0;
  };
  Weights weights() const;
  std::optional<size_t> index_of(std::string_view node) const;
  void start(size_t index, Clock::time_point now);
  void end(size_t index, Clock::time_point now);
  // The running node's fraction from its log, when it has one and nothing better.
  void take_log_fraction();

  std::span<const pipeline::NodeStage> table_;
  std::vector<std::optional<double>> expected_;
  std::vector<Node> nodes_;
  std::optional<size_t> latest_;  // the last node started or done, by table order
  std::optional<size_t> running_;
  float running_fraction_ = 0.0f;
  Source source_ = Source::None;
};

}  // namespace movelta
