// What the programs an installation starts (uv, git, curl, comfy-cli) write
// on the streams they inherit, taken away from the terminal: a live line
// drawn there would otherwise be cut into by their output.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace movelta::cli {

// While it lives, this program's stdout and stderr are one pipe, which a
// thread reads line by line: whatever a child writes there (and this
// program, through them) is handed over as lines. What this program means
// to show goes to the streams as they were (out_fd, err_fd).
class ToolOutput {
 public:
  // `on_line` runs on the reader thread for each line; `on_idle` there
  // after about a second without one.
  ToolOutput(std::function<void(const std::string&)> on_line, std::function<void()> on_idle);
  // The streams as they were again, once every line written up to then
  // has been read and handed over; last_lines() has them all after it.
  void finish();
  // Finishes, if that was not done.
  ~ToolOutput();
  ToolOutput(const ToolOutput&) = delete;
  ToolOutput& operator=(const ToolOutput&) = delete;

  // False when the pipe could not be made: the streams are as they were.
  bool capturing() const { return read_fd_ >= 0; }
  int out_fd() const { return out_fd_; }
  int err_fd() const { return err_fd_; }
  // The last lines read, oldest first.
  std::vector<std::string> last_lines() const;

  static constexpr size_t kKeptLines = 8;

 private:
  void read_lines();
  void take(std::string_view chunk);

  std::function<void(const std::string&)> on_line_;
  std::function<void()> on_idle_;
  int out_fd_ = 1;
  int err_fd_ = 2;
  int read_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  bool finished_ = false;
  std::string partial_;
  mutable std::mutex mutex_;
  std::deque<std::string> kept_;
  std::thread thread_;
};

}  // namespace movelta::cli
