/*
 * Follows a growing file by byte offset: each call to new_lines opens the path again, reads on
 * from offset_ and cuts the bytes into lines. An unfinished last line waits in partial_ for the
 * next call, so offset_ counts bytes already taken in, not just those returned.
 */
#include "backend/core/file_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace movelta {

namespace {

// The size of a regular file, or none.
std::optional<std::uintmax_t> regular_size(int fd) {
  struct stat st = {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

}  // namespace

FileTail::FileTail(fs::path path) : path_(std::move(path)) {
  std::error_code ec;
  if (fs::is_regular_file(path_, ec)) {
    const auto size = fs::file_size(path_, ec);
    if (!ec) offset_ = size;
  }
}

std::vector<std::string> FileTail::new_lines() {
  std::vector<std::string> lines;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return lines;
  const auto size = regular_size(fd);
  if (!size) {
    ::close(fd);
    return lines;
  }
  // The kept partial line came from the earlier contents; left in place it would be glued to the
  // first new line.
  if (*size < offset_) {
    offset_ = 0;
    partial_.clear();
  }
  char buf[8192];
  std::size_t read_now = 0;
  while (read_now < kMaxRead) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset_));
    if (n <= 0) break;
    offset_ += static_cast<std::uintmax_t>(n);
    read_now += static_cast<std::size_t>(n);
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\n' || c == '\r') {
        // Empty lines are dropped, so "\r\n" ends one line, not two.
        if (!partial_.empty()) lines.push_back(std::move(partial_));
        partial_.clear();
      } else if (partial_.size() < kMaxLine) {
        partial_ += c;
      }
    }
  }
  ::close(fd);
  return lines;
}

}  // namespace movelta
