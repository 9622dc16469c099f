// Fuzzes what the video server reads from a request: the job its path names
// and the bytes its Range header asks of the file.
//
// An input is "<file size>\n<path>\n<Range header>", the header left out
// (no Range) when there is no second newline; the seeds are requests as
// WebKit's media player sends them.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/video_request.h"

using namespace movelta;

namespace {

// The token of the seeds' paths.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

void check(bool holds) {
  if (!holds) std::abort();
}

void check_range(std::optional<std::string_view> header, uint64_t size) {
  const RangeRequest range = requested_range(header, size);
  if (range.kind == RangeRequest::Slice) {
    // Within the file, in order, never more bytes than it has.
    check(range.first <= range.last);
    check(range.last < size);
    check(range.last - range.first < size);
  } else {
    check(range.first == 0 && range.last == 0);
  }
  // Without a header, or with one that is not a single range, the whole
  // file; which of the two a range is follows from its text alone, never
  // from the size of the file.
  if (!header) check(range.kind == RangeRequest::Whole);
  for (uint64_t other : {uint64_t{0}, uint64_t{1}, size / 2, size + 1, UINT64_MAX}) {
    check((requested_range(header, other).kind == RangeRequest::Whole) == (range.kind == RangeRequest::Whole));
  }
}

void check_path(std::string_view path) {
  const std::optional<std::string> job = requested_job(path, kToken);
  if (!job) return;
  // A job's id is one whole part of the one path the server answers.
  check(!job->empty() && job->find('/') == std::string::npos);
  check(path == "/" + std::string(kToken) + "/jobs/" + *job + "/video");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first_newline = input.find('\n');
  const std::string_view size_text = input.substr(0, first_newline);
  uint64_t file_size = 0;
  std::from_chars(size_text.data(), size_text.data() + size_text.size(), file_size);
  if (first_newline == std::string_view::npos) {
    check_range(std::nullopt, file_size);
    return 0;
  }
  const std::string_view rest = input.substr(first_newline + 1);
  const size_t second_newline = rest.find('\n');
  check_path(rest.substr(0, second_newline));
  check_range(second_newline == std::string_view::npos
                  ? std::nullopt
                  : std::optional<std::string_view>(rest.substr(second_newline + 1)),
              file_size);
  return 0;
}
