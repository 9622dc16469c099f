// One thread kept for the life of the process that takes a share of short
// tasks made of independent steps (the frames of an export), so that a
// second processor shortens them.
#pragma once

#include <chrono>
#include <functional>

namespace movelta {

// Runs step(0) … step(count − 1), each once, on the calling thread and on
// the helper thread, each taking the next step that neither has taken, and
// returns once all have run; what the steps wrote is then the caller's to
// read. The caller never waits for the helper to start: on a busy machine,
// where the helper may get no processor for milliseconds, the caller takes
// every step itself and waits only for a step the helper has begun. While
// another caller has the helper (or no thread could be started), every step
// runs on the calling thread. A step that throws stops the helper's share;
// its exception reaches the caller once the steps in hand have ended.
void share_steps(int count, const std::function<void(int)>& step);

// Whether there is a helper thread: not when the process may run on one
// processor only (then every step runs on its caller), nor when it could
// not be started.
bool helper_thread_available();

// Wakes the helper now and keeps it looking for steps, without sleeping,
// for `duration`: a caller that will share steps once its input is read
// calls this first, so that the helper's wake-up (50–100 µs on a virtual
// machine) passes while it reads. For about 200 µs after each call of
// share_steps the helper stays awake as well.
void keep_helper_awake(std::chrono::microseconds duration);

}  // namespace movelta
