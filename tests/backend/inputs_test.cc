// A job's files put where the local ComfyUI reads them.
#include "backend/jobs/inputs.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/test_support.h"

namespace movelta {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

TEST(PlaceInput, AFileOfItsOwnWithTheBytesAndANewTime) {
  // ComfyUI's video loader knows a file by its time of change: a link of
  // the user's video, or a copy keeping its time, would make a second job
  // on it look unchanged and be answered from the server's cache.
  TempDir dir;
  const fs::path workspace = dir / "comfy";
  std::string bytes(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  const fs::path video = dir / "videos" / "walk 01.mp4";
  write_file(video, bytes);
  fs::last_write_time(video, fs::file_time_type::clock::now() - std::chrono::hours(24));
  write_file(input_dir(workspace) / "walk 01.mp4", "an earlier job's video");

  auto name = place_input(workspace, video);
  ASSERT_TRUE(name.ok()) << name.error().to_string();
  EXPECT_EQ(*name, "walk 01.mp4");
  const fs::path placed = input_dir(workspace) / *name;
  EXPECT_EQ(read_file(placed), bytes);
  EXPECT_FALSE(fs::equivalent(placed, video));
  EXPECT_GT(fs::last_write_time(placed), fs::file_time_type::clock::now() - std::chrono::hours(1));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(input_dir(workspace))) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"walk 01.mp4"}) << "nothing temporary stays";
}

TEST(PlaceInput, AFailureNamesTheFileTheFolderAndWhy) {
  TempDir dir;
  const fs::path workspace = dir / "comfy";
  struct Case {
    const char* what;
    fs::path file;
    bool input_is_a_file;
    std::string why;
  } cases[] = {
      {"no such video", dir / "gone.mp4", false, os_error_text(ENOENT)},
      {"no input folder to be had", dir / "here.mp4", true, os_error_text(ENOTDIR)},
  };
  write_file(dir / "here.mp4", "v");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(workspace);
    if (c.input_is_a_file) write_file(input_dir(workspace), "not a folder");
    auto name = place_input(workspace, c.file);
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error().to_string(),
              "cannot put " + c.file.string() + " into " + input_dir(workspace).string() + ": " + c.why);
  }
}

}  // namespace
}  // namespace movelta
