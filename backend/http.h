// Plain HTTP requests to a ComfyUI server (libcurl).
#pragma once

#include <chrono>
#include <string>

#include "backend/result.h"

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

}  // namespace movelta
