// Whether a process the tests started, directly or not, is still running.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace movelta::testing {

// Whether no running process has this id. A process that has ended but that
// its parent has not waited for yet (a zombie) counts as ended, although
// kill(pid, 0) still finds it: the parent of an orphan is the system's init,
// which on some machines reaps only every few seconds.
bool process_ended(pid_t pid);

// Waits up to `timeout` for process_ended(pid); whether it came.
bool wait_until_ended(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace movelta::testing
