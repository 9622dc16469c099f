// The lines a file gains while it is watched: what a server writes to its
// log while a job runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace movelta {

namespace fs = std::filesystem;

class FileTail {
 public:
  // Watches from where the file ends now (its start when there is none yet).
  explicit FileTail(fs::path path);

  // The lines completed since the last call, without their ends: "\n" ends
  // a line, and so does "\r" (a progress bar redraws its line with it). A
  // line still being written waits for its end; of a longer line than
  // kMaxLine only its start is kept. A file that has shrunk was written
  // anew: it is read from its start.
  // Nothing when the file cannot be read (or is not a regular file).
  std::vector<std::string> new_lines();

  static constexpr std::size_t kMaxLine = 64 * 1024;
  // What one call reads at most: a file that grows faster is caught up
  // with over the next calls.
  static constexpr std::size_t kMaxRead = 4 * 1024 * 1024;

 private:
  fs::path path_;
  std::uintmax_t offset_ = 0;
  std::string partial_;
};

}  // namespace movelta
