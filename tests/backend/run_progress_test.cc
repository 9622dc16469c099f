// How far a run has gone, from its events, the server's log and the clock,
// on a graph of its own; the clock is the test's, so nothing waits.
#include "backend/jobs/run_progress.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/event_recorder.h"

namespace movelta {
namespace {

using namespace std::chrono_literals;
using pipeline::NodeLog;
using pipeline::NodeStage;
using pipeline::Pipeline;
using Clock = RunProgress::Clock;

constexpr auto ev = testing::comfy_event;

// "at 0.25": the test node's own log line.
void read_test_log(NodeLog& log, std::string_view line) {
  if (!line.starts_with("at ")) return;
  log.fraction = std::stof(std::string(line.substr(3)));
  log.told = true;
}

// A loader, the long work of a stage that reports its progress, a loader,
// a long node that tells how far it is only in the log, and the output.
constexpr NodeStage kTable[] = {
    {"1", Stage::Preparing},
    {"2", Stage::DetectingPerson, 4},
    {"3", Stage::EstimatingMotion},
    {"4", Stage::EstimatingMotion, 6, read_test_log},
    {"5", Stage::BuildingMesh},
};
const Pipeline kGraph = {.name = "test", .template_text = nullptr, .slots = {}, .stages = kTable,
                         .output_rules = {}, .frame_rate_input = {}};

const Clock::time_point t0{};

Json executing(const char* node) { return ev("executing", {{"node", node}}); }
Json progress(const char* node, int completed, int total) {
  return ev("progress", {{"node", node}, {"completed", completed}, {"total", total}});
}

TEST(RunProgress, EventsMoveTheStageAndItsShare) {
  struct Case {
    const char* what;
    Json event;
    std::optional<Stage> stage;
    float fraction;
  } cases[] = {
      {"before any node", ev("queued", {{"prompt_id", "p"}}), std::nullopt, 0.0f},
      {"the loader runs", executing("1"), Stage::Preparing, 0.0f},
      {"the long work begins: the loader is done", executing("2"), Stage::DetectingPerson, 0.0f},
      {"its bar", progress("2", 1, 4), Stage::DetectingPerson, 0.25f},
      {"its bar again", progress("2", 3, 4), Stage::DetectingPerson, 0.75f},
      {"a node not in the table", executing("9"), Stage::DetectingPerson, 0.75f},
      {"the next stage", executing("3"), Stage::EstimatingMotion, 0.0f},
      {"the last word of a node long done", progress("2", 4, 4), Stage::EstimatingMotion, 0.0f},
      {"the loader reported executed", ev("executed", {{"node", "3"}}), Stage::EstimatingMotion, 1.0f / 7},
      {"the output", executing("5"), Stage::BuildingMesh, 0.0f},
  };
  RunProgress run(kGraph);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run.take(c.event, t0);
    EXPECT_EQ(run.stage(), c.stage);
    EXPECT_EQ(run.stage_fraction(), c.fraction);
    EXPECT_FALSE(run.estimated());
  }
}

TEST(RunProgress, CachedNodesAreDoneAndTookNoTime) {
  // comfy-cli reports each cached node at the run's start, before the first
  // node runs; ComfyUI's own message lists them all.
  RunProgress run(kGraph);
  run.take(ev("execution_cached", {{"node", "3"}}), t0);
  run.take(ev("execution_cached", {{"nodes", {"1", "2"}}}), t0);
  EXPECT_EQ(run.stage(), std::nullopt);
  run.take(executing("4"), t0 + 2s);
  EXPECT_EQ(run.stage(), Stage::EstimatingMotion);
  EXPECT_EQ(run.stage_fraction(), 1.0f / 7);
  run.take(executing("5"), t0 + 10s);
  run.finish(t0 + 11s);
  const auto times = run.node_times();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0].node, "4");
  EXPECT_EQ(times[0].seconds, 8.0);
  EXPECT_EQ(times[1].node, "5");
  EXPECT_EQ(times[1].seconds, 1.0);
}

TEST(RunProgress, ANodeTellsHowFarItIsInTheLogUntilItReportsItself) {
  RunProgress run(kGraph);
  run.take(executing("3"), t0);
  // The server logs the node's first line before its event is here.
  run.take_log_line("at 0.25");
  EXPECT_EQ(run.stage_fraction(), 0.0f);
  run.take(executing("4"), t0 + 1s);
  EXPECT_EQ(run.stage_fraction(), (1 + 6 * 0.25f) / 7);
  run.take_log_line("something else the server says");
  run.take_log_line("at 0.5");
  EXPECT_EQ(run.stage_fraction(), (1 + 6 * 0.5f) / 7);
  EXPECT_FALSE(run.estimated());
  // A bar of its own outranks the log.
  run.take(progress("4", 3, 4), t0 + 2s);
  run.take_log_line("at 0.9");
  EXPECT_EQ(run.stage_fraction(), (1 + 6 * 0.75f) / 7);
  // A node that is done reads no more.
  run.take(executing("5"), t0 + 3s);
  run.take_log_line("at 0.1");
  EXPECT_EQ(run.stage(), Stage::BuildingMesh);
  EXPECT_EQ(run.stage_fraction(), 0.0f);
}

TEST(RunProgress, ALongSilentNodeIsEstimatedFromPastRuns) {
  // Past runs took 60 s for node 4 on a video of this length, 10 s for the loader 3.
  const std::vector<std::optional<double>> expected = {5.0, 100.0, 10.0, 60.0, 2.0};
  RunProgress run(kGraph, expected);
  run.take(executing("3"), t0);
  run.tick(t0 + 5s);
  EXPECT_FALSE(run.estimated()) << "a loader counts as a whole";
  EXPECT_EQ(run.stage_fraction(), 0.0f);
  run.take(executing("4"), t0 + 10s);
  struct Case {
    std::chrono::seconds at;
    float node;
  } cases[] = {
      {10s, 0.0f},
      {25s, 0.25f},
      {40s, 0.5f},
      {70s, RunProgress::kEstimateCap},  // past its usual time it still runs
      {100s, RunProgress::kEstimateCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.count());
    run.tick(t0 + c.at);
    EXPECT_TRUE(run.estimated());
    EXPECT_EQ(run.stage_fraction(), (1 + 6 * c.node) / 7);
  }
  // Once its log says how far it is, the guess is over: the log's word
  // stands even below it (the job's bar never goes back anyway).
  run.take_log_line("at 0.5");
  run.tick(t0 + 110s);
  EXPECT_FALSE(run.estimated());
  EXPECT_EQ(run.stage_fraction(), (1 + 6 * 0.5f) / 7);

  // Without a past run there is no guess.
  RunProgress first(kGraph);
  first.take(executing("4"), t0);
  first.tick(t0 + 30s);
  EXPECT_FALSE(first.estimated());
  EXPECT_EQ(first.stage_fraction(), 1.0f / 7);
}

TEST(RunProgress, SecondsLeftByTheRunningNodesPaceAndPastRuns) {
  using Expected = std::vector<std::optional<double>>;
  const std::optional<double> unknown;
  struct Case {
    const char* what;
    Expected expected;
    std::vector<Json> events;  // each a second after the one before, from t0
    std::chrono::seconds at;   // when it is asked, from t0
    std::optional<double> left;
  } cases[] = {
      {"before the first node: the whole run", {5.0, 100.0, 10.0, 60.0, 2.0}, {}, 0s, 177.0},
      {"a loader no run timed counts nothing", {unknown, 100.0, unknown, 60.0, unknown}, {}, 0s, 160.0},
      {"a long node no run timed: unknown", {5.0, 100.0, 10.0, unknown, 2.0}, {}, 0s, unknown},
      {"the loader has run 1 s of its 5", {5.0, 100.0, 10.0, 60.0, 2.0}, {executing("1")}, 1s, 176.0},
      {"past its time it has nothing left", {5.0, 100.0, 10.0, 60.0, 2.0}, {executing("1")}, 9s, 172.0},
      // A quarter done 10 s after it began: 30 s more, whatever past runs say.
      {"by the running node's own bar", {5.0, 100.0, 10.0, 60.0, 2.0},
       {executing("2"), progress("2", 1, 4)}, 10s, 30.0 + 72.0},
      {"its own bar even when no run timed it", {5.0, unknown, 10.0, 60.0, 2.0},
       {executing("2"), progress("2", 1, 4)}, 10s, 30.0 + 72.0},
      {"no bar yet and no past run: unknown", {5.0, unknown, 10.0, 60.0, 2.0}, {executing("2")}, 10s, unknown},
      {"cached nodes take nothing", {5.0, 100.0, 10.0, 60.0, 2.0},
       {ev("execution_cached", {{"nodes", {"1", "2", "3"}}})}, 0s, 62.0},
      {"all done", {5.0, 100.0, 10.0, 60.0, 2.0}, {executing("5"), ev("executed", {{"node", "5"}})}, 5s, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunProgress run(kGraph, c.expected);
    auto at = t0;
    for (const Json& e : c.events) {
      run.take(e, at);
      at += 1s;
    }
    const auto left = run.seconds_left(t0 + c.at);
    ASSERT_EQ(left.has_value(), c.left.has_value());
    if (left) {
      EXPECT_DOUBLE_EQ(*left, *c.left);
    }
  }
}

}  // namespace
}  // namespace movelta
