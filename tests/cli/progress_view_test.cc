// The pieces of movelta-cli's progress output, without a terminal.
#include "cli/progress_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace movelta::cli {
namespace {

// Checks the text helpers behind the progress display as plain functions, then the live view that
// draws several jobs. The shortening and time-left cases are tables of input and exact expected
// text, while the event tests build one ProgressEvent and change it step by step, so the order of
// their lines matters. The last test feeds events to a LiveView and reads back the lines it would
// draw for a given terminal size.
TEST(ShortenMiddle, KeepsBothEndsAndTheWidth) {
  struct Case {
    std::string text;
    int columns;
    std::string want;
  } cases[] = {
      {"clip01.mp4", 20, "clip01.mp4"},
      {"clip01.mp4", 10, "clip01.mp4"},
      {"a-rather-long-name.mp4", 10, "a-rat….mp4"},
      {"a-rather-long-name.mp4", 1, "…"},
      {"a-rather-long-name.mp4", 0, ""},
      // Characters, not bytes: no character is cut in two.
      {"ünïcödé-näme.mp4", 8, "ünïc…mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " in " + std::to_string(c.columns));
    const std::string shown = shorten_middle(c.text, c.columns);
    // With 10 columns the mark takes one and nine remain: five for the start "a-rat" and four for
    // the end ".mp4". With 8, seven remain and split four and three, so the start gets the odd
    // one.
    EXPECT_EQ(shown, c.want);
    // The clamp to zero comes before the cast because a negative count would wrap to a huge size_t
    // and the check would pass for any text.
    EXPECT_LE(text_width(shown), static_cast<size_t>(std::max(c.columns, 0)));
  }
}

TEST(ShortenEnd, KeepsTheStartOfASentence) {
  struct Case {
    std::string text;
    int columns;
    std::string want;
  } cases[] = {
      {"installing ComfyUI core", 30, "installing ComfyUI core"},
      {"installing ComfyUI core (downloads a few GB, one time)", 30, "installing ComfyUI core (down…"},
      // No space before the mark.
      {"installing ComfyUI core (downloads a few GB, one time)", 12, "installing…"},
      {"ünïcödé", 4, "ünï…"},
      {"anything", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " in " + std::to_string(c.columns));
    const std::string shown = shorten_end(c.text, c.columns);
    EXPECT_EQ(shown, c.want);
    // At most, not equal: in 12 columns the cut leaves "installing " and the mark, but the space
    // is dropped, so the result is 11 wide.
    EXPECT_LE(text_width(shown), static_cast<size_t>(std::max(c.columns, 0)));
  }
}

TEST(LeftText, SaysTheTimeLeftAsThePageDoes) {
  // The cases sit on the edges: 44 and 45 seconds part the first two wordings, 150 seconds is 2.5
  // minutes and rounds up to 3, and 3599 must read as an hour, not as 60 minutes.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "less than a minute left"},     {44, "less than a minute left"}, {45, "about 1 min left"},
      {150, "about 3 min left"},          {3599, "about 1 h left"},     {3600, "about 1 h left"},
      {4800, "about 1 h 20 min left"},
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(left_text(seconds), want) << seconds;
}

TEST(TimesText, MarksAnEstimateAndSaysNothingItDoesNotKnow) {
  ProgressEvent e;
  e.status = JobStatus::Processing;
  EXPECT_EQ(times_text(e), "");
  e.elapsed_seconds = 130.4;
  EXPECT_EQ(times_text(e), "2 min 10 s");
  e.seconds_left = 170;
  EXPECT_EQ(times_text(e), "2 min 10 s · about 3 min left");
  e.estimated = true;
  EXPECT_EQ(times_text(e), "2 min 10 s · about 3 min left (estimate)");
  // The seconds left and the estimate flag are still set from the steps above, so the status alone
  // must hide them.
  e.status = JobStatus::Completed;
  EXPECT_EQ(times_text(e), "2 min 10 s") << "an ended job has nothing left";
}

TEST(RoundedFigures, RoundsTheFractionsAndSecondsOnly) {
  WireJson in = {{"progress", 0.30400002}, {"fraction", 0.75000006}, {"elapsed_seconds", 1.23456},
                 {"seconds_left", 12},     {"bytes_done", 9997935725}, {"message", "0.30400002"}};
  WireJson want = {{"progress", 0.304}, {"fraction", 0.75},       {"elapsed_seconds", 1.235},
                   {"seconds_left", 12}, {"bytes_done", 9997935725}, {"message", "0.30400002"}};
  // Compared as printed lines, so the digits a reader gets are what counts. The message looks like
  // a number but is a string and must stay whole, and the byte count is too large for 32 bits.
  EXPECT_EQ(json_line(rounded_figures(in)), json_line(want));
}

TEST(PlainKey, ChangesWithWhatAReaderSees) {
  ProgressEvent a;
  a.status = JobStatus::Processing;
  a.stage = Stage::Preparing;
  a.progress = 0.20f;
  a.message = "starting headless ComfyUI";
  ProgressEvent same = a;
  same.message = "segmenting person (SAM3)";
  // Half a percent more keeps the key, whereas 0.21 below, a whole percent more, must change it.
  same.progress = 0.205f;
  same.elapsed_seconds = 4.0;
  EXPECT_EQ(plain_key(a), plain_key(same));
  ProgressEvent stage = a;
  stage.stage = Stage::DetectingPerson;
  ProgressEvent percent = a;
  percent.progress = 0.21f;
  ProgressEvent status = a;
  status.status = JobStatus::Failed;
  for (const auto* other : {&stage, &percent, &status}) EXPECT_NE(plain_key(a), plain_key(*other));
}

// A batch over several servers runs several jobs at once: more than a small
// terminal has rows for.
TEST(LiveViewBlock, CountsWhatTheTerminalHasNoRowsFor) {
  std::vector<std::string> labels, ids;
  for (int i = 0; i < 12; ++i) {
    labels.push_back("clip" + std::to_string(i) + ".mp4");
    ids.push_back("job_" + std::to_string(i));
  }
  // What it draws meanwhile goes nowhere: the frame is read from block().
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> nowhere(std::fopen("/dev/null", "w"), std::fclose);
  ASSERT_TRUE(nowhere);
  // The view gets a bare pointer to the stream. Being declared after its owner, it is destroyed
  // first, before the file is closed.
  LiveView view(nowhere.get(), labels, ids, false);
  auto event = [](const std::string& id, JobStatus status) {
    ProgressEvent e;
    e.job_id = id;
    e.status = status;
    e.stage = Stage::EstimatingMotion;
    e.progress = 0.5f;
    return e;
  };
  for (int i = 0; i < 6; ++i) view.update(event(ids[i], JobStatus::Processing));
  view.update(event(ids[6], JobStatus::Completed));
  view.ended(ids[6], {"clip6.mp4 job_6 completed"});

  const std::vector<std::string> block = view.block({80, 5});
  // An assertion that stops the test, since the lines below index up to block[3].
  ASSERT_EQ(block.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(block[i].rfind(labels[i], 0), 0u) << block[i];
    EXPECT_NE(block[i].find("Recovering the motion"), std::string::npos) << block[i];
    EXPECT_NE(block[i].find(" 50%"), std::string::npos) << block[i];
  }
  // Six jobs run and three have lines, leaving 3 more; of the twelve, six running and one done
  // leave 5 queued.
  EXPECT_EQ(block[3], "3 more running · 5 queued · 1 done");
  // Room for all: the queued ones each on a line, no summary until one ends.
  LiveView fresh(nowhere.get(), {labels[0], labels[1]}, {ids[0], ids[1]}, false);
  EXPECT_EQ(fresh.block({80, 24}).size(), 2u);
}

}  // namespace
}  // namespace movelta::cli
