// Ctrl-C, SIGTERM and a terminal's hang-up (SIGHUP) for a batch or an
// installation: the signal handler only writes the signal number into a
// pipe; a watcher thread reads it and does the work.
#pragma once

#include <functional>
#include <thread>

namespace movelta::cli {

class InterruptWatcher {
 public:
  // `on_first` runs on the watcher thread for the first SIGINT, SIGTERM or
  // SIGHUP; `on_second` for the next one (it is expected not to return).
  InterruptWatcher(std::function<void(int signal)> on_first, std::function<void(int signal)> on_second);
  // Restores the previous handlers and ends the watcher thread.
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  void watch();

  std::function<void(int)> on_first_;
  std::function<void(int)> on_second_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread thread_;
};

}  // namespace movelta::cli
