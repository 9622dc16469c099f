// Lines of what a file descriptor delivers (a child's output), read as they
// arrive through a fixed-size buffer.
#pragma once

#include <cstddef>
#include <string>

namespace movelta {

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its "\n" or "\r\n". False at the end of the
  // stream, at a read error, or at a line that is not valid UTF-8 (which
  // ends the reading: what follows it is not trusted).
  bool next(std::string& line);

 private:
  int fd_;
  char buf_[kBufferSize];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace movelta
