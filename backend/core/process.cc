#include "backend/core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

extern char** environ;

namespace movelta {

namespace {

// Held while pipes are made and a child is spawned, so that no other child
// started at the same moment inherits our pipe ends before they are marked
// close-on-exec.
std::mutex& spawn_mutex() {
  static std::mutex m;
  return m;
}

// The children started and not yet waited for, by pid (each leads its group).
struct Running {
  std::mutex mutex;
  std::set<pid_t> pids;
};
Running& running() {
  static Running* r = new Running();  // never destroyed: used until the very end
  return *r;
}
void forget_child(pid_t pid) {
  std::lock_guard lock(running().mutex);
  running().pids.erase(pid);
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looks a bare program name up in the PATH the child will see, as execvp would.
Result<std::string> resolve_program(const Command& cmd) {
  if (cmd.program.empty()) return BackendError::io(ENOENT);
  if (cmd.program.find('/') != std::string::npos) return cmd.program;
  // The fallback applies when PATH is unset here or removed for the child.
  std::string path = cmd.child_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  int first_error = ENOENT;
  size_t start = 0;
  // The comparison includes the end of the string so that a trailing empty entry counts: in
  // "/bin:" the second round starts at 5, the size, and looks in the current directory.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + cmd.program;
    if (is_executable_file(candidate)) return candidate;
    // A file that exists but cannot be run does not stop the search, since a later directory may
    // hold a usable one. It only changes the final error from "not found" to "permission denied".
    if (first_error == ENOENT && ::access(candidate.c_str(), F_OK) == 0) first_error = EACCES;
    start = end + 1;
  }
  return BackendError::io(first_error);
}

[[maybe_unused]] void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

ExitStatus decode_wait_status(int status) {
  ExitStatus st;
  if (WIFEXITED(status)) {
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
#ifdef WCOREDUMP
    st.core_dumped = WCOREDUMP(status);
#endif
  }
  return st;
}

// What a child is started with.
struct SpawnPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  Command::Stdio in, out, err;
  int out_pipe, err_pipe;  // the write ends, for Stdio::Pipe
  const char* cwd;         // null: this process's
};

// The signals a child starts with the default handling of, whatever this
// process does with them; and with none blocked.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2};

#if defined(__linux__)
// Forks and execs. posix_spawn cannot ask for what Linux can: that the child
// be sent SIGTERM when this process dies, however it dies (kill -9 too), so
// that no tool runs on without the program that started it. Between the
// fork and the exec only async-signal-safe calls are made. (The signal
// comes when the thread that started the child ends: the threads that start
// children here wait for them.)
int start_child(const SpawnPlan& plan, pid_t& pid) {
  int report[2];
  if (int e = open_pipe(report); e != 0) return e;
  const pid_t parent = ::getpid();
  pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int s : kDefaultSignals) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the program died meanwhile
    auto null_onto = [&](int fd, int flags) {
      int n = ::open("/dev/null", flags | O_CLOEXEC);
      if (n < 0 || ::dup2(n, fd) < 0) fail(errno);
      ::close(n);
    };
    if (plan.in != Command::Stdio::Inherit) null_onto(STDIN_FILENO, O_RDONLY);
    if (plan.out == Command::Stdio::Pipe && ::dup2(plan.out_pipe, STDOUT_FILENO) < 0) fail(errno);
    if (plan.out == Command::Stdio::Null) null_onto(STDOUT_FILENO, O_WRONLY);
    if (plan.err == Command::Stdio::Pipe && ::dup2(plan.err_pipe, STDERR_FILENO) < 0) fail(errno);
    if (plan.err == Command::Stdio::Null) null_onto(STDERR_FILENO, O_WRONLY);
    if (plan.cwd && ::chdir(plan.cwd) != 0) fail(errno);
    ::execve(plan.program, plan.argv, plan.envp);
    fail(errno);
  }
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return e;
  }
  return 0;  // the exec closed the report pipe: the program runs
}
#else
// posix_spawn elsewhere (macOS has no signal at a parent's death).
int start_child(const SpawnPlan& plan, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (plan.in != Command::Stdio::Inherit) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (plan.out == Command::Stdio::Pipe) posix_spawn_file_actions_adddup2(&actions, plan.out_pipe, STDOUT_FILENO);
  if (plan.out == Command::Stdio::Null) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (plan.err == Command::Stdio::Pipe) posix_spawn_file_actions_adddup2(&actions, plan.err_pipe, STDERR_FILENO);
  if (plan.err == Command::Stdio::Null) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (plan.cwd) posix_spawn_file_actions_addchdir_np(&actions, plan.cwd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : kDefaultSignals) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  int rc = ::posix_spawn(&pid, plan.program, &actions, &attr, plan.argv, plan.envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}
#endif

}  // namespace

int open_pipe(int fds[2]) {
#if defined(__linux__) || defined(__FreeBSD__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
#else
  // No pipe2 (macOS): the spawn mutex keeps this process's own children
  // from inheriting the ends meanwhile.
  if (::pipe(fds) != 0) return errno;
  set_cloexec(fds[0]);
  set_cloexec(fds[1]);
#endif
  return 0;
}

int open_socket(int domain, int type, int protocol) {
#ifdef SOCK_CLOEXEC
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
#else
  int fd = ::socket(domain, type, protocol);
  if (fd >= 0) set_cloexec(fd);
  return fd;
#endif
}

std::vector<std::string> Command::child_environment() const {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // An inherited entry that is about to be set again is dropped here, so the name does not
    // appear twice in the child's environment.
    if (env_set.count(name) == 0 && !removes_env(name)) env.push_back(std::move(entry));
  }
  // Settings are added whatever the removals say, so a name that is both removed and set reaches
  // the child with the set value. child_env checks in the same order and must stay in step with
  // this.
  for (const auto& [name, value] : env_set) env.push_back(name + "=" + value);
  return env;
}

std::optional<std::string> Command::child_env(const std::string& name) const {
  if (auto it = env_set.find(name); it != env_set.end()) return it->second;
  if (removes_env(name)) return std::nullopt;
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

bool Command::removes_env(const std::string& name) const {
  for (const auto& r : env_remove) {
    if (r == name) return true;
  }
  for (const auto& prefix : env_remove_prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGSYS: return "SIGSYS";
    default: return "";
  }
}

std::string ExitStatus::to_string() const {
  if (signal == 0) return "exit status: " + std::to_string(code);
  std::string s = "signal: " + std::to_string(signal);
  std::string name = signal_name(signal);
  // A signal without a known name is shown by number alone. A crash reads, for example, "signal:
  // 11 (SIGSEGV) (core dumped)".
  if (!name.empty()) s += " (" + name + ")";
  if (core_dumped) s += " (core dumped)";
  return s;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), out_fd_(o.out_fd_), err_fd_(o.err_fd_), waited_(o.waited_) {
  // The moved-from object must own nothing: its destructor would otherwise close descriptors and
  // reap a child that now belong to the new object.
  o.pid_ = -1;
  o.out_fd_ = o.err_fd_ = -1;
  o.waited_ = true;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Running the destructor first closes the old pipes and arranges for the old child to be
    // reaped. The move constructor cannot throw, so the object is not left destroyed.
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  // The child is not killed here. With the read ends closed, its later writes to those pipes fail
  // instead of blocking on a full pipe that nobody empties.
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (pid_ > 0 && !waited_) {
    // Nobody waits for this child any more: reap it when it ends so that it
    // does not linger as a zombie.
    pid_t pid = pid_;
    try {
      // The thread gets a copy of the pid because it outlives this object.
      std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        forget_child(pid);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: a non-blocking reap catches a child that has
      // already ended; one still running stays a zombie until we exit.
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) forget_child(pid);
    }
  }
}

int Child::take_stdout_fd() {
  // Clearing the member passes on ownership, so the destructor will not close a descriptor the
  // caller now holds.
  int fd = out_fd_;
  out_fd_ = -1;
  return fd;
}
int Child::take_stderr_fd() {
  int fd = err_fd_;
  err_fd_ = -1;
  return fd;
}
void Child::close_stdout() { close_fd(out_fd_); }
void Child::close_stderr() { close_fd(err_fd_); }

Result<ExitStatus> Child::wait() {
  // Once reaped, a pid can be given to another process, so a second wait is refused without asking
  // the system. A moved-from Child is refused in the same way.
  if (waited_) return BackendError::io(ECHILD);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return BackendError::io(errno);
  }
  waited_ = true;
  forget_child(pid_);
  return decode_wait_status(status);
}

Result<Child> Child::spawn(const Command& cmd, Command::Stdio in, Command::Stdio out,
                           Command::Stdio err) {
  auto program = resolve_program(cmd);
  if (!program) return std::move(program).error();

  std::vector<std::string> env = cmd.child_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store;
  argv_store.push_back(cmd.program);
  for (const auto& a : cmd.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::lock_guard<std::mutex> lock(spawn_mutex());
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };
  if (out == Command::Stdio::Pipe) {
    if (int e = open_pipe(out_pipe); e != 0) return BackendError::io(e);
  }
  if (err == Command::Stdio::Pipe) {
    if (int e = open_pipe(err_pipe); e != 0) {
      cleanup();
      return BackendError::io(e);
    }
  }

  const SpawnPlan plan{program->c_str(), argv.data(), envp.data(), in, out, err, out_pipe[1], err_pipe[1],
                       cmd.cwd.empty() ? nullptr : cmd.cwd.c_str()};
  pid_t pid = -1;
  if (int rc = start_child(plan, pid); rc != 0) {
    cleanup();
    return BackendError::io(rc);
  }
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  {
    std::lock_guard running_lock(running().mutex);
    running().pids.insert(pid);
  }
  Child child;
  child.pid_ = pid;
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  return child;
}

Result<Output> run_capture(const Command& cmd) {
  auto spawned = Child::spawn(cmd, Command::Stdio::Null, Command::Stdio::Pipe, Command::Stdio::Pipe);
  if (!spawned) return std::move(spawned).error();
  Child child = std::move(spawned).value();
  Output output;
  struct pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  int open_streams = 2;
  char buf[65536];
  while (open_streams > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Leaving the loop early keeps what was read so far and still goes on to the wait.
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any reported event leads to a read, including a hang-up, because data may remain in the
      // pipe after the writer has gone.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll ignores negative descriptors, so this retires one stream while the other is still
        // drained. The Child keeps the real descriptor and closes it below.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // Closed before the wait: if poll failed, a child still writing to a full pipe would otherwise
  // block, and the wait with it.
  child.close_stdout();
  child.close_stderr();
  auto status = child.wait();
  if (!status) return std::move(status).error();
  output.status = *status;
  return output;
}

Result<Output> run_capture(const Command& cmd, std::chrono::milliseconds interval,
                           const std::function<void()>& tick) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<Result<Output>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread reader;
  try {
    // The thread that starts the child waits for it: on Linux the child is
    // signalled when that thread ends (start_child).
    reader = std::thread([outcome, cmd] {
      Result<Output> result = run_capture(cmd);
      std::lock_guard lock(outcome->mutex);
      outcome->result.emplace(std::move(result));
      outcome->ended.notify_all();
    });
  } catch (const std::system_error&) {
    return run_capture(cmd);
  }
  auto has_ended = [&] { return outcome->result.has_value(); };
  try {
    std::unique_lock lock(outcome->mutex);
    auto next = std::chrono::steady_clock::now() + interval;
    while (!outcome->ended.wait_until(lock, next, has_ended)) {
      lock.unlock();
      tick();
      lock.lock();
      // A tick that took longer than the interval is followed by the next
      // one an interval later, not by a burst of ticks catching up.
      next += interval;
      if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + interval;
    }
  } catch (...) {
    reader.join();
    throw;
  }
  reader.join();
  return std::move(*outcome->result);
}

namespace {

// OpenSSL frees its state at exit (an atexit handler of its own), under the
// feet of a job's worker that may still be in a handshake or a digest when
// the program exits with it running: told first, it leaves that to the
// system, as it does all memory at exit.
[[maybe_unused]] const bool openssl_kept_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

std::atomic<bool> terminated{false};

// With the spawn mutex held: a child being started has already been counted.
void terminate_counted_children() {
  // Known before any child ends of the signal.
  terminated = true;
  std::lock_guard lock(running().mutex);
  for (pid_t pid : running().pids) ::kill(-pid, SIGTERM);
}

}  // namespace

namespace {

struct QuitWatches {
  std::mutex mutex;
  std::set<std::function<void()>*> watches;
};

// Never destroyed: a worker's watch may go as the program exits.
QuitWatches& quit_watches() {
  static QuitWatches* const watches = new QuitWatches;
  return *watches;
}

}  // namespace

QuitWatch::QuitWatch(std::function<void()> on_quit) : on_quit_(std::move(on_quit)) {
  QuitWatches& all = quit_watches();
  std::lock_guard lock(all.mutex);
  all.watches.insert(&on_quit_);
  if (terminated) on_quit_();
}

QuitWatch::~QuitWatch() {
  QuitWatches& all = quit_watches();
  std::lock_guard lock(all.mutex);
  all.watches.erase(&on_quit_);
}

void terminate_children() {
  {
    // A child exists from the moment posix_spawn creates it, and is counted
    // only when it returns: waiting for the spawn mutex waits out one being
    // started on another thread.
    std::lock_guard lock(spawn_mutex());
    terminate_counted_children();
  }
  QuitWatches& all = quit_watches();
  std::lock_guard lock(all.mutex);
  for (auto* on_quit : all.watches) (*on_quit)();
}

bool children_terminated() { return terminated; }

void quit_ending_children(int code) {
  // The mutex stays held until the end, so no other thread starts a child
  // between the signals and the exit.
  spawn_mutex().lock();
  terminate_counted_children();
  std::_Exit(code);
}

Result<ExitStatus> run_inherit(const Command& cmd) {
  auto spawned = Child::spawn(cmd, Command::Stdio::Null, Command::Stdio::Inherit, Command::Stdio::Inherit);
  if (!spawned) return std::move(spawned).error();
  return spawned->wait();
}

}  // namespace movelta
