/*
 * Calls a function periodically on its own thread, which sleeps on a condition variable that
 * stop() signals before joining.
 */
#include "backend/core/ticker.h"

#include <system_error>

#include "backend/core/guarded.h"

namespace movelta {

Ticker::Ticker(std::chrono::milliseconds period, std::function<void()> tick) {
  try {
    thread_ = std::thread([this, period, tick = std::move(tick)] {
      run_guarded("a periodic update", [&] {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
          // Unlocked during the call, so stop() can set the flag meanwhile; its join then waits
          // for this call to end.
          lock.unlock();
          tick();
          lock.lock();
        }
      });
    });
  } catch (const std::system_error&) {
    // No calls: what they would show waits for the next word.
  }
}

Ticker::~Ticker() { stop(); }

void Ticker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace movelta
