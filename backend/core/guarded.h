// Exceptions stopped where they would end the process: at the top of a
// thread (an exception leaving a thread's function calls std::terminate)
// and around work on outside files, whose libraries may throw.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "backend/core/result.h"

namespace movelta {

// What an exception says, for a message: "not enough memory" for
// std::bad_alloc, its what() for another std::exception.
std::string exception_text(const std::exception_ptr& caught);

// Runs `body` and returns what it returns; an exception it throws becomes an
// error, "<doing> failed unexpectedly: <exception_text>".
Status guarded(const std::string& doing, const std::function<Status()>& body);

// Runs `body`, the whole of a thread that reports its outcome by other
// means; an exception it throws is written to stderr, naming `doing`.
void run_guarded(const std::string& doing, const std::function<void()>& body) noexcept;

}  // namespace movelta
