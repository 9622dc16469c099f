// Where a ComfyUI server listens, as a user names it: the one value every
// message, comfy-cli's --host and --port, and the HTTP calls take it from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/core/result.h"

namespace movelta {

struct ComfyServerAddress {
  // "http://HOST:PORT", the form every message names the server by.
  std::string url;
  // As comfy-cli's --host and --port take them (an IPv6 address unbracketed).
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const ComfyServerAddress&) const = default;
};

// A server URL as a user gives it: http://HOST:PORT, a trailing slash
// allowed. The port is required: a tunnel or a server always has one, and
// HTTP's own 80 would quietly reach some other web server.
Result<ComfyServerAddress> parse_comfy_server_url(std::string_view text);

}  // namespace movelta
