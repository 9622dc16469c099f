#include "cli/tool_output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "backend/core/process.h"

namespace movelta::cli {

namespace {

// A line longer than this is handed over in pieces.
constexpr size_t kMaxLine = 16 * 1024;

}  // namespace

ToolOutput::ToolOutput(std::function<void(const std::string&)> on_line, std::function<void()> on_idle)
    : on_line_(std::move(on_line)), on_idle_(std::move(on_idle)) {
  int fds[2];
  if (open_pipe(fds) != 0) return;
  if (open_pipe(stop_fds_) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Kept close-on-exec: the children get the pipe as their streams, and
  // never the way around it.
  out_fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  err_fd_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out_fd_ < 0 || err_fd_ < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    if (out_fd_ >= 0) ::dup2(out_fd_, STDOUT_FILENO), ::close(out_fd_);
    if (err_fd_ >= 0) ::dup2(err_fd_, STDERR_FILENO), ::close(err_fd_);
    out_fd_ = 1;
    err_fd_ = 2;
    for (int fd : {fds[0], fds[1], stop_fds_[0], stop_fds_[1]}) ::close(fd);
    stop_fds_[0] = stop_fds_[1] = -1;
    return;
  }
  ::close(fds[1]);
  read_fd_ = fds[0];
  thread_ = std::thread([this] { read_lines(); });
}

void ToolOutput::finish() {
  if (read_fd_ < 0 || std::exchange(finished_, true)) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(out_fd_, STDOUT_FILENO);
  ::dup2(err_fd_, STDERR_FILENO);
  // The reader reads what is there still and ends, even while a child
  // left behind keeps its copy of the pipe open.
  while (::write(stop_fds_[1], "x", 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  for (int fd : {read_fd_, stop_fds_[0], stop_fds_[1]}) ::close(fd);
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    {
      std::lock_guard lock(mutex_);
      kept_.push_back(line);
      if (kept_.size() > kKeptLines) kept_.pop_front();
    }
    on_line_(line);
  }
}

ToolOutput::~ToolOutput() {
  finish();
  // Closed last: what still holds them (an interrupt's message) writes to
  // the streams, not to a number reused meanwhile.
  if (read_fd_ >= 0) {
    ::close(out_fd_);
    ::close(err_fd_);
  }
}

std::vector<std::string> ToolOutput::last_lines() const {
  std::lock_guard lock(mutex_);
  return {kept_.begin(), kept_.end()};
}

void ToolOutput::take(std::string_view chunk) {
  for (char c : chunk) {
    if (c == '\r') {
      // A progress meter (curl's, uv's) redraws its line: only the state
      // it ends with, at its "\n", is a line.
      partial_.clear();
      continue;
    }
    if (c != '\n' && partial_.size() < kMaxLine) {
      partial_ += c;
      continue;
    }
    if (c != '\n') {
      // Too long: handed over as it is, the rest follows as a line of its own.
      std::string piece = std::move(partial_);
      partial_.assign(1, c);
      on_line_(piece);
      continue;
    }
    std::string line = std::move(partial_);
    partial_.clear();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    {
      std::lock_guard lock(mutex_);
      kept_.push_back(line);
      if (kept_.size() > kKeptLines) kept_.pop_front();
    }
    on_line_(line);
  }
}

void ToolOutput::read_lines() {
  char buf[4096];
  bool stopping = false;
  for (;;) {
    struct pollfd fds[2] = {{read_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
    int ready = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (stopping) return;
      on_idle_();
      continue;
    }
    if (!stopping && (fds[1].revents & POLLIN)) stopping = true;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (stopping) return;
        // Every writer has closed it; only the stop is left to wait for.
        struct pollfd stop = {stop_fds_[0], POLLIN, 0};
        while (::poll(&stop, 1, 1000) == 0) on_idle_();
        return;
      }
      take(std::string_view(buf, static_cast<size_t>(n)));
    } else if (ready < 0) {
      return;
    }
  }
}

}  // namespace movelta::cli
