/*
 * Sorts URLs by plain, case-sensitive prefix comparison; is_app_url is the test that both
 * navigation_verdict and command_allowed rest on.
 */
#include "app/origin.h"

namespace movelta {

bool is_app_url(std::string_view url) {
  if (!url.starts_with(kAppOrigin)) return false;
  std::string_view rest = url.substr(kAppOrigin.size());
  // "movelta://localhost.example/" or "movelta://localhost:1/" is another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Navigation navigation_verdict(std::string_view url) {
  if (is_app_url(url)) return Navigation::Allow;
  if (url.starts_with("https://") || url.starts_with("http://")) return Navigation::OpenInBrowser;
  return Navigation::Refuse;
}

bool command_allowed(std::optional<std::string_view> origin_header, std::string_view page_url) {
  // A missing header leaves the decision to the page's address; a present one must equal the
  // origin exactly, without a path.
  if (origin_header && *origin_header != kAppOrigin) return false;
  return is_app_url(page_url);
}

}  // namespace movelta
