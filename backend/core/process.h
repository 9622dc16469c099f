// Child processes: started from an argument vector (never through a shell),
// with an edited copy of this process's environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/result.h"

namespace movelta {

struct Command {
  // Pipe is for the output streams; a standard input asked for as Pipe
  // reads from /dev/null like Null.
  enum class Stdio { Inherit, Null, Pipe };

  // A path (anything with a "/") or a bare name looked up in the PATH the
  // child will see.
  std::string program;
  std::vector<std::string> args;
  // Applied to a copy of this process's environment: removals, then settings.
  std::vector<std::string> env_remove;
  // Every variable whose name starts with one of these is removed too.
  std::vector<std::string> env_remove_prefixes;
  std::map<std::string, std::string> env_set;
  // The child's working directory; empty keeps this process's.
  std::filesystem::path cwd;

  Command() = default;
  explicit Command(std::string prog, std::vector<std::string> arguments = {})
      : program(std::move(prog)), args(std::move(arguments)) {}
  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& remove_env(std::string name) {
    env_remove.push_back(std::move(name));
    return *this;
  }
  Command& remove_env_prefix(std::string prefix) {
    env_remove_prefixes.push_back(std::move(prefix));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env_set[std::move(name)] = std::move(value);
    return *this;
  }
  // The environment the child starts with, as NAME=VALUE entries.
  std::vector<std::string> child_environment() const;
  // The value a variable will have in the child, if set.
  std::optional<std::string> child_env(const std::string& name) const;
  // Whether the child's copy of this process's variable is removed.
  bool removes_env(const std::string& name) const;
};

struct ExitStatus {
  int code = 0;    // valid when signal == 0
  int signal = 0;  // the signal that ended the process, else 0
  bool core_dumped = false;

  bool success() const { return signal == 0 && code == 0; }
  // "exit status: N" or "signal: N (SIGNAME)".
  std::string to_string() const;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs to completion with standard input closed and both output streams
// captured (drained together, so a chatty child cannot block). A program that
// cannot be started is an Io error.
Result<Output> run_capture(const Command& cmd);

// Runs as run_capture does, and calls `tick` on this thread every `interval`
// until the child has ended, so that the caller can watch what it does (the
// file it writes, say). The child's output is read on a thread of its own
// meanwhile: a tick that takes its time never holds the child up. Without a
// thread to spare, the child runs unwatched.
Result<Output> run_capture(const Command& cmd, std::chrono::milliseconds interval,
                           const std::function<void()>& tick);

// Runs to completion with the output streams inherited. Standard input is
// closed: a child asking a question would wait for an answer that, outside
// the terminal's foreground group, never comes.
Result<ExitStatus> run_inherit(const Command& cmd);

// A started child whose streams the caller reads itself.
class Child {
 public:
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  static Result<Child> spawn(const Command& cmd, Command::Stdio in, Command::Stdio out,
                             Command::Stdio err);

  pid_t pid() const { return pid_; }
  // Pipe ends owned by the Child (-1 when that stream is not a pipe).
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  // Hands the pipe end over to the caller, who must close it.
  int take_stdout_fd();
  int take_stderr_fd();
  void close_stdout();
  void close_stderr();
  // Waits for the child to exit (retrying on EINTR).
  Result<ExitStatus> wait();

 private:
  Child() = default;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool waited_ = false;
};

// A pipe whose two ends no child inherits, close-on-exec from their
// creation where the system allows it (pipe2), so that a child another
// thread or library starts at that instant gets neither end; errno when it
// fails. (Set afterwards, a write end could leak into such a child, and its
// reader would never see the end of the stream.)
int open_pipe(int fds[2]);
// The same for a socket.
int open_socket(int domain, int type, int protocol);

// "SIGKILL" for 9, and so on; "" for an unknown number.
std::string signal_name(int signal);

// Every child starts in a process group of its own, so that a Ctrl-C at the
// terminal, which signals the whole foreground group, reaches this program
// alone: it decides what its children do. For a program that quits before
// its children are done, this ends them (each child's whole group), a child
// that another thread is starting at that moment included.
void terminate_children();
// Whether terminate_children (or quit_ending_children) has run: the program
// is quitting, and a child that fails from then on was most likely ended by
// it (a tool whose program goes is ended with it).
bool children_terminated();
// Something to be done when terminate_children runs, for as long as this
// lives: a wait that involves no child (on a server's socket, say) ends so
// too. Called on the thread that ends the children, at once when they were
// ended before; never after the destructor has returned. Quick and
// non-blocking, as a StopSignal's raise.
class QuitWatch {
 public:
  explicit QuitWatch(std::function<void()> on_quit);
  ~QuitWatch();
  QuitWatch(const QuitWatch&) = delete;
  QuitWatch& operator=(const QuitWatch&) = delete;

 private:
  std::function<void()> on_quit_;
};
// Ends the children as terminate_children does, then this process at once
// with `code` (no destructors, no atexit handlers), with no child started in
// between by another thread.
[[noreturn]] void quit_ending_children(int code);

}  // namespace movelta
