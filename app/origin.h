// Which pages the window shows and who may call the commands: the app's own
// page only. A web view that could be sent elsewhere would hand another
// site the commands (and the user's files).
#pragma once

#include <optional>
#include <string_view>

namespace movelta {

inline constexpr std::string_view kAppOrigin = "movelta://localhost";

// A URL of the app's own page (its origin, any path).
bool is_app_url(std::string_view url);

enum class Navigation {
  Allow,          // the app's own page
  OpenInBrowser,  // a web link: the user's browser shows it, not the window
  Refuse,         // anything else
};
Navigation navigation_verdict(std::string_view url);

// Whether a command request comes from the app's page: the view that sent it
// shows the app's page, and its Origin header, when it has one (WebKit sends
// none to the app's own scheme from its own page), is the app's.
bool command_allowed(std::optional<std::string_view> origin_header, std::string_view page_url);

}  // namespace movelta
