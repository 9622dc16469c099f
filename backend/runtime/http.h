// Plain HTTP requests to a ComfyUI server (libcurl).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/result.h"

namespace movelta {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The most a reply kept in memory may hold: far more than any answer of
// ComfyUI's API (its list of nodes is a few MB), far less than would hurt.
inline constexpr std::size_t kMostReplyBytes = std::size_t{64} << 20;

// GET of a URL, following no redirect, within `timeout`. A server that
// cannot be reached is an error naming the URL; any HTTP status is a
// response. A body longer than `most_bytes` is an error, not a response.
Result<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout,
                              std::size_t most_bytes = kMostReplyBytes);

// POST of a JSON body, likewise.
Result<HttpResponse> http_post_json(const std::string& url, const std::string& body,
                                    std::chrono::milliseconds timeout, std::size_t most_bytes = kMostReplyBytes);

// What a download may take.
struct DownloadLimits {
  // A silence this long (to connect, or with under kSlowestBytesPerSecond
  // arriving) ends it: a large file may take long, but keeps moving.
  std::chrono::milliseconds stall_timeout{60'000};
  static constexpr long kSlowestBytesPerSecond = 1024;
  // However it moves, it ends by then.
  std::chrono::milliseconds deadline{std::chrono::hours(2)};
  // A larger file is refused: far beyond any result.
  std::uintmax_t most_bytes = std::uintmax_t{4} << 30;
};

// GET of a URL whose body, when the status is 200, goes to `path` as it
// arrives, so a file of any size never sits in memory; the file appears
// whole or not at all. Any other status is a response whose body (its start
// only) is in memory, and no file is written.
Result<HttpResponse> http_get_to_file(const std::string& url, const std::filesystem::path& path,
                                      const DownloadLimits& limits = {});

// A POST of a form (multipart/form-data): these fields, then the file, read
// from disk as it is sent, so a file of any size never sits in memory. What
// the server answers is a response (its body up to kMostReplyBytes); the
// transfer goes as long as it moves, as a download does (DownloadLimits).
struct FormField {
  std::string name, value;
};
struct FormFile {
  std::string field;           // the form's name for it
  std::filesystem::path path;  // where it is read from
  std::string name;            // the file name the server is told
  std::string type = "application/octet-stream";
};
Result<HttpResponse> http_post_file(const std::string& url, const std::vector<FormField>& fields,
                                    const FormFile& file, const DownloadLimits& limits = {});

// `value` percent-encoded for a query string: everything but RFC 3986's
// unreserved characters.
std::string url_query_escape(std::string_view value);

}  // namespace movelta
