// The lines a file gains while it is watched, as a server's log grows.
#include "backend/core/file_tail.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "tests/support/test_support.h"

namespace movelta {
namespace {

using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;

void append(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::app) << text; }

TEST(FileTail, TheLinesWrittenSinceTheWatchBegan) {
  TempDir dir;
  const fs::path log = dir / "comfyui_8288.log";
  write_file(log, "Starting server\nTo see the GUI go to: http://127.0.0.1:8288\n");
  FileTail tail(log);
  EXPECT_EQ(tail.new_lines(), Lines{});
  // A line still being written waits for its end; "\r" ends one too (a
  // progress bar redrawn), and an empty line is no line.
  struct Step {
    const char* written;
    Lines lines;
  } steps[] = {
      {"got prompt\n", {"got prompt"}},
      {"[GVHMRInference] ViTPose chu", {}},
      {"nk [0:32] (32 frames)\n\n", {"[GVHMRInference] ViTPose chunk [0:32] (32 frames)"}},
      {" 10%|#   | 1/10\r 20%|##  | 2/10\r", {" 10%|#   | 1/10", " 20%|##  | 2/10"}},
      {"done\r\nnext\n", {"done", "next"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.written);
    append(log, s.written);
    EXPECT_EQ(tail.new_lines(), s.lines);
  }
  EXPECT_EQ(tail.new_lines(), Lines{});
}

TEST(FileTail, AFileWrittenAnewIsReadFromItsStart) {
  // A server launched again truncates its log.
  TempDir dir;
  const fs::path log = dir / "server.log";
  write_file(log, "an earlier server's long log\n");
  FileTail tail(log);
  write_file(log, "new\n");
  EXPECT_EQ(tail.new_lines(), Lines{"new"});
}

TEST(FileTail, AFileNotThereYetIsReadFromItsStartOnceItIs) {
  TempDir dir;
  const fs::path log = dir / "user" / "comfyui_8288.log";
  FileTail tail(log);
  EXPECT_EQ(tail.new_lines(), Lines{});
  write_file(log, "first\n");
  EXPECT_EQ(tail.new_lines(), Lines{"first"});
}

TEST(FileTail, WhatIsNoRegularFileGivesNothing) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const fs::path& p : {dir / "fifo", dir.path()}) {
    FileTail tail(p);
    EXPECT_EQ(tail.new_lines(), Lines{}) << p;  // and no wait for a writer
  }
}

TEST(FileTail, AnEndlessLineKeepsItsStart) {
  TempDir dir;
  const fs::path log = dir / "server.log";
  write_file(log, "");
  FileTail tail(log);
  append(log, std::string(FileTail::kMaxLine + 100, 'x') + "\nshort\n");
  const Lines lines = tail.new_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(FileTail::kMaxLine, 'x'));
  EXPECT_EQ(lines[1], "short");
}

}  // namespace
}  // namespace movelta
