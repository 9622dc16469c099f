// What a request to the video server asks for: the job its path names and
// the bytes its Range header wants. Pure functions over the request's text,
// so that the server and the fuzzer read requests the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace movelta {

// The job of a request path "/<token>/jobs/<id>/video"; nothing for any
// other path, or for a wrong token (compared in constant time, so that the
// time of an answer tells nothing about how much of a guess was right).
std::optional<std::string> requested_job(std::string_view path, std::string_view token);

// What a request's Range header asks of a file of `size` bytes.
struct RangeRequest {
  enum Kind { Whole, Slice, Unsatisfiable } kind = Whole;
  // The bytes of a Slice, both inclusive: first <= last < size.
  uint64_t first = 0;
  uint64_t last = 0;
};

// `header` is the Range header's value (several Range lines joined with
// commas), or nothing without one. The whole file for no header, for one
// that is not a valid "bytes=" range set (RFC 9110 lets a server ignore
// it), and for several ranges (which a server may answer whole). One range
// otherwise: cut to the end of the file, or Unsatisfiable when the file
// holds none of its bytes (a start at or past the end, "-0", any range of
// an empty file). Numbers of any length are read; those past what 64 bits
// hold are past the end of any file.
RangeRequest requested_range(std::optional<std::string_view> header, uint64_t size);

}  // namespace movelta
