/*
 * Words a failed curl download for the user. curl_failure looks the exit code up in a fixed table:
 * a hit puts a line with the host, which url_host cuts out of the URL, ahead of the plain failure,
 * and a miss gives the plain failure alone.
 */
#include "backend/provisioning/download_failure.h"

namespace movelta {

namespace {

// What curl's exit statuses for a host out of reach mean (curl(1), "EXIT
// CODES"); none for any other status.
const char* unreachable_cause(int code) {
  switch (code) {
    case 5: return "curl could not resolve the proxy";
    case 6: return "curl could not resolve the host";
    case 7: return "curl could not connect to the host";
    case 28: return "curl timed out";
    case 35: return "curl's TLS handshake failed";
    case 52: return "the host sent nothing";
    case 55: return "curl could not send to the host";
    case 56: return "curl's connection broke off";
  }
  return nullptr;
}

}  // namespace

std::string url_host(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  size_t end = url.find_first_of("/:?#", start);
  std::string_view host = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // user:password@host
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return host.empty() ? std::string(url) : std::string(host);
}

std::string curl_failure(const std::string& what, const std::string& url, const ExitStatus& status) {
  const std::string failed = what + " failed with " + status.to_string();
  // The table holds exit codes only, so a curl ended by a signal skips it and gets the plain
  // failure.
  const char* cause = status.signal == 0 ? unreachable_cause(status.code) : nullptr;
  if (cause == nullptr) return failed;
  return "could not reach " + url_host(url) + ": the install needs the network\n" + failed + " (" + cause + ")";
}

}  // namespace movelta
