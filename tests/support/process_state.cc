/*
 * Tells whether a process has ended by probing its id first and then asking the system for its
 * state, since a zombie still answers the probe. Waiting is a poll over that same check.
 */
#include "tests/support/process_state.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace movelta::testing {

namespace {

// Whether the process is a zombie (or being torn down), read from the system.
bool is_zombie(pid_t pid) {
#if defined(__linux__)
  // /proc/<pid>/stat: "pid (comm) state ..."; comm may hold spaces and ')'.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ')' closes the name: in "12 (a) b) Z 1" it is the second one, and the state stands
  // two characters on.
  const size_t end_of_name = stat.rfind(')');
  // An unreadable file gives an empty string and so false; if the process has just gone, the next
  // probe finds that out.
  if (end_of_name == std::string::npos || end_of_name + 2 >= stat.size()) return false;
  const char state = stat[end_of_name + 2];
  return state == 'Z' || state == 'X';
#elif defined(__APPLE__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info = {};
  size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return false;
  return info.kp_proc.p_stat == SZOMB;
#else
  (void)pid;
  return false;
#endif
}

}  // namespace

bool process_ended(pid_t pid) {
  // Signal 0 delivers nothing. Other errors, such as EPERM, mean the process exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  return is_zombie(pid);
}

bool wait_until_ended(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace movelta::testing
