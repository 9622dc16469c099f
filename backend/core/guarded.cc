/*
 * Turns exceptions into text, for an error Status or for a line on stderr.
 */
#include "backend/core/guarded.h"

#include <unistd.h>

#include <new>

namespace movelta {

// Rethrows the exception to sort it by type; bad_alloc comes first because it is itself a
// std::exception.
std::string exception_text(const std::exception_ptr& caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::bad_alloc&) {
    return "not enough memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

Status guarded(const std::string& doing, const std::function<Status()>& body) {
  try {
    return body();
  } catch (...) {
    return BackendError::other(doing + " failed unexpectedly: " + exception_text(std::current_exception()));
  }
}

void run_guarded(const std::string& doing, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (...) {
    std::string line;
    // Building the message allocates and may throw in turn, for instance when memory has run out;
    // the shorter fixed line then stands in.
    try {
      line = "movelta: " + doing + " failed unexpectedly: " + exception_text(std::current_exception()) + "\n";
    } catch (...) {
      line = "movelta: a thread failed unexpectedly\n";
    }
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
}

}  // namespace movelta
