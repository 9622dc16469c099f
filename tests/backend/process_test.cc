#include "backend/core/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process_state.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace movelta {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

Command sh(const std::string& script, std::vector<std::string> args = {}) {
  // The "sh" after the script becomes $0, so args start at $1. Without it the first argument would
  // be taken as $0 and a loop over the arguments would skip it.
  Command c("/bin/sh", {"-c", script, "sh"});
  for (auto& a : args) c.arg(std::move(a));
  return c;
}

Output capture(const Command& cmd) {
  auto out = run_capture(cmd);
  EXPECT_TRUE(out.ok()) << out.error().to_string();
  // On failure the test is already marked as failed; an empty Output lets it go on without reading
  // a value that is not there.
  return out ? *out : Output{};
}

TEST(RunCapture, ArgumentsReachTheChildByteForByte) {
  std::vector<std::string> args = {"plain",   "with space",  "it's \"quoted\"", "$HOME `id` $(id)",
                                   "line\nbreak", "",         "*",              "back\\slash;|&"};
  // Each argument is ended by a zero byte, which no argument can contain, so line breaks and the
  // empty argument stay distinguishable.
  Output out = capture(sh("for a; do printf '%s\\0' \"$a\"; done", args));
  std::string expected;
  // Built by count, because appending the literal "\0" would add nothing.
  for (auto& a : args) expected += a + std::string(1, '\0');
  EXPECT_EQ(out.out, expected);
  EXPECT_TRUE(out.status.success());
}

TEST(RunCapture, EnvironmentEditsApplyToACopy) {
  ScopedEnv keep("MOVELTA_T_KEEP", "kept");
  ScopedEnv gone("MOVELTA_T_GONE", "present");
  ScopedEnv over("MOVELTA_T_OVER", "old");
  // ${NAME-unset} falls back only when the variable does not exist, so a variable that was merely
  // emptied would not pass as removed.
  Command c = sh("printf '%s|%s|%s|%s' \"$MOVELTA_T_KEEP\" \"${MOVELTA_T_GONE-unset}\" \"$MOVELTA_T_OVER\" \"$MOVELTA_T_NEW\"");
  c.remove_env("MOVELTA_T_GONE").set_env("MOVELTA_T_OVER", "new value").set_env("MOVELTA_T_NEW", "a=b");
  EXPECT_EQ(capture(c).out, "kept|unset|new value|a=b");
  EXPECT_EQ(c.child_env("MOVELTA_T_GONE"), std::nullopt);
  EXPECT_EQ(c.child_env("MOVELTA_T_OVER"), "new value");
  // A variable the command never touched is answered from this process's environment.
  EXPECT_EQ(c.child_env("MOVELTA_T_KEEP"), "kept");
  // This process's own environment is untouched.
  EXPECT_STREQ(std::getenv("MOVELTA_T_GONE"), "present");
  EXPECT_STREQ(std::getenv("MOVELTA_T_OVER"), "old");
}

TEST(RunCapture, StandardInputIsClosed) {
  // A child reading its input sees end of input at once instead of waiting.
  Output out = capture(sh("if read line; then echo got; else echo eof; fi; cat"));
  // The read fails at once, and cat then finds nothing either and ends, so the script finishes.
  EXPECT_EQ(out.out, "eof\n");
}

TEST(RunCapture, DrainsBothStreamsOfAChattyChild) {
  // 3 MB on stderr before anything on stdout, then 3 MB on stdout: reading
  // one stream only would leave the child blocked on the other.
  Output out = capture(sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o; "
                          "echo tail >&2"));
  EXPECT_EQ(out.out.size(), 3000000u);
  // 3000000 bytes plus the five of "tail\n", which the child can write only after all its standard
  // output has been taken.
  EXPECT_EQ(out.err.size(), 3000005u);
  EXPECT_EQ(out.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(out.err.substr(out.err.size() - 5), "tail\n");
}

// A run watched by ticks: each case's child waits for something only a
// watcher working beside it can give.
TEST(RunCaptureWatched, TicksComeWhileTheChildRuns) {
  TempDir tmp;
  const std::string ticked = (tmp / "ticked").string();
  int ticks = 0;
  // The child goes on only once a tick has left its mark (30 s at most).
  auto out = run_capture(sh("i=0; while [ ! -e \"$1\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; "
                            "[ -e \"$1\" ] && echo seen",
                            {ticked}),
                         std::chrono::milliseconds(50), [&] {
                           ++ticks;
                           testing::write_file(ticked, "");
                         });
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->out, "seen\n");
  EXPECT_GE(ticks, 1);
}

TEST(RunCaptureWatched, ASlowTickNeverHoldsTheChildUp) {
  TempDir tmp;
  const std::string ticking = (tmp / "ticking").string();
  const std::filesystem::path marker = tmp / "past the output";
  bool marker_seen = false;
  // Once a tick runs, the child writes 3 MB, more than a pipe holds, then
  // leaves its mark: it gets there only while its output is read during the
  // tick, which waits for the mark (30 s at most).
  auto out = run_capture(sh("while [ ! -e \"$1\" ]; do sleep 0.01; done; "
                            "head -c 3000000 /dev/zero | tr '\\0' o; : > \"$2\"",
                            {ticking, marker.string()}),
                         std::chrono::milliseconds(10), [&] {
                           testing::write_file(ticking, "");
                           for (int i = 0; i < 3000 && !marker_seen; ++i) {
                             marker_seen = std::filesystem::exists(marker);
                             if (!marker_seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                           }
                         });
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(marker_seen) << "the child stood still while the tick ran";
  EXPECT_EQ(out->out.size(), 3000000u);
}

TEST(RunCaptureWatched, EndsWithTheChildNotWithATick) {
  int ticks = 0;
  auto out = run_capture(sh("echo quick"), std::chrono::hours(1), [&] { ++ticks; });
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->out, "quick\n");
  EXPECT_EQ(ticks, 0);
}

TEST(RunCaptureWatched, AWatchedChildEndsWithTheOthers) {
  // What a Ctrl-C of movelta-cli does to the tool it watches.
  auto out = run_capture(sh("sleep 300"), std::chrono::milliseconds(50), [] { terminate_children(); });
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->status.signal, SIGTERM);
}

TEST(Spawn, EachChildLeadsAProcessGroupOfItsOwn) {
  // A Ctrl-C at a terminal signals the foreground group: this program's, not its children's.
  Output out = capture(sh("ps -o pgid= -p $$; echo $$"));
  // Read as numbers because ps may pad its column with blanks.
  std::istringstream in(out.out);
  long pgid = 0, pid = 0;
  in >> pgid >> pid;
  EXPECT_EQ(pgid, pid);
  // Compared with this process's group as well, to show that the child did not stay in it.
  EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
}

TEST(RunInherit, StandardInputIsClosedToo) {
  // A child asking a question gets an end of input at once, not a wait.
  TempDir tmp;
  // This program's own input holds an answer the child must not see.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Four bytes fit in the pipe's buffer, so the write does not wait for a reader.
  ASSERT_EQ(::write(fds[1], "yes\n", 4), 4);
  ::close(fds[1]);
  // Kept so that standard input can be put back before the assertions, which may leave the test
  // early.
  int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  // The child copies its input to a file, because run_inherit hands back only a status and no
  // output.
  auto status = run_inherit(sh("cat > \"$1\"", {(tmp / "read").string()}));
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
  EXPECT_EQ(testing::read_file(tmp / "read"), "");
}

TEST(TerminateChildren, EndsEveryChildStillRunningWithItsGroup) {
  TempDir tmp;
  // A child that has a child of its own, both sleeping long.
  auto spawned = Child::spawn(sh("sleep 300 & echo $! > \"$1\"; wait", {(tmp / "grandchild").string()}),
                              Command::Stdio::Null, Command::Stdio::Null, Command::Stdio::Null);
  ASSERT_TRUE(spawned.ok());
  for (int i = 0; i < 500 && testing::read_file(tmp / "grandchild").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const pid_t grandchild = std::stoi(testing::read_file(tmp / "grandchild"));
  // A child already waited for is not touched.
  ASSERT_TRUE(run_capture(sh("true")).ok());

  EXPECT_FALSE(children_terminated());
  terminate_children();
  EXPECT_TRUE(children_terminated()) << "a failure from now on is the quit's doing";
  auto status = spawned->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_TRUE(testing::wait_until_ended(grandchild)) << "the whole group ends";
}

TEST(QuitEndingChildren, EndsAChildStartedAtTheSameMoment) {
  // A program quitting on a second Ctrl-C while its worker starts a tool:
  // the tool's process exists a moment before it is counted among the
  // children, and one left out would run on without the program.
  TempDir tmp;
  const std::string pids = (tmp / "pids").string();
  for (int round = 0; round < 20; ++round) {
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      std::thread starter([&pids] {
        for (;;) {
          auto child = Child::spawn(sh("echo $$ >> \"$1\"; exec sleep 300", {pids}), Command::Stdio::Null,
                                    Command::Stdio::Null, Command::Stdio::Null);
          if (!child) break;
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
      quit_ending_children(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status;
  }
  // A child left out has had the time to write its pid.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::istringstream in(testing::read_file(pids));
  int started = 0, left = 0;
  for (pid_t pid; in >> pid; ++started) {
    if (!testing::wait_until_ended(pid, std::chrono::seconds(2))) {
      ++left;
      ::kill(-pid, SIGKILL);
    }
  }
  EXPECT_GT(started, 20);
  EXPECT_EQ(left, 0) << "of " << started << " children started";
}

#ifdef __linux__
// The pipes a shell started with a bare posix_spawn holds (read from /proc),
// as its exit status.
int pipes_in_a_stranger() {
  static char sh[] = "/bin/sh", c[] = "-c";
  static char script[] = "n=0; for f in /proc/$$/fd/*; do [ -p \"$f\" ] && n=$((n+1)); done; exit $n";
  char* argv[] = {sh, c, script, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, sh, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OpenPipe, AChildStartedElsewhereAtThatMomentGetsNeitherEnd) {
  // GLib (the file manager) and WebKit start processes without our spawn
  // lock. A pipe made close-on-exec only after its creation leaked into
  // about one such child in eight: a reader then never saw its end.
  const int baseline = pipes_in_a_stranger();
  ASSERT_GE(baseline, 0);
  std::atomic<bool> stop{false};
  std::thread maker([&] {
    while (!stop) {
      int fds[2];
      if (open_pipe(fds) != 0) continue;
      ::close(fds[0]);
      ::close(fds[1]);
    }
  });
  int leaked = 0;
  for (int i = 0; i < 300; ++i) leaked += pipes_in_a_stranger() > baseline;
  stop = true;
  maker.join();
  EXPECT_EQ(leaked, 0) << "of 300 children";
}
#endif

#ifdef __linux__
TEST(ChildProcesses, EndWithTheProgramThatStartedThemHoweverItDies) {
  // After kill -9 of movelta-cli, the tools it had started ran on: an
  // install overlapping the next one, a download writing on.
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    auto child = Child::spawn(sh("exec sleep 300"), Command::Stdio::Null, Command::Stdio::Null, Command::Stdio::Null);
    const pid_t tool = child ? child->pid() : -1;
    (void)!::write(pids[1], &tool, sizeof tool);
    for (;;) ::pause();
  }
  ::close(pids[1]);
  pid_t tool = -1;
  ASSERT_EQ(::read(pids[0], &tool, sizeof tool), static_cast<ssize_t>(sizeof tool));
  ::close(pids[0]);
  ASSERT_GT(tool, 0);
  ASSERT_FALSE(testing::process_ended(tool));
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  const bool ended = testing::wait_until_ended(tool, std::chrono::seconds(30));
  EXPECT_TRUE(ended) << "the tool runs on without its program";
  if (!ended) ::kill(-tool, SIGKILL);
}
#endif

TEST(ProcessEnded, CountsAnEndedProcessNotYetWaitedForAsEnded) {
  // A process that has exited stays a zombie until its parent waits for it;
  // for an orphan that is the system's init, which may take seconds.
  auto exited = Child::spawn(sh("exit 0"), Command::Stdio::Null, Command::Stdio::Null, Command::Stdio::Null);
  auto running = Child::spawn(sh("sleep 300"), Command::Stdio::Null, Command::Stdio::Null, Command::Stdio::Null);
  ASSERT_TRUE(exited.ok());
  ASSERT_TRUE(running.ok());
  siginfo_t info = {};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(exited->pid()), &info, WEXITED | WNOWAIT), 0)
      << "the child has ended but is left unreaped";
  EXPECT_EQ(::kill(exited->pid(), 0), 0) << "kill(pid, 0) still finds a zombie";
  EXPECT_TRUE(testing::process_ended(exited->pid()));
  EXPECT_FALSE(testing::process_ended(running->pid()));

  ASSERT_TRUE(exited->wait().ok());
  EXPECT_TRUE(testing::process_ended(exited->pid())) << "a reaped process is ended too";
  ::kill(running->pid(), SIGKILL);
  ASSERT_TRUE(running->wait().ok());
}

// Code 127 is what a shell gives for a command it cannot find. The child did start, so it stays an
// ordinary exit status, unlike the start failures in the next test.
TEST(ExitStatus, DescribesExitCodesAndSignals) {
  struct Case {
    const char* script;
    const char* text;
    bool success;
  } cases[] = {
      {"exit 0", "exit status: 0", true},
      {"exit 1", "exit status: 1", false},
      {"exit 127", "exit status: 127", false},
      {"kill -9 $$", "signal: 9 (SIGKILL)", false},
      {"kill -TERM $$", "signal: 15 (SIGTERM)", false},
      {"kill -INT $$", "signal: 2 (SIGINT)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Output out = capture(sh(c.script));
    EXPECT_EQ(out.status.to_string(), c.text);
    EXPECT_EQ(out.status.success(), c.success);
  }
}

TEST(Spawn, AProgramThatCannotStartIsAnIoErrorWithTheOsText) {
  TempDir dir;
  // The file exists but gets mode 0644 below, without an execute bit, so starting it fails with
  // error 13 and not with 2 as for a missing file.
  testing::write_file(dir / "not-executable", "#!/bin/sh\necho hi\n");
  ::chmod((dir / "not-executable").c_str(), 0644);
  struct Case {
    Command cmd;
    const char* text;
  } cases[] = {
      {Command((dir / "missing").string()), "No such file or directory (os error 2)"},
      {Command("movelta-no-such-program-anywhere"), "No such file or directory (os error 2)"},
      {Command((dir / "not-executable").string()), "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.program);
    auto captured = run_capture(c.cmd);
    ASSERT_FALSE(captured.ok());
    EXPECT_EQ(captured.error().kind(), BackendError::Kind::Io);
    EXPECT_EQ(captured.error().to_string(), c.text);
    // Both ways of running a command must report the same text.
    auto inherited = run_inherit(c.cmd);
    ASSERT_FALSE(inherited.ok());
    EXPECT_EQ(inherited.error().to_string(), c.text);
  }
}

TEST(Spawn, BareNamesAreLookedUpInTheChildsPath) {
  TempDir dir;
  testing::write_file(dir / "bin" / "movelta-hello", "#!/bin/sh\necho \"hello $1\"\n");
  ::chmod((dir / "bin" / "movelta-hello").c_str(), 0755);
  Command c("movelta-hello", {"there"});
  // Fails while the directory is not on the path, which shows that the later success comes from
  // the PATH set on the command.
  EXPECT_FALSE(run_capture(c).ok());
  c.set_env("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(capture(c).out, "hello there\n");
}

TEST(Child, StreamsArePipesTheCallerReads) {
  auto child = Child::spawn(sh("echo out; echo err >&2; exit 4"), Command::Stdio::Null, Command::Stdio::Pipe,
                            Command::Stdio::Pipe);
  ASSERT_TRUE(child.ok());
  auto read_all = [](int fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
    return s;
  };
  // Reading one stream to its end before the other works here because the child writes only a few
  // bytes to each.
  EXPECT_EQ(read_all(child->stdout_fd()), "out\n");
  // Taking the descriptor passes it to the caller: the child object then answers -1, and the test
  // closes it itself.
  int err = child->take_stderr_fd();
  EXPECT_EQ(child->stderr_fd(), -1);
  EXPECT_EQ(read_all(err), "err\n");
  ::close(err);
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->to_string(), "exit status: 4");
  // A second wait is an error, not a hang.
  EXPECT_FALSE(child->wait().ok());
}

TEST(Child, AChildNobodyWaitsForIsReapedWhenItEnds) {
  // Declared outside the block so that it outlives the Child object, which is dropped without a
  // wait.
  pid_t pid;
  {
    auto child = Child::spawn(sh("exit 0"), Command::Stdio::Null, Command::Stdio::Null, Command::Stdio::Null);
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  // A zombie still answers kill(pid, 0); a reaped process does not.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool reaped = false;
  while (!reaped && std::chrono::steady_clock::now() < deadline) {
    // The error code is checked because kill can also fail with EPERM for a process that still
    // exists.
    reaped = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(reaped);
}

}  // namespace
}  // namespace movelta
