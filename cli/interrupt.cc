#include "cli/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "backend/core/process.h"

namespace movelta::cli {

namespace {

// The write end of the pipe, for the handler; -1 while no watcher exists.
volatile sig_atomic_t g_write_fd = -1;
// A byte that no signal number has: tells the watcher to end.
constexpr unsigned char kQuit = 0;

struct sigaction g_old_int;
struct sigaction g_old_term;
struct sigaction g_old_hup;

extern "C" void on_signal(int signal) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  if (g_write_fd >= 0) (void)!::write(g_write_fd, &byte, 1);
  errno = saved;
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void(int)> on_first, std::function<void(int)> on_second)
    : on_first_(std::move(on_first)), on_second_(std::move(on_second)) {
  int fds[2];
  if (open_pipe(fds) != 0) std::abort();
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  // A full pipe must never block the handler; a dropped byte only loses a
  // signal that arrived while hundreds were already waiting.
  ::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
  g_write_fd = write_fd_;
  thread_ = std::thread([this] { watch(); });

  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &g_old_int);
  ::sigaction(SIGTERM, &action, &g_old_term);
  ::sigaction(SIGHUP, &action, &g_old_hup);
}

InterruptWatcher::~InterruptWatcher() {
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  ::sigaction(SIGHUP, &g_old_hup, nullptr);
  unsigned char quit = kQuit;
  while (::write(write_fd_, &quit, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  g_write_fd = -1;
  ::close(write_fd_);
  ::close(read_fd_);
}

void InterruptWatcher::watch() {
  int seen = 0;
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(read_fd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kQuit) return;
    if (++seen == 1) {
      on_first_(byte);
    } else {
      on_second_(byte);
    }
  }
}

}  // namespace movelta::cli
