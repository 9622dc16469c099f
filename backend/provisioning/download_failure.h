// The failure of one of the installation's curl downloads in words: on a
// machine without the network, that it needs the network and which host it
// could not reach, rather than curl's bare exit status.
#pragma once

#include <string>
#include <string_view>

#include "backend/core/process.h"

namespace movelta {

// The host of a URL: "github.com" for "https://github.com/astral-sh/uv/...";
// the URL itself when it names none.
std::string url_host(std::string_view url);

// "could not reach github.com: the install needs the network" then, on a
// line of its own, "<what> failed with exit status: 6 (curl could not
// resolve the host)" for the exit statuses of a host out of reach (curl's
// 5, 6, 7, 28, 35, 52, 55 and 56); "<what> failed with <status>" for any other.
std::string curl_failure(const std::string& what, const std::string& url, const ExitStatus& status);

}  // namespace movelta
