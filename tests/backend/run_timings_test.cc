// The record of how long nodes took on this machine, per frame, and the
// expectations it gives the next runs.
#include "backend/jobs/run_timings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace movelta {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;
using Expected = std::vector<std::optional<double>>;
using Times = std::vector<RunProgress::NodeTime>;

// The mask graph's table, by index: 2 1 3 4 5 6 7 8.
constexpr size_t kTrack = 4;  // node "5"

TEST(RunTimings, ARunsTimesPerFrameGiveTheNextRunsExpectations) {
  TempDir data;
  const RunTimings timings(data.path());
  EXPECT_EQ(timings.expected(Engine::Gvhmr, "cpu", pipeline::kMask, 100), Expected(8));

  // 300 frames: node 5 took 240 s, node 2 (a loader) 30 s.
  ASSERT_TRUE(timings.record(Engine::Gvhmr, "cpu", pipeline::kMask, Times{{"2", 30.0}, {"5", 240.0}}, 300));
  Expected want(8);
  want[0] = 0.1 * 150;
  want[kTrack] = 0.8 * 150;
  const Expected got = timings.expected(Engine::Gvhmr, "cpu", pipeline::kMask, 150);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].has_value(), want[i].has_value());
    if (got[i]) {
      EXPECT_DOUBLE_EQ(*got[i], *want[i]);
    }
  }
  // Each engine, device and pipeline on its own.
  EXPECT_EQ(timings.expected(Engine::Gvhmr, "cuda", pipeline::kMask, 150), Expected(8));
  EXPECT_EQ(timings.expected(Engine::Sam3dBody, "cpu", pipeline::kSam3dBody, 150), Expected(10));
  EXPECT_EQ(timings.expected(Engine::Gvhmr, "cpu", pipeline::kGvhmr, 150), Expected(5));
  // A video whose length is not known is expected nothing, and times nothing.
  EXPECT_EQ(timings.expected(Engine::Gvhmr, "cpu", pipeline::kMask, 0), Expected(8));
  ASSERT_TRUE(timings.record(Engine::Gvhmr, "cuda", pipeline::kMask, Times{{"5", 1.0}}, 0));
  EXPECT_EQ(timings.expected(Engine::Gvhmr, "cuda", pipeline::kMask, 150), Expected(8));
}

TEST(RunTimings, EachFigureIsTheMeanOfTheLatestRuns) {
  TempDir data;
  const RunTimings timings(data.path());
  auto per_frame = [&] { return *timings.expected(Engine::Gvhmr, "cpu", pipeline::kGvhmr, 1)[3]; };  // node "4"
  // Runs of 2, 4 and 6 s a frame: their mean.
  for (double s : {2.0, 4.0, 6.0}) {
    ASSERT_TRUE(timings.record(Engine::Gvhmr, "cpu", pipeline::kGvhmr, Times{{"4", s * 10}}, 10));
  }
  EXPECT_DOUBLE_EQ(per_frame(), 4.0);
  // Past kRunsKept runs, an old one weighs less than a new one: after many
  // runs at 1 s, the figure is near 1.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(timings.record(Engine::Gvhmr, "cpu", pipeline::kGvhmr, Times{{"4", 10.0}}, 10));
  }
  EXPECT_NEAR(per_frame(), 1.0, 0.01);
  const auto file = nlohmann::json::parse(read_file(data / kRunTimingsName));
  EXPECT_EQ(file["gvhmr"]["cpu"]["gvhmr"]["4"]["runs"], 43);
}

TEST(RunTimings, AFileThatCannotBeReadHoldsNothingAndIsWrittenAnew) {
  TempDir data;
  const RunTimings timings(data.path());
  for (const char* text : {"", "not json", "[1, 2]", R"({"gvhmr": {"cpu": {"gvhmr": {"4": {"seconds_per_frame": "fast"}}}}})",
                           R"({"gvhmr": {"cpu": {"gvhmr": {"4": {"seconds_per_frame": -3}}}}})",
                           R"({"gvhmr": {"cpu": "gvhmr"}})"}) {
    SCOPED_TRACE(text);
    write_file(data / kRunTimingsName, text);
    EXPECT_EQ(timings.expected(Engine::Gvhmr, "cpu", pipeline::kGvhmr, 10), Expected(5));
    ASSERT_TRUE(timings.record(Engine::Gvhmr, "cpu", pipeline::kGvhmr, Times{{"4", 50.0}}, 10));
    EXPECT_EQ(timings.expected(Engine::Gvhmr, "cpu", pipeline::kGvhmr, 10)[3], 50.0);
  }
  // Written whole: nothing but the file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(RunTimings, AFolderThatCannotBeWrittenIsAnError) {
  TempDir data;
  write_file(data / "not a folder", "x");
  const RunTimings timings(data / "not a folder");
  EXPECT_FALSE(timings.record(Engine::Gvhmr, "cpu", pipeline::kGvhmr, Times{{"4", 50.0}}, 10));
}

}  // namespace
}  // namespace movelta
