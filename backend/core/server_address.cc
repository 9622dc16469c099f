#include "backend/core/server_address.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace movelta {

namespace {

constexpr std::string_view kUrlForm = "expected http://HOST:PORT, such as http://127.0.0.1:9188";

BackendError bad_url(std::string_view text, std::string_view why) {
  return BackendError::other("`" + std::string(text) + "` is no ComfyUI server URL: " + std::string(why));
}

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<ComfyServerAddress> parse_comfy_server_url(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  if (rest.empty()) return bad_url(text, kUrlForm);

  const size_t scheme_end = rest.find("://");
  const std::string scheme = scheme_end == std::string_view::npos ? "" : lowercase(rest.substr(0, scheme_end));
  if (scheme == "https") {
    return bad_url(text,
                   "comfy-cli speaks only plain HTTP and WebSocket to a server. Reach a remote one through an SSH "
                   "tunnel, such as `ssh -L 9188:127.0.0.1:8188 gpu-box`, then use http://127.0.0.1:9188");
  }
  if (scheme != "http") return bad_url(text, kUrlForm);
  rest.remove_prefix(scheme_end + 3);
  // Only one slash is forgiven; with two, the one left over is refused below as a path.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    return bad_url(text, "a server is named by its host and port alone, without a path; " + std::string(kUrlForm));
  }
  if (rest.find('@') != std::string_view::npos) {
    return bad_url(text, "a user name or password cannot be given to a ComfyUI server; " + std::string(kUrlForm));
  }

  ComfyServerAddress address;
  std::string_view host, after_host;
  if (rest.starts_with('[')) {  // an IPv6 address
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad_url(text, "its IPv6 address lacks the closing `]`");
    host = rest.substr(1, close - 1);
    after_host = rest.substr(close + 1);
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return bad_url(text, "`" + std::string(host) + "` is no IPv6 address");
    }
  } else {
    const size_t colon = rest.find(':');
    // An IPv6 address without brackets is split at its first colon and fails: "fe80::1" leaves
    // ":1" as the port text.
    host = rest.substr(0, colon);
    after_host = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    if (host.empty()) return bad_url(text, "it names no host; " + std::string(kUrlForm));
    if (!std::all_of(host.begin(), host.end(), is_host_char)) {
      return bad_url(text, "`" + std::string(host) + "` is no host name or address");
    }
  }
  if (after_host.empty()) {
    return bad_url(text, "it names no port: add the one the server or its tunnel listens on, such as http://" +
                             std::string(rest) + ":8188");
  }
  // Only the bracketed form can get here without a colon, as in "[::1]8188".
  if (after_host.front() != ':') return bad_url(text, kUrlForm);
  std::string_view port_text = after_host.substr(1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must use up the whole text, so "80x" is refused. The range is checked before
  // narrowing to 16 bits, where 70000 would turn into 4464.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return bad_url(text, "`" + std::string(port_text) + "` is no port number (1 to 65535)");
  }

  address.host = std::string(host);
  address.port = static_cast<std::uint16_t>(port);
  // The brackets go back on because the colons of an IPv6 address would otherwise run into the
  // port.
  const std::string url_host = rest.starts_with('[') ? "[" + address.host + "]" : address.host;
  address.url = "http://" + url_host + ":" + std::to_string(port);
  return address;
}

}  // namespace movelta
