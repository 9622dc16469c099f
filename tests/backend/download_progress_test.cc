// The figures of the install's downloads, from made-up measurements and
// clock readings.
#include "backend/provisioning/download_progress.h"

#include <functional>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace movelta {
namespace {

using namespace std::chrono_literals;

TEST(DownloadTally, EachFileCountsItsListedSizeUntilItIsWhole) {
  // What happens to the tally, then what it says.
  struct Step {
    std::function<void(DownloadTally&)> event;
    std::uint64_t done;
    std::uint64_t total;
  };
  struct Case {
    std::string name;
    std::vector<std::uint64_t> listed;
    std::vector<Step> steps;
  };
  auto measured = [](std::uint64_t b) { return [b](DownloadTally& t) { t.measured(b); }; };
  auto finished = [](std::uint64_t b) { return [b](DownloadTally& t) { t.finished(b); }; };
  auto nothing = [](DownloadTally&) {};
  const Case cases[] = {
      {"files as large as listed",
       {1000, 3000},
       {{nothing, 0, 4000},
        {measured(400), 400, 4000},
        {finished(1000), 1000, 4000},
        {measured(1500), 2500, 4000},
        {finished(3000), 4000, 4000}}},
      // A size listed a little high (an approximate one): the total falls to
      // the truth once the file is whole.
      {"a file smaller than listed",
       {1000, 3000},
       {{measured(900), 900, 4000}, {finished(900), 900, 3900}, {finished(3000), 3900, 3900}}},
      // A size listed a little low: the total grows with the file, so the
      // bytes done never pass it.
      {"a file larger than listed",
       {1000, 3000},
       {{measured(1000), 1000, 4000},
        {measured(1600), 1600, 4600},
        {finished(1700), 1700, 4700},
        {measured(200), 1900, 4700},
        {finished(3000), 4700, 4700}}},
      // comfy-cli's retry starts a new part: the bytes fall back with it.
      {"a file begun anew",
       {1000},
       {{measured(700), 700, 1000}, {measured(50), 50, 1000}, {finished(1000), 1000, 1000}}},
      {"nothing to download", {}, {{nothing, 0, 0}, {measured(10), 0, 0}, {finished(10), 0, 0}}},
      {"a report after the last file changes nothing", {500}, {{finished(500), 500, 500}, {finished(99), 500, 500}}},
  };
  for (const auto& c : cases) {
    DownloadTally tally(c.listed);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      c.steps[i].event(tally);
      EXPECT_EQ(tally.done(), c.steps[i].done) << c.name << ", step " << i;
      EXPECT_EQ(tally.total(), c.steps[i].total) << c.name << ", step " << i;
    }
  }
}

TEST(TransferRate, OverTheLastFewSecondsOfSamples) {
  struct Sample {
    std::chrono::milliseconds at;
    std::uint64_t bytes;
  };
  struct Case {
    std::string name;
    std::vector<Sample> samples;
    std::optional<std::uint64_t> rate;
    std::uint64_t remaining;
    std::optional<std::uint64_t> seconds_left;
  };
  const Case cases[] = {
      {"no sample", {}, std::nullopt, 100, std::nullopt},
      {"one sample", {{0ms, 0}}, std::nullopt, 100, std::nullopt},
      {"two samples at one instant", {{0ms, 0}, {0ms, 500}}, std::nullopt, 100, std::nullopt},
      {"a steady 2 MB/s",
       {{0ms, 0}, {500ms, 1'000'000}, {1000ms, 2'000'000}, {1500ms, 3'000'000}},
       2'000'000,
       7'000'000,
       4},
      // 8 MB/s for a second, then 1 MB/s for six: the fast start has left the
      // five seconds the rate is taken over.
      {"a fast start forgotten",
       {{0ms, 0}, {1000ms, 8'000'000}, {2000ms, 9'000'000}, {3000ms, 10'000'000}, {4000ms, 11'000'000},
        {5000ms, 12'000'000}, {6000ms, 13'000'000}, {7000ms, 14'000'000}},
       1'000'000,
       2'500'000,
       3},
      {"a standstill", {{0ms, 4000}, {500ms, 4000}, {1000ms, 4000}}, 0, 100, std::nullopt},
      {"bytes fallen back start over", {{0ms, 0}, {500ms, 6000}, {1000ms, 100}}, std::nullopt, 100, std::nullopt},
      {"and measure again from there",
       {{0ms, 0}, {500ms, 6000}, {1000ms, 100}, {1500ms, 600}},
       1000,
       1000,
       1},
      {"nothing left", {{0ms, 0}, {1000ms, 300}}, 300, 0, 0},
  };
  const TransferRate::Clock::time_point start = TransferRate::Clock::now();
  for (const auto& c : cases) {
    TransferRate rate;
    for (const auto& s : c.samples) rate.sample(start + s.at, s.bytes);
    EXPECT_EQ(rate.bytes_per_second(), c.rate) << c.name;
    EXPECT_EQ(rate.seconds_left(c.remaining), c.seconds_left) << c.name;
  }
}

TEST(ByteSizeText, DecimalUnitsInAnyLocale) {
  testing::DecimalCommaLocale comma;
  if (!comma.available()) GTEST_SKIP() << testing::DecimalCommaLocale::kMissing;
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 kB"},
      {6000, "6 kB"},
      {999'499, "999 kB"},
      {999'500, "1 MB"},
      {512'300'000, "512 MB"},
      {999'500'000, "1.0 GB"},
      {1'745'546'848, "1.7 GB"},
      {9'997'935'725, "10.0 GB"},
      {123'456'789'012, "123.5 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_size_text(bytes), text) << bytes;
}

}  // namespace
}  // namespace movelta
