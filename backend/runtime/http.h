// Plain HTTP requests to a ComfyUI server (libcurl).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/core/result.h"

namespace movelta {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// GET of a URL, following no redirect, within `timeout`. A server that
// cannot be reached is an error naming the URL; any HTTP status is a response.
Result<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout);

// POST of a JSON body, likewise.
Result<HttpResponse> http_post_json(const std::string& url, const std::string& body,
                                    std::chrono::milliseconds timeout);

// GET of a URL whose body, when the status is 200, goes to `path` as it
// arrives, so a file of any size never sits in memory; the file appears
// whole or not at all. Any other status is a response whose body (its start
// only) is in memory, and no file is written. A large file may take long:
// only a silence of `stall_timeout` (to connect, or between bytes) ends it.
Result<HttpResponse> http_get_to_file(const std::string& url, const std::filesystem::path& path,
                                      std::chrono::milliseconds stall_timeout);

// `value` percent-encoded for a query string: everything but RFC 3986's
// unreserved characters.
std::string url_query_escape(std::string_view value);

}  // namespace movelta
