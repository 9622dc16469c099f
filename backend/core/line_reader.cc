/*
 * Cuts a descriptor's bytes into lines, carrying a partial line over from one buffer fill to the
 * next until its newline arrives.
 */
#include "backend/core/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/core/types.h"

namespace movelta {

bool LineReader::next(std::string& line) {
  line.clear();
  for (;;) {
    const char* start = buf_ + pos_;
    const void* nl = pos_ < end_ ? std::memchr(start, '\n', end_ - pos_) : nullptr;
    if (nl) {
      std::size_t len = static_cast<const char*>(nl) - start;
      line.append(start, len);
      pos_ += len + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return is_valid_utf8(line);
    }
    line.append(start, end_ - pos_);
    pos_ = end_ = 0;
    ssize_t n;
    do {
      n = ::read(fd_, buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    // A last line without a newline still counts; the following call reads again and reports the
    // end.
    if (n <= 0) return !line.empty() && is_valid_utf8(line);
    end_ = static_cast<std::size_t>(n);
  }
}

}  // namespace movelta
