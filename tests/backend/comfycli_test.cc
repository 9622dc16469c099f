/*
 * Exercises the driver that runs comfy-cli as a child process, turns its JSON answer into results
 * or errors, and decides what to do with the server port. The fixture points the driver at a
 * scripted double, so a test sets the double's answer, calls the driver, then reads the log of
 * started processes for arguments and environment. Port behaviour is tested either with the
 * double's server or with a small TCP listener that counts connections. Listener and driver share
 * one port, so a test must free it before the next step expects it free. Table tests cover the
 * pure functions for envelopes, failure causes and download sizes.
 */
#include "backend/runtime/comfycli.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace movelta {
namespace {

using testing::FakeTools;
using testing::ScopedEnv;
using testing::TempDir;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// Gives two lower-case digits per byte, so "\xff" becomes "ff". The scripts for the double are
// JSON, whose strings cannot hold bytes that are not UTF-8, so such output travels as hex.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a plain char may be negative: 0xff would then shift to
  // -1 and index before the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Uses the steady clock, so a change of the system time during a test cannot stretch or shrink the
// measured span.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The doubles first on PATH, a fresh data dir, and a driver that runs the
// comfy double by its path. Busy-port pauses are short unless a test says so.
class ComfyCliTest : public ::testing::Test {
 protected:
  ComfyCliTest() {
    AppConfig config = AppConfig::for_data_dir(data.path());
    config.comfy_cli = FakeTools::tool("comfy");
    cli = ComfyCli::from_config(config);
    // With 20 looks, a wait on a busy port takes about half a second here (20 x 25 ms) instead of
    // the ten seconds of the default settings.
    cli.port_wait.pause = std::chrono::milliseconds(25);
  }

  // The outer key is the comfy-cli subcommand ("launch", "stop", "model", "install") and its value
  // says how the double behaves for it, such as its exit status, raw stdout or a server that is
  // not started.
  void script(const Json& s) const { fakes.script("comfy", s); }
  // The global options that are expected ahead of the subcommand. The workspace is read from the
  // driver at the time of the call, so the expected text follows the fixture's own temporary
  // folder.
  std::vector<std::string> prefix() const {
    return {"--skip-prompt", "--json", "--where", "local", "--workspace", cli.workspace.string()};
  }
  // Takes the first list by value and extends that copy, so a list used for several expectations,
  // such as the launch arguments, stays unchanged.
  static std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // Members are built in this order and destroyed in reverse: the doubles and the data folder
  // exist before the constructor body configures the driver and outlive the driver at the end.
  FakeTools fakes;
  TempDir data;
  ComfyCli cli;
};

// A listener on the driver's port: counts connections and answers each with
// `response` (nothing when empty) before closing it.
class PortListener {
 public:
  // Binds, listens and then starts the serving thread. Tests check bound() before they rely on the
  // port.
  explicit PortListener(std::uint16_t port, std::string response = {}) : response_(std::move(response)) {
    ::signal(SIGPIPE, SIG_IGN);  // a client may be gone before the answer
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets bind succeed while closed connections of an earlier listener still linger in TIME_WAIT.
    // One test opens two listeners on the same port in succession.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Another test program may hold the port for a moment.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bound_ = ::listen(fd_, 64) == 0;
    // Started last, because the thread uses the listening descriptor as soon as it runs.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: set the flag, join, then close. Closing first would let the thread poll a
  // descriptor that is gone or already reused. An idle thread sees the flag within about 20 ms,
  // one waiting for a silent client's request after up to two seconds.
  ~PortListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The number of accepted connections once it has stopped changing.
  int settled_count() const {
    // Starting at -1, which no count can equal, forces at least one pause. Two equal readings 40
    // ms apart end the loop: with 5 connections, the first pass stores 5, sleeps, finds 5 again
    // and returns it. A count that keeps moving is given up on after 50 passes, about two seconds.
    int last = -1;
    for (int i = 0; i < 50 && last != accepted_; ++i) {
      last = accepted_;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return accepted_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      // The timeout of 20 ms is what brings the loop back to the stop flag. A blocking accept
      // would leave the destructor waiting in join.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Counted before the answer is sent, so a client that hangs up at once is still included.
      ++accepted_;
      if (!response_.empty()) {
        char buf[4096];
        // The request is read before answering, with a limit of two seconds for a silent client.
        // Closing a socket with unread input can reset the connection, and the client could then
        // lose the answer.
        pollfd r = {c, POLLIN, 0};
        // The negation before the cast to void uses the result, which quiets the unused-result
        // warning that GCC gives despite a plain cast.
        if (::poll(&r, 1, 2000) > 0) (void)!::read(c, buf, sizeof buf);
        (void)!::write(c, response_.data(), response_.size());
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::string response_;
  // Atomic because the test's thread and the serving thread both touch these two: one sets the
  // flag the other reads, and the count goes the opposite way.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// --- invocation -----------------------------------------------------------

TEST_F(ComfyCliTest, FromConfigCopiesThePathsAndFixesHostAndPort) {
  AppConfig config = AppConfig::for_data_dir(data.path());
  config.comfy_cli = "/x/bin/comfy";
  ComfyCli c = ComfyCli::from_config(config);
  EXPECT_EQ(c.cli_path, "/x/bin/comfy");
  EXPECT_EQ(c.workspace, config.comfy_workspace);
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, config.comfy_port);
  EXPECT_EQ(c.port, fakes.port()) << "tests get a port of their own";
  EXPECT_EQ(c.home, data.path() / "comfy-home");
  // These defaults multiply to a wait of ten seconds, 20 looks with 500 ms after each. A later
  // test measures that time.
  EXPECT_EQ(c.port_wait.looks, 20);
  EXPECT_EQ(c.port_wait.pause, std::chrono::milliseconds(500));
  // A config without a device leaves the driver's device unset, which is distinct from choosing
  // the CPU. The config is then changed and copied again to show that a chosen device is passed
  // on.
  EXPECT_EQ(c.device, std::nullopt);
  config.device = Device::Cuda;
  EXPECT_EQ(ComfyCli::from_config(config).device, Device::Cuda);
}

// For a remote server stop() reports success without starting a process, and both questions about
// a server of Movelta's own answer no, whatever the remote machine is doing.
TEST_F(ComfyCliTest, ARemoteServerIsNeverStopped) {
  // The second row covers an IPv6 address: the brackets are dropped in the host, "::1", but put
  // back in the base URL, where they separate address and port. The trailing slash of the input
  // disappears.
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
    const char* base_url;
  } cases[] = {
      {"http://gpu-box:9188", "gpu-box", 9188, "http://gpu-box:9188"},
      {"http://[::1]:9189/", "::1", 9189, "http://[::1]:9189"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    AppConfig config = AppConfig::for_data_dir(data.path());
    config.comfy_cli = FakeTools::tool("comfy");
    config.remote_server = parse_comfy_server_url(c.url).value();
    ComfyCli remote = ComfyCli::from_config(config);
    EXPECT_TRUE(remote.remote);
    EXPECT_EQ(remote.base_url(), c.base_url);
    EXPECT_TRUE(remote.stop()) << "a server that is not Movelta's is left running";
    EXPECT_FALSE(remote.launched_server_recorded());
    EXPECT_FALSE(remote.movelta_server_running());
    EXPECT_EQ(remote.host, c.host);
    EXPECT_EQ(remote.port, c.port);
  }
  EXPECT_TRUE(fakes.argvs("comfy").empty()) << "no stop, no launch";
}

// A main.py directly in the workspace marks the workspace itself as the repository. Without it the
// repository is taken to be the ComfyUI folder inside. The answer is worked out on each call, so
// it changes as soon as the file appears.
TEST_F(ComfyCliTest, VenvPythonFollowsTheRepositoryLayout) {
  EXPECT_EQ(cli.venv_python(), cli.workspace / "ComfyUI" / ".venv" / "bin" / "python");
  testing::write_file(cli.workspace / "main.py", "");
  EXPECT_EQ(cli.venv_python(), cli.workspace / ".venv" / "bin" / "python");
}

TEST_F(ComfyCliTest, EveryCommandLineArgumentByArgument) {
  // The extra install flags are appended after --restore in the order given, and an empty list
  // adds nothing.
  ASSERT_TRUE(cli.install_workspace("0.3.60", {"--m-series", "--fast"}));
  ASSERT_TRUE(cli.install_workspace("0.3.60", {}));
  fs::path model = workspace_repo_dir(cli.workspace) / "models/sam3" / "sam3.pt";
  // The double is told to save ".sam3.pt.partial", not "sam3.pt". The destination name therefore
  // does not show up until the download is complete, and the query string of the URL plays no part
  // in the file name.
  ASSERT_TRUE(cli.download_model("https://host/x/sam3.pt?download=true", "models/sam3", model));
  cli.device = Device::Cpu;
  ASSERT_TRUE(cli.launch_background().ok());
  // The stop between the launches is needed: a second launch that finds this workspace's server on
  // the port reuses it and starts no process, so its command line would be absent from the log.
  ASSERT_TRUE(cli.stop());
  // Of the two devices tried here the CPU adds a flag, --cpu, while Cuda adds none. This is the
  // only difference between the two expected launch lines.
  cli.device = Device::Cuda;
  ASSERT_TRUE(cli.launch_background().ok());
  ASSERT_TRUE(cli.stop());

  const std::string port = std::to_string(cli.port);
  const std::string repo = workspace_repo_dir(cli.workspace).string();
  const std::vector<std::string> launch = {"launch", "--background", "--", "--listen", "127.0.0.1", "--port", port,
                                           "--disable-auto-launch", "--max-upload-size", "2048"};
  // ElementsAre demands exactly these seven command lines in this order, so a surplus, missing or
  // reordered process fails as well as a wrong argument.
  EXPECT_THAT(fakes.argvs("comfy"),
              ElementsAre(join(prefix(), {"install", "--version", "0.3.60", "--restore", "--m-series", "--fast"}),
                          join(prefix(), {"install", "--version", "0.3.60", "--restore"}),
                          join(prefix(), {"model", "download", "--url", "https://host/x/sam3.pt?download=true",
                                          "--relative-path", "models/sam3", "--filename", ".sam3.pt.partial"}),
                          join(prefix(), join(launch, {"--cpu", "--base-directory", repo})), join(prefix(), {"stop"}),
                          join(prefix(), join(launch, {"--base-directory", repo})), join(prefix(), {"stop"})));
  EXPECT_TRUE(fakes.argvs("curl").empty()) << "the status probe is the driver's own";
  // The child inherits the current folder. The workspace reaches comfy-cli through --workspace
  // alone.
  for (const auto& call : fakes.calls("comfy")) EXPECT_EQ(call["cwd"], fs::current_path().string());
}

TEST_F(ComfyCliTest, EnvironmentDropsPythonEnvironmentsAndPutsTheToolFolderFirst) {
  ScopedEnv conda("CONDA_PREFIX", "/opt/conda");
  ScopedEnv venv("VIRTUAL_ENV", "/home/me/.venv");
  ScopedEnv no_bytecode("PYTHONDONTWRITEBYTECODE", "1");
  // Copied into a string at once, since the pointer from getenv may not survive a later change of
  // the environment.
  const std::string app_path = std::getenv("PATH");

  (void)cli.stop();  // a path: its folder goes first
  // Works on a copy so the fixture's driver keeps its full path. The bare name still reaches the
  // double, whose folder comes first on PATH.
  ComfyCli bare = cli;
  bare.cli_path = "comfy";  // a bare name: found through the unchanged PATH
  (void)bare.stop();

  auto calls = fakes.calls("comfy");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["env"]["PATH"], FakeTools::bin_dir().string() + ":" + app_path);
  EXPECT_EQ(calls[1]["env"]["PATH"], app_path);
  for (const auto& c : calls) {
    EXPECT_TRUE(c["env"]["CONDA_PREFIX"].is_null());
    EXPECT_TRUE(c["env"]["VIRTUAL_ENV"].is_null());
    EXPECT_TRUE(c["env"]["PYTHONDONTWRITEBYTECODE"].is_null());
  }
  // The variables are removed from the child's environment only. The test process still has its
  // own.
  EXPECT_STREQ(std::getenv("CONDA_PREFIX"), "/opt/conda");
}

TEST_F(ComfyCliTest, ComfyCliGetsAHomeOfItsOwnAndNoCloudSettings) {
  // comfy-cli would send work to its cloud service when one of these says so.
  ScopedEnv where("COMFY_WHERE", "cloud");
  ScopedEnv key("COMFY_CLOUD_API_KEY", "secret");
  ScopedEnv other("COMFYUI_PATH", "/kept");
  struct Case {
    std::optional<std::string> xdg_cache, hf_home, uv_cache;
    std::string want_cache, want_hf, want_uv;
  };
  const std::string home = std::getenv("HOME");
  // HOME is moved for the child, so caches derived from it would move too. The expected values
  // therefore start from the real HOME: an absolute XDG_CACHE_HOME of "/c" yields "/c/huggingface"
  // and "/c/uv", explicit HF_HOME and UV_CACHE_DIR win over those, and a relative XDG_CACHE_HOME
  // is ignored in favour of the .cache folder.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, home + "/.cache", home + "/.cache/huggingface", home + "/.cache/uv"},
      {"/c", std::nullopt, std::nullopt, "/c", "/c/huggingface", "/c/uv"},
      {"/c", "/models/hf", "/fast/uv", "/c", "/models/hf", "/fast/uv"},
      {"relative", std::nullopt, std::nullopt, home + "/.cache", home + "/.cache/huggingface", home + "/.cache/uv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_cache + " " + c.want_hf);
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg_cache);
    ScopedEnv hf("HF_HOME", c.hf_home);
    ScopedEnv uv("UV_CACHE_DIR", c.uv_cache);
    // The log grows with each process. Removing it makes the entry at index 0 the one of this row.
    fs::remove(fakes.dir() / "log.jsonl");
    (void)cli.stop();
    Json env = fakes.calls("comfy").at(0)["env"];
    EXPECT_EQ(env["HOME"], (data.path() / "comfy-home").string());
    EXPECT_EQ(env["XDG_CACHE_HOME"], c.want_cache);
    EXPECT_EQ(env["HF_HOME"], c.want_hf);
    EXPECT_EQ(env["UV_CACHE_DIR"], c.want_uv);
    EXPECT_FALSE(env.contains("COMFY_WHERE"));
    EXPECT_FALSE(env.contains("COMFY_CLOUD_API_KEY"));
    EXPECT_TRUE(fs::is_directory(data.path() / "comfy-home"));
  }
  // A variable the command does not touch reads as its inherited value. COMFYUI_PATH also starts
  // with COMFY, so this shows that the cloud settings are dropped by name and not by that prefix.
  EXPECT_EQ(cli.command_with_json({"stop"}).child_env("COMFYUI_PATH"), "/kept");
  EXPECT_STREQ(std::getenv("COMFY_WHERE"), "cloud") << "only the child's copy changes";
}

// Looks at the command object without running it, so the paths need not exist.
TEST_F(ComfyCliTest, CommandWithJsonPathRules) {
  ComfyCli c = cli;
  c.cli_path = "/x/bin/comfy";
  {
    ScopedEnv path("PATH", "/usr/bin:/bin");
    Command cmd = c.command_with_json({"model", "download"});
    EXPECT_EQ(cmd.program, "/x/bin/comfy");
    EXPECT_EQ(cmd.args, join(prefix(), {"model", "download"}));
    EXPECT_EQ(cmd.child_env("PATH"), "/x/bin:/usr/bin:/bin");
    c.cli_path = "comfy";
    EXPECT_EQ(c.command_with_json({"stop"}).child_env("PATH"), "/usr/bin:/bin");
  }
  {
    ScopedEnv path("PATH", std::nullopt);
    c.cli_path = "/x/bin/comfy";
    // An unset PATH counts as empty here: the tool's folder is still put in front, followed by the
    // separator and nothing more.
    EXPECT_EQ(c.command_with_json({"stop"}).child_env("PATH"), "/x/bin:");
    c.cli_path = "comfy";
    // With a bare name there is no folder to add, so an unset PATH stays unset instead of becoming
    // an empty string.
    EXPECT_EQ(c.command_with_json({"stop"}).child_env("PATH"), std::nullopt);
  }
}

// A child that could not be started gives the Io kind with the system's own text. ComfyCliFailed
// is kept for a tool that ran and reported failure, so callers can tell a missing tool from a
// failing one.
TEST_F(ComfyCliTest, AToolThatCannotStartIsAnIoErrorForEveryOperation) {
  // The folder is not created, so starting the tool fails with ENOENT, error 2.
  cli.cli_path = data / "missing" / "comfy";
  const std::string text = "No such file or directory (os error 2)";
  std::vector<BackendError> errors;
  errors.push_back(cli.install_workspace("1", {}).error());
  errors.push_back(cli.download_model("https://h/m.pt", "models", data / "m.pt").error());
  errors.push_back(cli.launch_background().error());
  errors.push_back(cli.stop().error());
  for (const auto& e : errors) {
    EXPECT_EQ(e.kind(), BackendError::Kind::Io);
    EXPECT_EQ(e.to_string(), text);
  }
}

// --- envelopes ------------------------------------------------------------

TEST(ParseEnvelope, OnlyTheValueTrueIsSuccess) {
  struct Case {
    const char* envelope;
    std::optional<const char*> data;  // success with this data ("none" = no data)
    const char* command;
    const char* message;
  } cases[] = {
      {R"({"ok":true,"data":{"a":1},"command":"x"})", R"({"a":1})", "", ""},
      {R"({"ok":true})", "none", "", ""},
      {R"({"ok":true,"data":null})", "none", "", ""},
      {R"({"ok":true,"data":[1,"two"]})", R"([1,"two"])", "", ""},
      {R"({"ok":"true","command":"launch","error":{"message":"m"}})", {}, "launch", "m"},
      {R"({"ok":false})", {}, "?", "unknown comfy-cli error"},
      {R"({"ok":1,"command":"stop","error":{"message":"gone"}})", {}, "stop", "gone"},
      {R"({"command":5,"error":{"message":7},"data":{}})", {}, "?", "unknown comfy-cli error"},
      {R"({"ok":null,"command":"upload","error":"boom"})", {}, "upload", "unknown comfy-cli error"},
      {R"({"ok":false,"error":{"code":"port_in_use","message":"Port 8288 is in use","hint":"stop it"}})", {}, "?",
       "Port 8288 is in use"},
      {R"([true])", {}, "?", "unknown comfy-cli error"},
      {R"(null)", {}, "?", "unknown comfy-cli error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    auto r = parse_envelope(Json::parse(c.envelope));
    if (c.data) {
      ASSERT_TRUE(r.ok());
      // The result holds an optional of its own: a success without data is ok but empty. The word
      // "none" is this table's marker for that and is not parsed as JSON.
      if (std::string(*c.data) == "none") EXPECT_FALSE(r->has_value());
      else EXPECT_EQ(r->value(), Json::parse(*c.data));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), BackendError::Kind::ComfyCliFailed);
      EXPECT_EQ(r.error().command(), c.command);
      EXPECT_EQ(r.error().stderr_text(), c.message);
    }
  }
}

// --- provisioning commands ------------------------------------------------

TEST_F(ComfyCliTest, InstallSucceedsOnExitZeroAndReportsTrimmedStderrOtherwise) {
  ASSERT_TRUE(cli.install_workspace("0.3.60", {"--cpu"}));
  EXPECT_TRUE(AppConfig::for_data_dir(data.path()).workspace_provisioned());

  // Whitespace is trimmed at both ends of stderr while the inner text stays as it was. The byte
  // 0xff is not valid UTF-8 and is replaced by U+FFFD, the three bytes EF BF BD in the expected
  // text.
  script({{"install", {{"exit", 1}, {"stderr_hex", hex("  \n error: torch \xff wheel missing \r\n\n")}}}});
  auto failed = cli.install_workspace("0.3.60", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "comfy-cli command failed: comfy install\nstderr: error: torch \xEF\xBF\xBD wheel missing");

  // A child killed by a signal has no exit status, and this must not be mistaken for an exit of
  // zero.
  script({{"install", {{"signal", 9}}}});
  EXPECT_EQ(cli.install_workspace("0.3.60", {}).error().kind(), BackendError::Kind::ComfyCliFailed);
}

TEST_F(ComfyCliTest, DownloadNeedsExitZeroAndTheFile) {
  fs::path dest = workspace_repo_dir(cli.workspace) / "models" / "sam3" / "sam3.pt";
  ASSERT_TRUE(cli.download_model("https://h/f/sam3.pt", "models/sam3", dest));
  EXPECT_TRUE(regular_file_exists(dest));

  // Already there: no process at all.
  ASSERT_TRUE(cli.download_model("https://h/f/sam3.pt", "models/sam3", dest));
  EXPECT_EQ(fakes.calls("comfy").size(), 1u);

  // A new name is needed, because the file above exists by now and would end the call before any
  // process starts.
  fs::path other = dest.parent_path() / "other.pt";
  // The double succeeds but writes no file. An exit of zero is not enough: the driver looks for
  // the file and reports failure, with an empty stderr because the tool printed nothing.
  script({{"model", {{"skip_files", true}}}});
  auto no_file = cli.download_model("https://h/f/other.pt", "models/sam3", other);
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().to_string(), "comfy-cli command failed: comfy model download\nstderr: ");

  script({{"model", {{"ok", false}, {"stderr", {"HTTP 404 for https://h/f/other.pt"}}}}});
  auto failed = cli.download_model("https://h/f/other.pt", "models/sam3", other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stderr_text(), "HTTP 404 for https://h/f/other.pt");
  EXPECT_FALSE(fs::exists(other));
}

TEST(DownloadedBytes, MeasureTheTemporaryFileOrComfyCliPartBesideIt) {
  struct Case {
    std::string name;
    // File names beside the destination and their sizes.
    std::vector<std::pair<std::string, size_t>> files;
    std::uint64_t bytes;
  };
  // A part counts when its name is the temporary name, eight characters from lower-case letters,
  // digits and underscore, then ".part". "mine" is too short, "K3X9QA1Z" has capitals, and
  // "m.pt.k3_x9qa1.part" lacks the temporary name. With several matches the largest size is the
  // answer, not the sum: 300 and 1200 give 1200.
  const Case cases[] = {
      {"nothing yet", {}, 0},
      {"comfy-cli's part", {{".m.pt.partial.k3_x9qa1.part", 700}}, 700},
      {"the whole file, renamed from its part", {{".m.pt.partial", 1500}}, 1500},
      {"a part of another shape is not the download's",
       {{".m.pt.partial.mine.part", 900}, {".m.pt.partial.K3X9QA1Z.part", 900}, {"m.pt.k3_x9qa1.part", 900}},
       0},
      {"a part and the renamed file at one look", {{".m.pt.partial.k3_x9qa1.part", 300}, {".m.pt.partial", 1200}},
       1200},
      {"two parts (a retry's beside a killed one's): the larger",
       {{".m.pt.partial.aaaaaaaa.part", 300}, {".m.pt.partial.bbbbbbbb.part", 800}},
       800},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, size] : c.files) testing::write_file(dir / name, std::string(size, 'w'));
    EXPECT_EQ(downloaded_bytes(dir / "m.pt"), c.bytes) << c.name;
  }
  TempDir dir;
  // A directory with exactly the temporary name checks that the size is taken from regular files.
  fs::create_directories(dir / ".m.pt.partial");
  EXPECT_EQ(downloaded_bytes(dir / "m.pt"), 0u) << "a folder is no download";
}

TEST_F(ComfyCliTest, ADownloadIsWatchedWhileComfyCliWritesItsPart) {
  fs::path dest = workspace_repo_dir(cli.workspace) / "models" / "m.pt";
  // Three writes of 1000 bytes, 700 ms apart: a watch every half second sees
  // the part between them.
  script({{"model", {{"content", std::string(3000, 'w')}, {"parts", 3}, {"part_delay_ms", 700}}}});
  std::vector<std::uint64_t> seen;
  ASSERT_TRUE(cli.download_model("https://h/f/m.pt", "models", dest, [&](std::uint64_t b) { seen.push_back(b); }));
  EXPECT_EQ(testing::read_file(dest).size(), 3000u);
  ASSERT_FALSE(seen.empty());
  // The reported sizes may repeat but must not fall, even around the moment when the part is
  // renamed. A progress display fed by them would otherwise jump back.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
  EXPECT_LE(seen.back(), 3000u);
  // At least one report must come from the middle of the transfer. Reports of 0 and 3000 alone
  // would pass the checks above without proving that the growing part was watched.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](std::uint64_t b) { return b == 1000 || b == 2000; }))
      << "the bytes of the part as it grew: " << ::testing::PrintToString(seen);
}

// --- server lifecycle -----------------------------------------------------

TEST_F(ComfyCliTest, LaunchReadsTheEnvelope) {
  const BackendError::Kind bad = BackendError::Kind::BadEnvelope;
  const std::string own = cli.base_url();
  const std::uint16_t port = cli.port;
  // Missing or wrongly typed fields fall back one by one: the url and port to the driver's own,
  // the pid to none. Whole numbers are cut to the width of the field, so port 70000 reads as 70000
  // - 65536 = 4464 and pid 4294967297 as 1, while a negative pid or a fraction gives none. An exit
  // status of 3 does not overrule an ok envelope.
  struct Case {
    Json call;
    std::string url;  // expected on success
    std::uint16_t port;
    std::optional<std::uint32_t> pid;
    std::string error;  // expected display text on failure
  } cases[] = {
      {{{"data", {{"url", "http://127.0.0.1:9000"}, {"port", 9000}, {"pid", 4321}}}},
       "http://127.0.0.1:9000", 9000, 4321, ""},
      {{{"envelope", {{"ok", true}}}}, own, port, std::nullopt, ""},
      {{{"envelope", {{"ok", true}, {"data", nullptr}}}}, own, port, std::nullopt, ""},
      {{{"data", {{"url", 5}, {"port", "9000"}, {"pid", "77"}}}}, own, port, std::nullopt, ""},
      {{{"data", {{"port", 70000}, {"pid", -3}}}}, own, 4464, std::nullopt, ""},
      {{{"data", {{"port", 9000.0}, {"pid", 12.5}}}}, own, port, std::nullopt, ""},
      {{{"data", {{"pid", 4294967297LL}}}, {"exit", 3}}, own, port, 1u, ""},
      {{{"ok", false}, {"error", {{"code", "port_in_use"}, {"message", "Port 8288 is in use"}}}},
       "", 0, std::nullopt, "comfy-cli command failed: launch\nstderr: Port 8288 is in use"},
      {{{"stdout_raw", ""}},
       "", 0, std::nullopt,
       "comfy-cli returned invalid JSON: launch: at line 1, column 1: unexpected end of input: unreadable stdout"},
      {{{"stdout_raw", "Starting ComfyUI...\n{\"ok\":true}"}}, "", 0, std::nullopt, "launch: at line 1, column 1: "},
      {{{"stdout_raw", "{\"ok\":true}\n{\"ok\":true}\n"}}, "", 0, std::nullopt, "launch: at line 2, column 1: "},
  };
  // Each row is copied, because the script for the double is completed inside the loop.
  for (auto c : cases) {
    SCOPED_TRACE(c.call.dump());
    // Starting no server also keeps the port free, so the next row's launch reads its envelope
    // instead of meeting a server left by this one.
    c.call["no_server"] = true;  // only the envelope is read here
    script({{"launch", c.call}});
    auto r = cli.launch_background();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->url, c.url);
      EXPECT_EQ(r->port, c.port);
      EXPECT_EQ(r->pid, c.pid);
    } else {
      ASSERT_FALSE(r.ok());
      if (c.error.starts_with("launch: ")) {
        EXPECT_EQ(r.error().kind(), bad);
        EXPECT_THAT(r.error().text(), ::testing::StartsWith(c.error));
        EXPECT_THAT(r.error().text(), ::testing::EndsWith(": unreadable stdout"));
      } else {
        EXPECT_EQ(r.error().to_string(), c.error);
      }
    }
  }
}

TEST_F(ComfyCliTest, LaunchedServerIsRecordedUnderItsOwnHomeAndStopFreesThePort) {
  // Asked before the launch as well, so the later yes can come from nothing but the launch in this
  // test.
  EXPECT_FALSE(cli.launched_server_recorded());
  auto r = cli.launch_background();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->url, cli.base_url());
  ASSERT_TRUE(r->pid.has_value());
  EXPECT_TRUE(cli.server_running());
  EXPECT_TRUE(cli.launched_server_recorded());
  EXPECT_TRUE(cli.movelta_server_running());
  // A ComfyUI the user runs through comfy-cli keeps its record in the user's
  // own home, which is not Movelta's.
  EXPECT_FALSE(fs::exists(fs::path(std::getenv("HOME")) / ".config" / "comfy-cli"));

  ASSERT_TRUE(cli.stop());
  EXPECT_FALSE(cli.server_running()) << "stop returns once the port is free";
  EXPECT_FALSE(cli.launched_server_recorded());
  EXPECT_FALSE(cli.movelta_server_running());
}

TEST_F(ComfyCliTest, OnlyThisWorkspacesServerIsReused) {
  const std::string repo = workspace_repo_dir(cli.workspace).string();
  // Runs the server double with the given words after "--" as its ComfyUI arguments, then waits
  // until the port accepts connections, at most 250 x 20 ms = 5 seconds. Without that wait the
  // driver could find the port still free and launch. The caller has to end the returned child.
  auto serve = [&](std::vector<std::string> argv) {
    Command server(FakeTools::tool("comfyui_server").string(), {"--port", std::to_string(cli.port), "--"});
    for (auto& a : argv) server.arg(a);
    auto child = Child::spawn(server, Command::Stdio::Null, Command::Stdio::Null, Command::Stdio::Null);
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this lambda must
    // return the child.
    EXPECT_TRUE(child.ok());
    for (int i = 0; i < 250 && !cli.server_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::move(child).value();
  };
  // What decides is the value of --base-directory, written as two arguments or with "=". It must
  // equal the repository path as a whole: a longer path with the same beginning does not match,
  // nor does the path as a stray argument after another base directory.
  struct Case {
    std::vector<std::string> argv;
    bool reused;
  } cases[] = {
      {{"--listen", "127.0.0.1", "--base-directory", repo, "--cpu"}, true},
      {{"--base-directory=" + repo}, true},
      {{"--listen", "127.0.0.1"}, false},
      {{"--base-directory", repo + "-other"}, false},
      {{"--base-directory", "/somewhere/else", repo}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Child server = serve(c.argv);
    fs::remove(fakes.dir() / "log.jsonl");
    // The server reused is the one `runtime stop` takes for Movelta's.
    EXPECT_EQ(cli.movelta_server_running(), c.reused);
    auto r = cli.launch_background();
    if (c.reused) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      // A reused server was not started by this call, so its result carries no pid.
      EXPECT_EQ(r->pid, std::nullopt);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), "port " + std::to_string(cli.port) + " is used by another program");
    }
    EXPECT_TRUE(fakes.calls("comfy").empty()) << "no launch either way";
    ::kill(server.pid(), SIGTERM);
    (void)server.wait();
  }
}

TEST_F(ComfyCliTest, ServerRunningAndThePortWait) {
  cli.port_wait.pause = std::chrono::milliseconds(2000);
  script({{"launch", {{"no_server", true}}}});
  // The double starts no server, so the port is still free for the listener below.
  ASSERT_TRUE(cli.launch_background().ok());
  EXPECT_FALSE(cli.server_running());

  cli.port_wait.pause = std::chrono::milliseconds(30);
  PortListener busy(cli.port);  // accepts, never answers
  ASSERT_TRUE(busy.bound());
  // An accepted connection is enough for server_running(). The listener closes it without sending
  // a byte.
  EXPECT_TRUE(cli.server_running());
  // The base for the difference below. It already contains the connection made by the check just
  // before.
  int before = busy.settled_count();
  ASSERT_TRUE(cli.launch_background().ok());
  // The probe, then 20 looks; other programs on this machine may look at the port as well.
  EXPECT_THAT(busy.settled_count() - before, ::testing::AllOf(::testing::Ge(21), ::testing::Le(23)));
  EXPECT_EQ(fakes.calls("comfy").size(), 2u) << "the launch runs after the wait";

  // Something on the port that does not answer is Movelta's server only when
  // comfy-cli, under Movelta's home, records one there (one still starting).
  EXPECT_FALSE(cli.movelta_server_running());
#ifdef __APPLE__
  // The record is placed under the driver's own home, the one handed to the child as HOME, and its
  // location below that depends on the platform.
  const fs::path record = cli.home / "Library" / "Application Support" / "comfy-cli" / "config.ini";
#else
  const fs::path record = cli.home / ".config" / "comfy-cli" / "config.ini";
#endif
  testing::write_file(record, "[DEFAULT]\nbackground = ('127.0.0.1', " + std::to_string(cli.port) + ", 4242)\n");
  // The listener still gives no answer. The only thing that changed since the last check is the
  // record, so that alone turns the answer to yes.
  EXPECT_TRUE(cli.movelta_server_running());
}

TEST_F(ComfyCliTest, ABusyPortDelaysTheLaunchAboutTenSeconds) {
  // Built afresh from the config to get the default wait, since the fixture's driver has a
  // shortened one. Its tool path is then replaced by that of the double.
  ComfyCli defaults = ComfyCli::from_config(AppConfig::for_data_dir(data.path()));
  defaults.cli_path = cli.cli_path;
  script({{"launch", {{"no_server", true}}}});
  PortListener busy(defaults.port);
  ASSERT_TRUE(busy.bound());
  auto start = Clock::now();
  ASSERT_TRUE(defaults.launch_background().ok());
  // 20 pauses of half a second: a lower bound whatever the machine's speed.
  EXPECT_GE(seconds_since(start), 9.8);
  EXPECT_EQ(fakes.calls("comfy").size(), 1u);
}

TEST_F(ComfyCliTest, TheProbeAsksTheStatusPath) {
  // Both spellings are set because HTTP clients differ in which one they read. A proxy from the
  // surrounding environment would otherwise be able to answer in place of the listener.
  ScopedEnv no_proxy("no_proxy", "*");
  ScopedEnv no_proxy_upper("NO_PROXY", "*");
  script({{"launch", {{"no_server", true}}}});
  // The length header is computed from the body, so the client knows where the answer ends without
  // waiting for the close.
  auto http = [](const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  {
    // A good answer that does not describe this workspace's server means another program owns the
    // port. The launch is refused at once, with no wait and no process.
    PortListener other(cli.port, http("200 OK", "{}"));
    ASSERT_TRUE(other.bound());
    auto r = cli.launch_background();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "port " + std::to_string(cli.port) + " is used by another program");
    EXPECT_EQ(fakes.calls("comfy").size(), 0u);
  }
  {
    // A 503 does not identify a foreign program, so the driver waits through its looks and then
    // launches anyway. The first listener was destroyed at the end of its block, which frees the
    // port for this one.
    PortListener loading(cli.port, http("503 Service Unavailable", ""));
    ASSERT_TRUE(loading.bound());
    ASSERT_TRUE(cli.launch_background().ok());
    EXPECT_THAT(loading.settled_count(), ::testing::AllOf(::testing::Ge(1 + 20), ::testing::Le(1 + 22)))
        << "the probe, then 20 looks";
    EXPECT_EQ(fakes.calls("comfy").size(), 1u);
  }
}

TEST_F(ComfyCliTest, StopReadsOneEnvelopeAndWaitsForThePort) {
  ASSERT_TRUE(cli.launch_background().ok());
  ASSERT_TRUE(cli.stop());
  // Nothing is running any more, and the double says so in a failed envelope. The driver passes
  // that on as an error instead of treating a second stop as success.
  auto none = cli.stop();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "comfy-cli command failed: stop\nstderr: No ComfyUI is running in the background.");
  script({{"stop", {{"ok", false}, {"error", {{"code", "no_background_server"}, {"message", "no server"}}}}}});
  EXPECT_EQ(cli.stop().error().to_string(), "comfy-cli command failed: stop\nstderr: no server");
  script({{"stop", {{"stdout_raw", "Stopped.\n"}}}});
  auto bad = cli.stop();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), BackendError::Kind::BadEnvelope);
  EXPECT_THAT(bad.error().text(), ::testing::StartsWith("stop: at line 1, column 1: "));
  // Blank space around the envelope is accepted, unlike the text "Stopped." in the case before,
  // which is not JSON at all.
  script({{"stop", {{"stdout_raw", "  {\"ok\": true, \"data\": 5}\n\n"}, {"exit", 1}}}});
  EXPECT_TRUE(cli.stop()) << "data and exit status are ignored";

  // comfy-cli says it stopped the server, yet the port stays taken.
  script({{"stop", {{"leave_running", true}}}});
  ASSERT_TRUE(cli.launch_background().ok());
  // Three looks 10 ms apart limit the wait for the port to about 30 ms, so the failure is reported
  // quickly.
  cli.stop_wait = {3, std::chrono::milliseconds(10)};
  auto held = cli.stop();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().to_string(),
            "the ComfyUI server on port " + std::to_string(cli.port) + " was stopped but still holds the port");
  // Gives the double its plain stop again. This ends the server that was left running, which would
  // otherwise keep the port beyond this test.
  script({{"stop", Json::object()}});
  EXPECT_TRUE(cli.stop());
}

// The error objects of envelopes as comfy-cli 1.17 printed them against a
// real ComfyUI (paths and tracebacks shortened).
TEST(FailureCause, NamesWhatFailedInAFewLines) {
  // The raw strings carry the delimiter json because their text contains a closing parenthesis
  // followed by a quote, as in "error(s)", which would end a plain raw string early.
  struct Case {
    const char* what;
    const char* error;
    std::string cause;
  } cases[] = {
      {"a rejected workflow",
       R"json({"code": "prompt_rejected", "message": "Workflow has 2 validation error(s)", "details": {"status": 400,
           "node_errors": [{"errors": [{"type": "custom_validation_failed", "message": "Custom validation failed for node",
           "details": "file - Invalid video file: not_uploaded_mask.mp4", "extra_info": {"input_name": "file"}}],
           "dependent_outputs": ["5"], "class_type": "LoadVideo", "node_id": "2"},
           {"errors": [{"type": "required_input_missing", "message": "Required input is missing", "details": "video"}],
           "class_type": "GVHMRInference", "node_id": "4"}]}})json",
       "node 2 (LoadVideo): Custom validation failed for node: file - Invalid video file: not_uploaded_mask.mp4\n"
       "node 4 (GVHMRInference): Required input is missing: video"},
      {"ComfyUI's own form of node errors",
       R"json({"details": {"node_errors": {"7": {"errors": [{"message": "Value not in list", "details": ""}],
           "class_type": "SAM3DBody_Loader"}}}})json",
       "node 7 (SAM3DBody_Loader): Value not in list"},
      {"comfy-cli's own check against the server's nodes",
       R"json({"code": "workflow_unknown_nodes", "message": "Workflow has 1 validation error(s) against server",
           "details": {"errors": [{"node_id": "2", "field": "ckpt_name", "code": "unknown_enum_value",
           "message": "'sam3_missing.safetensors' not in 1 known options for ckpt_name"}], "warnings": []}})json",
       "node 2: 'sam3_missing.safetensors' not in 1 known options for ckpt_name"},
      {"a node that raised",
       R"json({"code": "execution_error", "message": "SMPLToGLB (node 5): SMPLX model not found: /m/SMPLX_NEUTRAL.npz",
           "details": {"exception_message": "SMPLX model not found: /m/SMPLX_NEUTRAL.npz",
           "exception_type": "FileNotFoundError", "node_id": "5", "node_type": "SMPLToGLB",
           "traceback_tail": ["  File \"/c/execution.py\", line 277, in process_inputs\n    result = f(**inputs)\n             ^^^^^^^^^^^\n",
           "  File \"/c/custom_nodes/p/__init__.py\", line 314, in execute\n    raise FileNotFoundError(f\"SMPLX model not found: {smplx_path}\")\n"],
           "class_type": "SMPLToGLB"}})json",
       "node 5 (SMPLToGLB): FileNotFoundError: SMPLX model not found: /m/SMPLX_NEUTRAL.npz\n"
       "  File \"/c/execution.py\", line 277, in process_inputs\n"
       "    result = f(**inputs)\n"
       "             ^^^^^^^^^^^\n"
       "  File \"/c/custom_nodes/p/__init__.py\", line 314, in execute\n"
       "    raise FileNotFoundError(f\"SMPLX model not found: {smplx_path}\")"},
      {"a launch that failed: the end of the server's log",
       R"json({"code": "launch_failed", "message": "Execution error: failed to launch ComfyUI", "details": {"log":
           "Launching ComfyUI from: /w\n\nTraceback (most recent call last):\n  File \"/w/main.py\", line 149, in <module>\n    import execution\n  File \"/usr/lib/python3/dist-packages/torch/cuda/__init__.py\", line 221, in _lazy_init\n    raise AssertionError(\"Torch not compiled with CUDA enabled\")\nAssertionError: Torch not compiled with CUDA enabled\n"}})json",
       "Launching ComfyUI from: /w\nTraceback (most recent call last):\n  File \"/w/main.py\", line 149, in <module>\n"
       "    import execution\n  File \"/usr/lib/python3/dist-packages/torch/cuda/__init__.py\", line 221, in _lazy_init\n"
       "    raise AssertionError(\"Torch not compiled with CUDA enabled\")\nAssertionError: Torch not compiled with CUDA enabled"},
      {"an idle timeout carries no cause of its own",
       R"json({"code": "ws_timeout", "message": "WebSocket timed out after 3s waiting for server response.",
           "details": {"timeout": 3, "prompt_id": "bc21"}})json",
       ""},
      {"no details", R"json({"code": "cancelled", "message": "Workflow execution was interrupted", "details": null})json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_cause(Json::parse(c.error)), c.cause);
  }

  // A long log gives its last lines only, and never more than the cap.
  std::string log;
  for (int i = 1; i <= 100; ++i) log += "line " + std::to_string(i) + "\n";
  std::string cause = failure_cause(Json{{"details", {{"log", log}}}});
  // The log has 100 lines and the result begins at 86, which makes 15 lines kept, all from the
  // end, where a traceback names its error.
  EXPECT_EQ(cause.substr(0, cause.find('\n')), "line 86");
  EXPECT_EQ(cause.substr(cause.rfind('\n') + 1), "line 100");
  // Forty nodes with one error each would give forty lines, so this checks that the cap holds for
  // node errors and not just for logs.
  Json many = Json::array();
  for (int i = 0; i < 40; ++i) many.push_back({{"node_id", std::to_string(i)}, {"errors", {{{"message", "bad"}}}}});
  cause = failure_cause(Json{{"details", {{"node_errors", many}}}});
  // Lines are joined by newlines with none at the end, so the number of lines is the number of
  // newlines plus one.
  EXPECT_EQ(std::count(cause.begin(), cause.end(), '\n') + 1, static_cast<long>(kMaxCauseLines));
}

TEST_F(ComfyCliTest, AFailedEnvelopeKeepsItsMessageAndAddsTheCause) {
  // The message comes first and the cause follows on a new line. The newline that ends the log
  // does not reach the error text.
  script({{"launch", {{"ok", false},
                      {"error", {{"code", "launch_failed"},
                                 {"message", "Execution error: failed to launch ComfyUI"},
                                 {"details", {{"log", "Starting\nAssertionError: Torch not compiled with CUDA enabled\n"}}}}}}}});
  auto launched = cli.launch_background();
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error().to_string(),
            "comfy-cli command failed: launch\nstderr: Execution error: failed to launch ComfyUI\n"
            "Starting\nAssertionError: Torch not compiled with CUDA enabled");
}

TEST_F(ComfyCliTest, MalformedOutputIsAlwaysAnErrorValue) {
  // The list mixes cut-off JSON, valid JSON of the wrong type, bytes that are not UTF-8, a lone
  // surrogate escape and a number beyond the range of a double. The 100000 open brackets would
  // exhaust the stack of a parser that recurses without a limit. The NUL is added as a character,
  // because a string built from a literal would end there.
  const std::vector<std::string> outputs = {
      "", "{", "}", "null", "[]", "\"ok\"", "{\"ok\":true}{", "\xff\xfe", "{\"ok\":tru}",
      std::string(100000, '['), "{\"type\":\"envelope\",\"ok\":true,\"data\":[1]}", "{\"a\":\"\\ud800\"}",
      "1e99999", std::string("{\"ok\":true,\"data\":{\"url\":\"") + '\0' + "\"}}",
  };
  // Output that cannot be parsed gives BadEnvelope, and output that parses without ok being true
  // gives ComfyCliFailed. An Io error would mean the double did not run, so it is not accepted
  // here.
  auto expect_comfy_error = [](const BackendError& e) {
    EXPECT_TRUE(e.kind() == BackendError::Kind::BadEnvelope || e.kind() == BackendError::Kind::ComfyCliFailed)
        << e.debug_string();
  };
  for (const auto& out : outputs) {
    SCOPED_TRACE(out.substr(0, 40));
    // Sent as hex so that the NUL and the invalid UTF-8 reach the driver unchanged.
    Json call = {{"stdout_hex", hex(out)}};
    script({{"launch", call}, {"stop", call}});
    // Launch and stop ignore the data, so some of these read as success.
    if (auto r = cli.launch_background(); !r) expect_comfy_error(r.error());
    if (auto r = cli.stop(); !r) expect_comfy_error(r.error());
  }
}

}  // namespace
}  // namespace movelta
