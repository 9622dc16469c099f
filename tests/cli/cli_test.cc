// movelta-cli end to end: the built program run as a child process against
// the comfy-cli and curl doubles, with its own temporary data directory.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <regex>
#include <thread>

#include "backend/provisioning/body_models.h"
#include "backend/provisioning/bootstrap.h"
#include "backend/runtime/comfycli.h"
#include "backend/runtime/http.h"
#include "backend/jobs/jobs.h"
#include "backend/jobs/library.h"
#include "backend/provisioning/manifest.h"
#include "backend/provisioning/download_progress.h"
#include "backend/core/process.h"
#include "backend/core/types.h"
#include "tests/support/event_recorder.h"
#include "tests/support/glb_model.h"
#include "tests/support/install_reports.h"
#include "tests/support/process_state.h"
#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

#ifndef MOVELTA_CLI_PATH
#error "MOVELTA_CLI_PATH must name the built movelta-cli"
#endif

namespace movelta {
namespace {

using namespace std::chrono_literals;
using testing::FakeTools;
using testing::TempDir;
using testing::read_file;
using testing::write_file;
using Ordered = nlohmann::ordered_json;

const std::vector<std::string> kEventKeys = {"job_id",  "status",          "stage",        "progress",
                                             "message", "elapsed_seconds", "seconds_left", "estimated",
                                             "headline", "hint"};
const std::vector<std::string> kJobKeys = {"id",        "video_path",         "engine",          "status",
                                           "stage",     "progress",           "message",         "artifacts",
                                           "created_at_unix_ms", "elapsed_seconds", "seconds_left", "estimated",
                                           "headline",  "hint"};

// An ordered_json keeps its keys in the order they were parsed, so this gives the order of the
// text. A plain Json would sort them and hide a change of order.
std::vector<std::string> keys_of(const Ordered& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A final newline adds no empty line: "a\n" gives one line and "" gives none, so line counts in
// the tests are counts of real lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

constexpr auto ev = testing::comfy_event;
Json output(const std::string& name, const std::string& content) { return testing::run_output(name, content); }
// Scripted runs of the comfy-cli double.
Json mask_run() {
  return {{"events", {ev("executing", {{"node", "1"}})}}, {"outputs", {output("movelta_mask_00001.mp4", "MASK")}}};
}
// A body whose GLB is marked `mark` (see empty_scene_glb).
constexpr auto glb = testing::empty_scene_glb;
Json gvhmr_run(const std::string& mark) {
  return {{"events", {ev("executing", {{"node", "5"}})}},
          {"outputs", {output("smpl_anim_00001_.glb", glb(mark)), output("smpl_params_00001_.npz", "NPZ")}}};
}
Json sam3dbody_run(const std::string& mark) {
  return {{"events", {ev("executing", {{"node", "5"}}), ev("progress", {{"node", "5"}, {"completed", 1}, {"total", 2}})}},
          {"outputs", {output("preview3d_00001_.glb", glb(mark))}}};
}
// A run whose node fails, saying why.
Json failed_run(const std::string& node, const std::string& why) {
  return {{"ok", false}, {"error", {{"message", why}, {"node", node}}}};
}

// The -1 stays when the program could not be started, so it matches none of the exit codes the
// tests expect.
struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads a child's stdout line by line, giving up at a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Hands out a buffered line before it looks at the clock or the pipe, so a read that brought
  // several lines yields them one call at a time. Nullopt means the deadline passed, the input
  // ended or the read failed; text without a closing newline is not returned.
  std::optional<std::string> next(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      struct pollfd p = {fd_, POLLIN, 0};
      // A timeout or a poll cut short by a signal goes round again. The time left is worked out
      // anew there, so the deadline is what ends the wait.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The next line that holds `text`, within `limit`.
  std::optional<std::string> next_matching(const std::string& text, std::chrono::seconds limit) {
    // One deadline for the whole search, however many lines go by. The lines passed over are
    // dropped, so a test that needs the full output collects it through next() instead.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto line = next(deadline)) {
      if (line->find(text) != std::string::npos) return line;
    }
    return std::nullopt;
  }

 private:
  int fd_;
  std::string buf_;
};

// Blocks until the write end of the pipe is closed everywhere, which for a child means until it
// and whoever inherited its output have let go. There is no deadline here.
std::string drain(int fd) {
  std::string all;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<size_t>(n));
  return all;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GVHMR's body model, as a user adds it.
    testing::install_body_models(data.path() / "comfy");
  }

  // The command line with the test's data directory, environment pointed at
  // the doubles and away from the real per-user folders.
  Command command(std::vector<std::string> args, bool with_data_dir = true) const {
    Command cmd(MOVELTA_CLI_PATH, std::move(args));
    if (with_data_dir && cmd.args.size() > 0) {
      // The option goes behind the subcommand of "runtime" and behind the first word otherwise:
      // "runtime status" becomes "runtime status --data-dir D", and "jobs list" becomes "jobs
      // --data-dir D list". A "runtime" command therefore needs two words here; pass with_data_dir
      // as false for fewer.
      auto at = cmd.args[0] == "runtime" ? cmd.args.begin() + 2 : cmd.args.begin() + 1;
      cmd.args.insert(at, {"--data-dir", data.path().string()});
    }
    cmd.set_env("MOVELTA_COMFY_CLI", FakeTools::tool("comfy").string());
    // Without --data-dir the program falls back to these folders, so a test that leaves the option
    // out still writes inside the temporary home.
    cmd.set_env("HOME", (home / "home").string());
    cmd.set_env("XDG_CONFIG_HOME", (home / "xdg").string());
    cmd.remove_env("TERM");
    return cmd;
  }
  CliRun run(std::vector<std::string> args, bool with_data_dir = true) const {
    return run(command(std::move(args), with_data_dir));
  }
  static CliRun run(const Command& cmd) {
    auto out = run_capture(cmd);
    EXPECT_TRUE(out.ok()) << out.error().to_string();
    if (!out) return {};
    // A program killed by a signal has no exit code of its own, so that is reported here before a
    // test compares the code.
    EXPECT_EQ(out->status.signal, 0) << out->err;
    return {out->status.code, out->out, out->err};
  }

  // A real little video: the batch opens each before it queues any.
  fs::path video(const std::string& name) const {
    fs::path p = videos.path() / name;
    testing::write_clip(p, name);
    return p;
  }
  std::vector<std::string> comfy_words() const {
    std::vector<std::string> words;
    for (const auto& argv : fakes.argvs("comfy")) words.push_back(argv.at(6));
    return words;
  }
  fs::path job_dir(const std::string& id) const { return data.path() / "jobs" / id; }

  FakeTools fakes;
  TempDir data;
  TempDir videos;
  TempDir home;
};

// The final Job lines of a --json run, by id; and the event lines per job.
struct JsonOutput {
  std::vector<Ordered> events;
  std::vector<Ordered> jobs;
};

// Checks the form of the stream while it sorts it: every line must be JSON, have exactly the known
// keys in order, and no event may follow the first job record. Tests can then look at values
// alone.
JsonOutput parse_json_output(const std::string& out) {
  JsonOutput parsed;
  for (const auto& line : lines_of(out)) {
    SCOPED_TRACE(line);
    // With exceptions off, a bad line comes back as a discarded value, so it is reported with its
    // text and the remaining lines are still read.
    Ordered value = Ordered::parse(line, nullptr, false);
    EXPECT_FALSE(value.is_discarded());
    if (value.is_discarded()) continue;
    // Byte for byte the compact wire form.
    EXPECT_EQ(value.dump(), line);
    if (value.contains("job_id")) {
      EXPECT_EQ(keys_of(value), kEventKeys);
      EXPECT_TRUE(parsed.jobs.empty()) << "an event after the final job lines";
      parsed.events.push_back(value);
    } else {
      EXPECT_EQ(keys_of(value), kJobKeys);
      parsed.jobs.push_back(value);
    }
  }
  return parsed;
}

// Keeps the order of arrival, so front() is the job's first event and back() its last, even when
// events of several jobs are mixed.
std::vector<Ordered> events_of(const JsonOutput& output, const std::string& id) {
  std::vector<Ordered> out;
  for (const auto& e : output.events) {
    if (e["job_id"] == id) out.push_back(e);
  }
  return out;
}

TEST_F(CliTest, BatchWithOneFailureKeepsGoingAndReportsEachJob) {
  fakes.script("comfy", {{"run", {{"calls",
                                   {mask_run(), gvhmr_run("GLB of a"), mask_run(), failed_run("4", "the inference crashed"),
                                    mask_run(), gvhmr_run("GLB of c")}}}}});
  const fs::path a = video("a.mp4"), b = video("b.mov"), c = video("c.m4v");

  CliRun r = run({"process", a.string(), b.string(), c.string()});
  EXPECT_EQ(r.exit_code, 1) << r.err;

  // The closing summary: one line per job in submission order, each
  // completed job followed by its files.
  const std::vector<std::string> lines = lines_of(r.out);
  std::map<std::string, std::string> id_of, status_of;
  std::map<std::string, std::vector<std::string>> files_of;
  std::string current;
  for (const auto& line : lines) {
    if (starts_with(line, "  ")) {
      files_of[current].push_back(line.substr(2));
      continue;
    }
    std::istringstream words(line);
    std::string path, id, status;
    words >> path >> id >> status;
    current = path;
    id_of[path] = id;
    status_of[path] = status;  // the last line of a video is its summary
  }
  ASSERT_EQ(id_of.size(), 3u) << r.out;
  EXPECT_EQ(status_of[a.string()], "completed");
  EXPECT_EQ(status_of[b.string()], "failed:");
  EXPECT_EQ(status_of[c.string()], "completed");
  // A failure of several lines: its headline on the job's line, the whole
  // cause indented below it.
  EXPECT_NE(r.out.find(b.string() + " " + id_of[b.string()] +
                       " failed: GVHMRInference failed: the inference crashed\n"
                       "  GVHMRInference (node 4): the inference crashed\n"
                       "  node 4 (GVHMRInference): RuntimeError: the inference crashed\n"
                       "    File \"execution.py\", line 496, in execute\n"),
            std::string::npos)
      << r.out;

  // Each completed job has its own mesh, from its own run.
  EXPECT_EQ(read_file(job_dir(id_of[a.string()]) / "mesh.glb"), glb("GLB of a"));
  EXPECT_EQ(read_file(job_dir(id_of[c.string()]) / "mesh.glb"), glb("GLB of c"));
  EXPECT_FALSE(fs::exists(job_dir(id_of[b.string()]) / "mesh.glb"));
  for (const fs::path& v : {a, c}) {
    const fs::path dir = job_dir(id_of[v.string()]);
    EXPECT_EQ(files_of[v.string()], (std::vector<std::string>{"glb " + (dir / "mesh.glb").string(),
                                                               "smpl_params_npz " + (dir / "smpl_params.npz").string()}));
  }
  // The failed job lists no files, only its message.
  EXPECT_EQ(files_of[b.string()],
            (std::vector<std::string>{"GVHMRInference (node 4): the inference crashed",
                                      "node 4 (GVHMRInference): RuntimeError: the inference crashed",
                                      "  File \"execution.py\", line 496, in execute"}));

  // Plain progress lines: every change of every job, ending at its outcome;
  // the server is stopped once, after the last job.
  int progress_lines = 0;
  for (const auto& line : lines) progress_lines += line.find(" processing ") != std::string::npos;
  EXPECT_GE(progress_lines, 9) << r.out;
  EXPECT_EQ(fakes.prompts().size(), 6u);
  EXPECT_EQ(comfy_words(), (std::vector<std::string>{"launch", "stop"}));
}

TEST_F(CliTest, JsonOutputIsTheWireFormOfEveryEventThenEveryJob) {
  fakes.script("comfy", {{"run", {{"calls", {sam3dbody_run("GLB 1"), failed_run("7", "out of memory")}}}}});
  const fs::path first = video("first.mp4"), second = video("second.mp4");

  CliRun r = run({"process", "--engine", "sam3dbody", "--json", first.string(), second.string()});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  JsonOutput output = parse_json_output(r.out);
  ASSERT_EQ(output.jobs.size(), 2u) << r.out;

  const Ordered& done = output.jobs[0];
  const Ordered& failed = output.jobs[1];
  EXPECT_EQ(done["video_path"], first.string());
  EXPECT_EQ(failed["video_path"], second.string());
  for (const auto& job : output.jobs) EXPECT_EQ(job["engine"], "sam3dbody");
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["stage"], "finalizing");
  EXPECT_EQ(done["progress"], 1.0);
  const std::string id = done["id"];
  const fs::path mesh = job_dir(id) / "mesh.glb";
  EXPECT_EQ(done["artifacts"], Ordered::parse(R"([{"kind":"glb","path":")" + mesh.string() + R"("}])"));
  EXPECT_EQ(read_file(mesh), glb("GLB 1"));
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_NE(failed["message"].get<std::string>().find("out of memory"), std::string::npos);
  // The failure in one line: the node, and what it said.
  EXPECT_EQ(failed["headline"], "SAM3DBody_Predict failed: out of memory");
  EXPECT_EQ(failed["hint"], nullptr);
  EXPECT_EQ(done["headline"], nullptr);
  EXPECT_EQ(failed["artifacts"], Ordered::array());

  // The CLI prints its fractions and seconds to 3 decimals (0.304, not
  // the float's 0.30400002); the page's events keep their wire form.
  std::vector<Ordered> all = output.events;
  all.insert(all.end(), output.jobs.begin(), output.jobs.end());
  for (const auto& value : all) {
    for (const char* key : {"progress", "elapsed_seconds"}) {
      if (!value[key].is_number()) continue;
      const double figure = value[key].get<double>();
      EXPECT_EQ(figure, std::round(figure * 1000.0) / 1000.0) << key << " of " << value.dump();
    }
  }
  EXPECT_TRUE(std::any_of(output.events.begin(), output.events.end(), [](const Ordered& e) {
    const double p = e["progress"].get<double>();
    return p != 0.05 && p != 0.0 && p != 1.0;
  })) << "a figure between the round ones was printed";

  for (const auto& job : output.jobs) {
    SCOPED_TRACE(job.dump());
    std::vector<Ordered> events = events_of(output, job["id"]);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().dump(),
              Ordered({{"job_id", job["id"]}, {"status", "processing"}, {"stage", "preparing"}, {"progress", 0.05},
                       {"message", "starting headless ComfyUI"}, {"elapsed_seconds", 0.0}, {"seconds_left", nullptr},
                       {"estimated", false}, {"headline", nullptr}, {"hint", nullptr}})
                  .dump());
    // The last event is the job as it ended.
    const Ordered& last = events.back();
    for (const char* key :
         {"status", "stage", "progress", "message", "elapsed_seconds", "seconds_left", "estimated", "headline", "hint"}) {
      EXPECT_EQ(last[key], job[key]) << key;
    }
    for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["status"], "processing");
    // The time since the start only goes on, and stops with the job.
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      ASSERT_TRUE(events[i]["elapsed_seconds"].is_number()) << events[i].dump();
      EXPECT_LE(events[i]["elapsed_seconds"], events[i + 1]["elapsed_seconds"]);
    }
    EXPECT_EQ(job["seconds_left"], nullptr);
  }
}

TEST_F(CliTest, InterruptCancelsTheQueueLetsTheRunningJobEndAndStopsTheServer) {
  Json slow = sam3dbody_run("GLB");
  slow["delay_ms"] = 1500;
  fakes.script("comfy", {{"run", slow}});
  const fs::path a = video("a.mp4"), b = video("b.mp4"), c = video("c.mp4");

  auto child = Child::spawn(command({"process", "--engine", "sam3dbody", "--json", a.string(), b.string(), c.string()}),
                            Command::Stdio::Null, Command::Stdio::Pipe, Command::Stdio::Pipe);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  LineReader reader(child->stdout_fd());
  const auto deadline = std::chrono::steady_clock::now() + 60s;

  // The first job is about to run its workflow when this event arrives.
  std::string out;
  std::optional<std::string> line;
  while ((line = reader.next(deadline))) {
    out += *line + "\n";
    if (line->find("recovering motion on your machine") != std::string::npos) break;
  }
  ASSERT_TRUE(line) << "the first job never started:\n" << out;
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  while ((line = reader.next(deadline))) out += *line + "\n";
  std::string err = drain(child->stderr_fd());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, 0);
  EXPECT_EQ(status->code, 1) << err;
  EXPECT_NE(err.find("interrupted"), std::string::npos) << err;

  JsonOutput output = parse_json_output(out);
  ASSERT_EQ(output.jobs.size(), 3u) << out;
  EXPECT_EQ(output.jobs[0]["status"], "completed");
  EXPECT_TRUE(fs::exists(job_dir(output.jobs[0]["id"]) / "mesh.glb"));
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(output.jobs[i]["status"], "cancelled");
    EXPECT_EQ(output.jobs[i]["message"], "cancelled before it started");
    std::vector<Ordered> events = events_of(output, output.jobs[i]["id"]);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(), Ordered({{"job_id", output.jobs[i]["id"]}, {"status", "cancelled"}, {"stage", nullptr},
                                         {"progress", 0.0}, {"message", "cancelled before it started"},
                                         {"elapsed_seconds", nullptr}, {"seconds_left", nullptr}, {"estimated", false},
                                         {"headline", nullptr}, {"hint", nullptr}})
                                    .dump());
  }
  // The cancelled jobs never reached the server; it was stopped last.
  EXPECT_EQ(fakes.prompts().size(), 1u);
  EXPECT_EQ(comfy_words(), (std::vector<std::string>{"launch", "stop"}));
}

// The job id of a --json event line.
std::string job_of(const std::string& event_line) { return Ordered::parse(event_line)["job_id"]; }

// The status and message a job's record on disk keeps.
using Kept = std::pair<std::string, std::string>;
Kept kept(const fs::path& job_dir) {
  auto record = read_job_record(read_file(job_dir / "job.json"));
  if (!record) return {"unreadable", record.error().to_string()};
  return {std::string(to_string(record->job.status)), record->job.message};
}

TEST_F(CliTest, SecondInterruptQuitsAtOnce) {
  Json slow = sam3dbody_run("GLB");
  slow["delay_ms"] = 120000;  // before its first node, however slow the machine: it ends with its server
  fakes.script("comfy", {{"run", slow}});
  const fs::path a = video("a.mp4"), b = video("b.mp4");

  auto child = Child::spawn(command({"process", "--json", "--engine", "sam3dbody", a.string(), b.string()}),
                            Command::Stdio::Null, Command::Stdio::Pipe, Command::Stdio::Pipe);
  ASSERT_TRUE(child.ok());
  LineReader reader(child->stdout_fd());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::optional<std::string> line;
  while ((line = reader.next(deadline)) && line->find("recovering motion") == std::string::npos) {
  }
  ASSERT_TRUE(line);
  const std::string running = job_of(*line);
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  // The first interrupt cancels the queued job; its event is the sign it was handled.
  while ((line = reader.next(deadline)) && line->find("\"cancelled\"") == std::string::npos) {
  }
  ASSERT_TRUE(line);
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 130);
  // It did not wait for the running job, which is kept as interrupted...
  EXPECT_EQ(kept(job_dir(running)),
            (Kept{"interrupted", "interrupted while preparing: Movelta was quit before the job ended"}));
  // ... and it stopped the server it launched, which would otherwise run on
  // without it (it was left running before --keep-server was its only way).
  std::vector<std::string> words = comfy_words();
  EXPECT_EQ(std::count(words.begin(), words.end(), "stop"), 1);
  EXPECT_FALSE(ComfyCli::from_config(AppConfig::for_data_dir(data.path())).server_running());
  for (const auto& call : fakes.calls("comfy")) {
    const auto argv = call.value("argv", std::vector<std::string>{});
    if (argv.size() <= 6 || argv[6] != "run") continue;
    const pid_t run = call["pid"].get<pid_t>();
    const bool gone = testing::wait_until_ended(run);
    EXPECT_TRUE(gone) << "the run it started is ended with it";
    if (!gone) ::kill(run, SIGKILL);
  }
}

TEST_F(CliTest, ABrokenPipeEndsTheBatchAndStopsItsServer) {
  // `movelta-cli process --json ... | head -1`: the reader goes while the
  // first job runs on the server the batch launched.
  Json held = sam3dbody_run("GLB");
  held["delay_ms"] = 120000;  // before its first node: the job stays at its first stage
  fakes.script("comfy", {{"run", held}});
  const fs::path a = video("a.mp4"), b = video("b.mp4");
  for (bool keep_server : {false, true}) {
    SCOPED_TRACE(keep_server ? "--keep-server" : "");
    std::vector<std::string> args = {"process", "--json", "--engine", "sam3dbody", a.string(), b.string()};
    if (keep_server) args.insert(args.begin() + 1, "--keep-server");
    auto child = Child::spawn(command(args), Command::Stdio::Null, Command::Stdio::Pipe, Command::Stdio::Pipe);
    ASSERT_TRUE(child.ok());
    LineReader reader(child->stdout_fd());
    auto line = reader.next_matching("recovering motion", 60s);
    ASSERT_TRUE(line);
    const std::string running = job_of(*line);
    child->close_stdout();
    std::string err = drain(child->stderr_fd());
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->signal, 0) << "no death by SIGPIPE";
    EXPECT_EQ(status->code, 141) << err;
    // Each job is kept as interrupted where it stopped, as a quit leaves it.
    size_t jobs = 0;
    for (const auto& e : fs::directory_iterator(data.path() / "jobs")) {
      const std::string id = e.path().filename().string();
      if (!is_job_id(id)) continue;
      ++jobs;
      const std::string where = id == running ? "while preparing" : "before it started";
      EXPECT_EQ(kept(e.path()), (Kept{"interrupted", "interrupted " + where + ": Movelta was quit before the job ended"}));
      EXPECT_FALSE(job_is_live(data.path() / "jobs", id));
    }
    EXPECT_EQ(jobs, 2u);
    const auto words = comfy_words();
    EXPECT_EQ(std::count(words.begin(), words.end(), "stop"), 1) << "the first batch's server was stopped, only";
    const ComfyCli local = ComfyCli::from_config(AppConfig::for_data_dir(data.path()));
    EXPECT_EQ(local.server_running(), keep_server);
    if (keep_server) {
      // Kept, it is stopped when the user says so.
      CliRun stop = run({"runtime", "stop"});
      EXPECT_EQ(stop.exit_code, 0) << stop.err;
      EXPECT_EQ(stop.out, "stopped Movelta's ComfyUI server at " + local.base_url() + "\n");
      EXPECT_FALSE(local.server_running());
    }
    fs::remove_all(data.path() / "jobs");
  }
}

TEST_F(CliTest, ACtrlCAtTheTerminalLetsTheRunningJobFinish) {
  // A terminal sends the signal to the whole foreground process group.
  Json slow = sam3dbody_run("GLB");
  slow["delay_ms"] = 1500;
  fakes.script("comfy", {{"run", slow}});
  auto child = Child::spawn(command({"process", "--json", "--engine", "sam3dbody", video("a.mp4").string(),
                                     video("b.mp4").string()}),
                            Command::Stdio::Null, Command::Stdio::Pipe, Command::Stdio::Null);
  ASSERT_TRUE(child.ok());
  LineReader reader(child->stdout_fd());
  ASSERT_TRUE(reader.next_matching("recovering motion", 60s));
  // Needed before the next line: a negative pid addresses a process group, and -pid names this
  // program's group only if it leads one.
  ASSERT_EQ(::getpgid(child->pid()), child->pid()) << "the program leads its own group, as at a terminal";
  // Everything in the group gets the signal, so a comfy-cli run left in that group would die with
  // it and the first job would fail.
  ASSERT_EQ(::kill(-child->pid(), SIGINT), 0);
  std::string rest = drain(child->stdout_fd());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 1) << "the second job was cancelled";
  // The reader has already taken the earlier events, so only the closing job records are checked.
  JsonOutput out = parse_json_output(rest);
  ASSERT_EQ(out.jobs.size(), 2u) << rest;
  EXPECT_EQ(out.jobs[0]["status"], "completed") << "the running job finished: " << out.jobs[0].dump();
  EXPECT_EQ(out.jobs[1]["status"], "cancelled");
}

// Runs a command on a pseudo-terminal of the given size; its exit code and
// all it wrote.
std::pair<int, std::string> run_on_terminal(const Command& cmd, unsigned short columns = 72,
                                            unsigned short rows = 24) {
  std::vector<std::string> argv = {cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> env = cmd.child_environment();
  struct winsize size = {};
  size.ws_row = rows;
  size.ws_col = columns;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return {-1, ""};
  if (pid == 0) {
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    for (auto& e : env) cenv.push_back(e.data());
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
  ::close(master);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return {-1, out};
  return {WEXITSTATUS(status), out};
}

// The rows every cursor movement up ("ESC [ n A") of the output goes over.
std::vector<int> rows_moved_up(const std::string& out) {
  std::vector<int> moves;
  for (size_t at = 0; (at = out.find("\x1b[", at)) != std::string::npos;) {
    at += 2;
    size_t end = out.find_first_not_of("0123456789", at);
    if (end != std::string::npos && end > at && out[end] == 'A') moves.push_back(std::stoi(out.substr(at, end - at)));
  }
  return moves;
}

// The text of the output without its control sequences and carriage
// returns, line by line.
std::vector<std::string> text_lines(const std::string& out) {
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
      i = out.find_first_not_of("0123456789;?", i + 2);
      if (i == std::string::npos) break;
      continue;
    }
    if (out[i] != '\r') text += out[i];
  }
  return lines_of(text);
}

// The characters of a line (UTF-8).
size_t width_of(const std::string& line) {
  return static_cast<size_t>(std::count_if(line.begin(), line.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Whether the line ends a job's row as the live view draws it: " 45%" with
// the times, if any, after it.
bool shows_percent(const std::string& line) {
  for (size_t at = line.find('%'); at != std::string::npos; at = line.find('%', at + 1)) {
    if (at >= 1 && std::isdigit(static_cast<unsigned char>(line[at - 1]))) return true;
  }
  return false;
}

TEST_F(CliTest, OnATerminalTheJobsAreRedrawnInPlaceAndEachOutcomeIsPrintedOnce) {
  Json run = sam3dbody_run("GLB");
  run["delay_ms"] = 300;  // long enough for a few redraws
  fakes.script("comfy", {{"run", run}});
  Command cmd = command({"process", "--engine", "sam3dbody", video("first.mp4").string(), video("second.mp4").string()});
  auto [code, out] = run_on_terminal(cmd);
  EXPECT_EQ(code, 0) << out;

  // The running job and the queued one, redrawn together in place.
  const std::vector<int> moves = rows_moved_up(out);
  EXPECT_GE(std::count(moves.begin(), moves.end(), 2), 3) << out;
  const std::vector<std::string> lines = text_lines(out);
  size_t outcomes = 0;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    if (line.find(" job_") != std::string::npos) {
      ++outcomes;
      EXPECT_NE(line.find(" completed"), std::string::npos);
      continue;
    }
    if (starts_with(line, "first.mp4") || starts_with(line, "second.mp4")) {
      EXPECT_LT(width_of(line), 72u);
      EXPECT_TRUE(shows_percent(line));
    }
  }
  // Each outcome once, as it ended, above the block; the last frame sums up.
  EXPECT_EQ(outcomes, 2u) << out;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "2 done") << out;
  EXPECT_NE(out.find("Getting the video ready"), std::string::npos) << "the stage as the window names it";
}

// A batch on terminals of every size: the block never takes more rows
// than the terminal has, and no row of a job loses its percentage.
struct TerminalCase {
  const char* name;
  unsigned short columns, rows;
  int videos;
  size_t name_length;
};

class LiveViewSizeTest : public CliTest, public ::testing::WithParamInterface<TerminalCase> {};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

TEST_P(LiveViewSizeTest, NeverDrawsMoreRowsThanTheTerminalHasNorCutsThePercentage) {
  const TerminalCase& c = GetParam();
  Json run = sam3dbody_run("GLB");
  run["delay_ms"] = 150;
  fakes.script("comfy", {{"run", run}});
  std::vector<std::string> args = {"process", "--engine", "sam3dbody"};
  for (int i = 0; i < c.videos; ++i) {
    std::string number = std::to_string(100 + i).substr(1);
    std::string name = "v" + number + "-";
    name += std::string(c.name_length > name.size() + 4 ? c.name_length - name.size() - 4 : 0, 'x') + ".mp4";
    args.push_back(video(name).string());
  }
  auto [code, out] = run_on_terminal(command(args), c.columns, c.rows);
  ASSERT_EQ(code, 0) << out;

  const std::vector<int> moves = rows_moved_up(out);
  ASSERT_FALSE(moves.empty()) << out;
  EXPECT_LE(*std::max_element(moves.begin(), moves.end()), c.rows - 1) << out;
  size_t outcomes = 0, rows_seen = 0;
  for (const auto& line : text_lines(out)) {
    SCOPED_TRACE(line);
    if (line.find(" job_") != std::string::npos) {
      outcomes += line.find(" completed") != std::string::npos;
    } else if (starts_with(line, "v")) {
      ++rows_seen;
      EXPECT_LT(width_of(line), c.columns);
      EXPECT_TRUE(shows_percent(line));
    }
  }
  EXPECT_GT(rows_seen, 0u);
  EXPECT_EQ(outcomes, static_cast<size_t>(c.videos)) << "each job's outcome, once";
}

INSTANTIATE_TEST_SUITE_P(Terminals, LiveViewSizeTest,
                         ::testing::Values(TerminalCase{"SixtyJobsIn24Rows", 80, 24, 60, 10},
                                           TerminalCase{"LongNamesIn80Columns", 80, 24, 3, 90},
                                           TerminalCase{"NarrowAndShort", 40, 8, 12, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, ColourOnlyOnATerminalAndNeverWithNoColor) {
  fakes.script("comfy", {{"run", sam3dbody_run("GLB")}});
  auto has_colour = [](const std::string& out) { return out.find("\x1b[32m") != std::string::npos; };
  Command cmd = command({"process", "--engine", "sam3dbody", video("a.mp4").string()});
  auto [code, out] = run_on_terminal(cmd);
  ASSERT_EQ(code, 0) << out;
  EXPECT_TRUE(has_colour(out)) << "a completed job is green";

  cmd.set_env("NO_COLOR", "1");
  auto [no_colour_code, no_colour] = run_on_terminal(cmd);
  ASSERT_EQ(no_colour_code, 0) << no_colour;
  EXPECT_EQ(no_colour.find("m\x1b"), std::string::npos);
  for (size_t at = 0; (at = no_colour.find("\x1b[", at)) != std::string::npos; ++at) {
    size_t end = no_colour.find_first_not_of("0123456789;", at + 2);
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(no_colour[end], 'm') << "a colour code with NO_COLOR set";
  }

  CliRun piped = run({"process", "--engine", "sam3dbody", video("b.mp4").string()});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
}

// The place of a stage's name in the order a job goes through them; -1 for
// text that names none.
int stage_rank(const std::string& text) {
  const char* const order[] = {"preparing", "detecting_person", "estimating_motion", "building_mesh", "finalizing"};
  for (int i = 4; i >= 0; --i) {
    if (text.find(order[i]) != std::string::npos) return i;
  }
  return -1;
}

TEST_F(CliTest, OnATerminalTheStageAndTheBarNeverStepBack) {
  // The person-mask run and the GVHMR run, in the order ComfyUI runs their
  // nodes; each event comes after a pause so that it is drawn. They went
  // back to "preparing" when the stages followed the node ids.
  auto paced = [](std::vector<Json> events) {
    Json out = Json::array();
    for (auto& e : events) {
      out.push_back({{"$sleep_ms", 150}});
      out.push_back(std::move(e));
    }
    return out;
  };
  Json mask = mask_run();
  mask["events"] = paced({ev("executing", {{"node", "2"}}), ev("executing", {{"node", "1"}}),
                          ev("executing", {{"node", "5"}}), ev("executing", {{"node", "8"}})});
  Json main_run = gvhmr_run("GLB");
  main_run["events"] = paced({ev("executing", {{"node", "2"}}), ev("executing", {{"node", "4"}}),
                              ev("executing", {{"node", "5"}})});
  fakes.script("comfy", {{"run", {{"calls", {mask, main_run}}}}});
  auto [code, out] = run_on_terminal(command({"process", video("walk.mp4").string()}));
  ASSERT_EQ(code, 0) << out;
  // The stages as the window names them, in their order.
  const std::vector<std::string> words = {"Getting the video ready", "Finding the person", "Recovering the motion",
                                          "Building the body", "Saving the result"};
  std::vector<int> shown, stages;
  for (const auto& line : text_lines(out)) {
    if (!starts_with(line, "walk.mp4 ") || line.find(" job_") != std::string::npos) continue;
    size_t pct = line.find("%");
    if (pct == std::string::npos || pct < 3) continue;
    shown.push_back(std::stoi(line.substr(pct - 3, 3)));
    for (size_t i = 0; i < words.size(); ++i) {
      if (line.find(words[i]) != std::string::npos) stages.push_back(static_cast<int>(i));
    }
  }
  ASSERT_GE(shown.size(), 4u) << out;
  for (size_t i = 1; i < shown.size(); ++i) EXPECT_GE(shown[i], shown[i - 1]) << out;
  ASSERT_GE(stages.size(), 4u) << out;
  for (size_t i = 1; i < stages.size(); ++i) EXPECT_GE(stages[i], stages[i - 1]) << out;
}

TEST_F(CliTest, TwoProgramsOnOneDataDirTakeTurnsOnTheRuntime) {
  // The double refuses a run while another is going on.
  Json run = sam3dbody_run("GLB");
  run["delay_ms"] = 1000;
  // This turns an overlap into a failed job, so the "completed" checks below prove that the
  // programs took turns.
  run["exclusive"] = true;
  fakes.script("comfy", {{"run", run}});
  // The error output is discarded, as nothing reads it. Ownership of the child passes to the
  // caller, who must read its output and wait for it.
  auto start = [&](const std::vector<std::string>& videos) {
    std::vector<std::string> args = {"process", "--engine", "sam3dbody", "--json"};
    for (const auto& v : videos) args.push_back(video(v).string());
    auto child = Child::spawn(command(args), Command::Stdio::Null, Command::Stdio::Pipe, Command::Stdio::Null);
    EXPECT_TRUE(child.ok());
    return std::move(child).value();
  };
  // The second program starts once the first one's job is under way, so
  // that their jobs meet on the runtime however slowly either program starts.
  Child first = start({"a.mp4", "b.mp4"});
  LineReader first_lines(first.stdout_fd());
  // One deadline covers the whole of the first program, including the time it spends waiting while
  // the other holds the runtime.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  std::string first_out;
  while (auto line = first_lines.next(deadline)) {
    first_out += *line + "\n";
    if (line->find("\"status\":\"processing\"") != std::string::npos) break;
  }
  Child second = start({"c.mp4", "d.mp4"});
  while (auto line = first_lines.next(deadline)) first_out += *line + "\n";
  std::string second_out = drain(second.stdout_fd());
  EXPECT_EQ(first.wait()->code, 0) << first_out;
  EXPECT_EQ(second.wait()->code, 0) << second_out;

  JsonOutput a = parse_json_output(first_out), b = parse_json_output(second_out);
  std::set<std::string> ids;
  for (const auto* out : {&a, &b}) {
    ASSERT_EQ(out->jobs.size(), 2u);
    for (const auto& job : out->jobs) {
      EXPECT_EQ(job["status"], "completed") << job.dump();
      // Ids from both programs go into one set, so two programs choosing the same id would leave
      // fewer than four.
      ids.insert(job["id"]);
    }
  }
  EXPECT_EQ(ids.size(), 4u) << "each job has an id and a folder of its own";
  // Whoever came second waited for the runtime, and said so.
  bool waited = false;
  for (const auto* out : {&a, &b}) {
    // Either program may have had to wait, depending on how the turns fell, so one such event from
    // any job is enough.
    for (const auto& e : out->events) waited |= e["message"] == "waiting for another Movelta job on this runtime";
  }
  EXPECT_TRUE(waited);
}

TEST_F(CliTest, AJobWaitingForTheRuntimeCanBeCancelled) {
  // Long enough for the second program to start and queue behind it on a
  // loaded machine.
  Json slow = sam3dbody_run("GLB");
  slow["delay_ms"] = 8000;
  fakes.script("comfy", {{"run", slow}});
  auto holder = Child::spawn(command({"process", "--engine", "sam3dbody", "--json", video("a.mp4").string()}),
                             Command::Stdio::Null, Command::Stdio::Pipe, Command::Stdio::Null);
  ASSERT_TRUE(holder.ok());
  LineReader holder_lines(holder->stdout_fd());
  ASSERT_TRUE(holder_lines.next_matching("\"status\":\"processing\"", 30s)) << "the first program's job runs";

  const std::string b = video("b.mp4").string();
  auto waiter = Child::spawn(command({"process", "--engine", "sam3dbody", b}), Command::Stdio::Null,
                             Command::Stdio::Pipe, Command::Stdio::Null);
  ASSERT_TRUE(waiter.ok());
  LineReader waiter_lines(waiter->stdout_fd());
  ASSERT_TRUE(waiter_lines.next_matching("waiting for another Movelta job on this runtime", 30s));
  ::kill(waiter->pid(), SIGINT);
  auto cancelled = waiter_lines.next_matching(" cancelled - 0% cancelled before it started", 30s);
  ASSERT_TRUE(cancelled) << "a job waiting its turn is still queued";
  // "<video> <job id> cancelled - 0% ...", the plain line of a change.
  const std::string id = cancelled->substr(b.size() + 1, cancelled->find(' ', b.size() + 1) - b.size() - 1);
  // The batch's end says where it stopped.
  EXPECT_TRUE(waiter_lines.next_matching(b + " " + id + " cancelled before it started", 30s));
  EXPECT_EQ(waiter->wait()->code, 1);
  EXPECT_FALSE(job_is_live(data.path() / "jobs", id));
  const auto words = comfy_words();
  EXPECT_EQ(std::count(words.begin(), words.end(), "stop"), 0)
      << "the second program stopped the server the first one's job runs on";

  drain(holder->stdout_fd());
  EXPECT_EQ(holder->wait()->code, 0) << "the running job was not disturbed";
}

TEST_F(CliTest, JobsCancelFromAnotherTerminalEndsTheJobsOfABatch) {
  // The first job's run holds until it is interrupted; the second waits.
  Json held = sam3dbody_run("GLB");
  held["delay_ms"] = 120000;  // before its first node: the job stays at its first stage
  fakes.script("comfy", {{"run", held}});
  auto batch = Child::spawn(command({"process", "--engine", "sam3dbody", "--json", video("a.mp4").string(),
                                     video("b.mp4").string(), video("c.mp4").string()}),
                            Command::Stdio::Null, Command::Stdio::Pipe, Command::Stdio::Null);
  ASSERT_TRUE(batch.ok());
  LineReader lines(batch->stdout_fd());
  auto line = lines.next_matching("recovering motion", 60s);
  ASSERT_TRUE(line);
  const std::string running = job_of(*line);
  std::vector<std::string> queued;
  for (const auto& e : fs::directory_iterator(data.path() / "jobs")) {
    const std::string id = e.path().filename().string();
    if (is_job_id(id) && id != running) queued.push_back(id);
  }
  ASSERT_EQ(queued.size(), 2u);
  std::sort(queued.begin(), queued.end());

  // The running job and the first queued one, from a second program; the
  // same id twice is asked once.
  CliRun cancel = run({"jobs", "cancel", running, queued[0], running});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_EQ(cancel.out, running + " cancelled while preparing\n" + queued[0] + " cancelled before it started\n");
  EXPECT_EQ(cancel.err, "");
  for (const auto& id : {running, queued[0]}) EXPECT_EQ(kept(job_dir(id)).first, "cancelled") << id;

  // The third job then runs; held too, it is cancelled in turn, and the batch ends.
  line = lines.next_matching("recovering motion", 60s);
  ASSERT_TRUE(line);
  EXPECT_EQ(job_of(*line), queued[1]);
  cancel = run({"jobs", "cancel", queued[1]});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_EQ(cancel.out, queued[1] + " cancelled while preparing\n");
  std::string rest = drain(batch->stdout_fd());
  EXPECT_EQ(batch->wait()->code, 1) << rest;
  JsonOutput out = parse_json_output(rest);
  ASSERT_EQ(out.jobs.size(), 3u) << rest;
  for (const auto& job : out.jobs) EXPECT_EQ(job["status"], "cancelled") << job.dump();
  const auto words = comfy_words();
  EXPECT_EQ(std::count(words.begin(), words.end(), "stop"), 1) << "the batch stopped its server at its end";

  // What cannot be cancelled says why, with status 1.
  struct Case {
    std::string id, err;
  } cases[] = {
      {running, "movelta-cli: job `" + running + "` has already ended\n"},
      {"job_1", "movelta-cli: job `job_1` not found\n"},
      {"../jobs", "movelta-cli: job `../jobs` not found\n"},
  };
  for (const auto& c : cases) {
    CliRun r = run({"jobs", "cancel", c.id});
    EXPECT_EQ(r.exit_code, 1) << c.id;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, AVideoGivenTwiceRunsOnce) {
  fakes.script("comfy", {{"run", sam3dbody_run("GLB")}});
  const fs::path a = video("a.mp4"), b = video("b.mp4");
  fs::create_symlink(a, videos / "link to a.mp4");
  const std::string dotted = (videos.path() / "." / "b.mp4").string();
  CliRun r = run({"process", "--engine", "sam3dbody", a.string(), b.string(), (videos / "link to a.mp4").string(),
                  dotted, a.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "movelta-cli: `" + a.string() + "` is given 3 times (also as `" + (videos / "link to a.mp4").string() +
                       "`): it runs once\n"
                       "movelta-cli: `" + b.string() + "` is given twice (also as `" + dotted + "`): it runs once\n");
  EXPECT_EQ(fakes.prompts().size(), 2u);
  std::set<std::string> summaries;
  for (const auto& line : lines_of(r.out)) {
    // The summary's "a.mp4 job_… completed (90 frames in 1 s)", once a video.
    if (line.find(" completed (") != std::string::npos) EXPECT_TRUE(summaries.insert(line.substr(0, line.find(" job_"))).second) << line;
  }
  EXPECT_EQ(summaries, (std::set<std::string>{a.string(), b.string()})) << r.out;
}

TEST_F(CliTest, JsonLinesStayJsonWhateverBytesAPathHolds) {
  // A data folder whose name is not UTF-8 ends up in a failure's message.
  const fs::path odd = data.path() / "caf\xe9";
  fs::create_directories(odd);
  fakes.script("comfy", {{"run", Json::object()}});  // no output folder: the job fails naming it
  Command cmd = command({"process", "--json", "--engine", "sam3dbody", video("a.mp4").string()}, false);
  // The option is put in by hand behind "process", as command() would have named the usual data
  // folder.
  cmd.args.insert(cmd.args.begin() + 1, {"--data-dir", odd.string()});
  CliRun r = run(cmd);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The parsing helper rejects any line that is not JSON, so the raw byte may not appear in the
  // output at all.
  JsonOutput out = parse_json_output(r.out);
  ASSERT_EQ(out.jobs.size(), 1u) << r.out;
  EXPECT_EQ(out.jobs[0]["status"], "failed");
  // The byte \xe9 has become U+FFFD, the replacement character, and the letters before it are
  // kept.
  EXPECT_NE(out.jobs[0]["message"].get<std::string>().find("caf\xef\xbf\xbd"), std::string::npos)
      << out.jobs[0]["message"];
}

// Usage errors (status 2), then what the batch checks before it queues
// anything (status 1): each refusal leaves no job and runs no tool.
TEST_F(CliTest, UsageErrorsStartNothing) {
  const fs::path good = video("good.mp4");
  const fs::path missing = videos.path() / "typo.mp4";
  // Files that are no video Movelta takes, whatever their names say.
  const fs::path notes = videos.path() / "notes.mp4", tiny = videos.path() / "tiny.mov",
                 audio = videos.path() / "song.m4v", avi = videos.path() / "clip.avi";
  write_file(notes, "a shopping list, not a video\n");
  write_file(tiny, std::string("\0\0\0\x0c" "ftypisom", 12));  // 12 bytes: where an MP4 begins
  ASSERT_TRUE(run_capture(Command("ffmpeg", {"-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=0.2",
                                             "-f", "mp4", audio.string()}))
                  ->status.success());
  ASSERT_TRUE(testing::make_clip(avi, "30", 6));
  const std::string nobody = "http://127.0.0.1:" + std::to_string(testing::free_port());
  const std::string nobody_else = "http://127.0.0.1:" + std::to_string(testing::free_port());
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole of stderr; empty: only the exit status counts
    int code = 2;
  };
  // A data folder named where a file is.
  const fs::path file = videos.path() / "data.txt";
  write_file(file, "not a folder");
  const std::string not_a_folder = "movelta-cli: --data-dir `" + file.string() + "`: not a folder\n";
  const std::string engines = ": the engines are gvhmr and sam3dbody\n";
  const std::vector<Case> cases = {
      {{"process", "--engine", "gvhmr2", good.string()}, "movelta-cli: unknown engine `gvhmr2`" + engines},
      {{"process", "--engine", "gvhmr ", good.string()}, "movelta-cli: unknown engine `gvhmr `" + engines},
      {{"process", good.string(), missing.string()}, "movelta-cli: video not found: " + missing.string() + "\n"},
      {{"process", videos.path().string()}, "movelta-cli: video not found: " + videos.path().string() + "\n"},
      {{"process"}, "movelta-cli: VIDEO is required (see `movelta-cli process --help`)\n"},
      {{"process", "--engine"}, ""},
      {{"process", "--frames", good.string()}, ""},
      {{"frobnicate"}, ""},
      {{"runtime"}, "movelta-cli: `runtime` needs a command: status, install, stop or add-body-model "
                    "(see `movelta-cli runtime --help`)\n"},
      {{"process", "--server", "https://gpu-box:8188", good.string()},
       "movelta-cli: --server: " + parse_comfy_server_url("https://gpu-box:8188").error().to_string() + "\n"},
      {{"process", "--server", "gpu-box:8188", good.string()},
       "movelta-cli: --server: `gpu-box:8188` is no ComfyUI server URL: expected http://HOST:PORT, such as "
       "http://127.0.0.1:9188\n"},
      {{"process", "--server", "http://127.0.0.1:9188", "--server", "http://127.0.0.1:9188/", good.string()},
       "movelta-cli: --server: http://127.0.0.1:9188 is given twice\n"},
      // Each --server takes one URL: what follows it is a video.
      {{"process", "--server", "http://127.0.0.1:9188", "http://127.0.0.1:9189", good.string()},
       "movelta-cli: video not found: http://127.0.0.1:9189\n"},
      {{"--data-dir", file.string(), "process", "--engine", "sam3dbody", good.string()}, not_a_folder},
      {{"runtime", "status", "--data-dir", file.string()}, not_a_folder},
      {{"jobs", "list", "--data-dir", file.string()}, not_a_folder},
      {{"completions", "tcsh"}, "movelta-cli: no completions for the shell `tcsh`: the shells are bash, zsh and fish\n"},
      // GVHMR's files cannot be fetched from a server elsewhere.
      {{"process", "--server", nobody, good.string()}, "movelta-cli: " + std::string(kGvhmrNotRemote) + "\n"},
      {{"process", "--engine", "gvhmr", "--server", nobody, "--server", nobody_else, good.string()},
       "movelta-cli: " + std::string(kGvhmrNotRemote) + "\n"},
      // Every video that cannot be read is named, then the batch is refused.
      {{"process", "--engine", "sam3dbody", notes.string(), good.string(), tiny.string(), audio.string(), avi.string()},
       "movelta-cli: `" + notes.string() + "`: not a video Movelta can read (Invalid data found when processing input)\n"
       "movelta-cli: `" + tiny.string() + "`: not a video Movelta can read (Invalid data found when processing input)\n"
       "movelta-cli: `" + audio.string() + "`: not a video Movelta can read (it holds no video stream)\n"
       "movelta-cli: `" + avi.string() + "`: not a video Movelta can read (it is AVI (Audio Video Interleaved), not MP4, MOV or M4V)\n",
       1},
      // A server that does not answer takes no batch.
      {{"process", "--engine", "sam3dbody", "--server", nobody, good.string()}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CliRun r = run(c.args, false);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.out, "");
  }
  // The refusal of a silent server names it and why.
  CliRun silent = run({"process", "--engine", "sam3dbody", "--server", nobody, good.string()});
  EXPECT_TRUE(starts_with(silent.err, "movelta-cli: the ComfyUI server does not answer, so nothing was queued:\n  " + nobody +
                                          ": cannot reach " + nobody + "/system_stats: "))
      << silent.err;
  // A server URL from the environment is checked as the option is.
  Command from_env = command({"process", "--engine", "sam3dbody", good.string()}, false);
  from_env.set_env("MOVELTA_COMFY_URL", "https://gpu-box:8188");
  CliRun refused = run(from_env);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "movelta-cli: MOVELTA_COMFY_URL: " + parse_comfy_server_url("https://gpu-box:8188").error().to_string() + "\n");
  EXPECT_TRUE(fakes.calls("comfy").empty());
  EXPECT_FALSE(fs::exists(home / "xdg" / "Movelta"));
  EXPECT_EQ(read_file(file), "not a folder");
}

// Engines are named in any case.
TEST_F(CliTest, AnEngineNamedInCapitalsIsThatEngine) {
  fakes.script("comfy", {{"run", sam3dbody_run("GLB")}});
  CliRun r = run({"process", "--engine", "SAM3DBody", "--json", video("a.mp4").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  JsonOutput output = parse_json_output(r.out);
  ASSERT_EQ(output.jobs.size(), 1u) << r.out;
  EXPECT_EQ(output.jobs[0]["engine"], "sam3dbody");
}

// A slip of the fingers in a command word names the command meant; a word
// far from every command lists them.
TEST_F(CliTest, AnUnknownCommandSaysTheNearestOne) {
  const std::string commands = "process, export, runtime, jobs, help and completions";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"proces", "x.mp4"}, "unknown command `proces`: did you mean `process`?"},
      {{"--data-dir", "/elsewhere", "exprot", "a.glb"}, "unknown command `exprot`: did you mean `export`?"},
      {{"runtime", "statsu"}, "unknown command `runtime statsu`: did you mean `runtime status`?"},
      {{"runtime", "--data-dir", "/elsewhere", "instal"}, "unknown command `runtime instal`: did you mean `runtime install`?"},
      {{"jobs", "lst"}, "unknown command `jobs lst`: did you mean `jobs list`?"},
      {{"help", "jbos"}, "unknown command `jbos`: did you mean `jobs`?"},
      {{"help", "jobs", "sho"}, "unknown command `jobs sho`: did you mean `jobs show`?"},
      {{"frobnicate"}, "unknown command `frobnicate`: the commands are " + commands},
      {{"x"}, "unknown command `x`: the commands are " + commands},
      {{}, "a command is required: process, export, runtime, jobs, help or completions (see `movelta-cli --help`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CliRun r = run(c.args, false);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "movelta-cli: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// bash's completion, as the program writes it, offers what each place of a
// command line takes: the commands, an option's values, files.
TEST_F(CliTest, BashCompletionFollowsTheCommandTree) {
  CliRun script = run({"completions", "bash"}, false);
  ASSERT_EQ(script.exit_code, 0) << script.err;
  const fs::path file = home.path() / "movelta-cli.bash";
  write_file(file, script.out);
  const fs::path walk = video("walk.mp4");
  const std::string commands = "process export runtime jobs help completions";
  struct Case {
    std::vector<std::string> words;  // the last is the word being completed
    std::string offered;
  } cases[] = {
      {{""}, commands},
      {{"j"}, "jobs"},
      {{"--data-dir", "/x", "jobs", ""}, "list show rm cancel"},
      {{"runtime", "--data-dir", "/x", ""}, "status install stop add-body-model"},
      {{"runtime", "add-body-model", "--"}, "--help --data-dir --json"},
      {{"process", "--engine", ""}, "gvhmr sam3dbody"},
      {{"process", "--engine", "sam3dbody", "--"}, "--help --data-dir --json --quiet --verbose --engine --keep-server --export --server"},
      {{"process", (videos.path() / "wa").string()}, walk.string()},
      {{"export", "a.glb", "--format", ""}, "glb fbx bvh"},
      {{"completions", ""}, "bash zsh fish"},
      {{"help", ""}, commands},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::string words = "movelta-cli";
    for (const auto& w : c.words) words += " '" + w + "'";
    Command bash("bash", {"--norc", "-c",
                          ". \"$1\"; COMP_WORDS=(" + words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _movelta_cli; "
                          "echo \"${COMPREPLY[*]}\"",
                          "bash", file.string()});
    auto out = run_capture(bash);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out->status.code, 0) << out->err;
    EXPECT_EQ(out->out, c.offered + "\n") << out->err;
  }
}

TEST_F(CliTest, TheVersionNamesTheProgramAndThePinnedVersions) {
  const std::string pinned = std::string(" (comfy-cli ") + COMFY_CLI_VERSION + ", ComfyUI " + COMFY_CORE_VERSION + ")\n";
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    CliRun r = run({flag}, false);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_TRUE(starts_with(r.out, "movelta-cli ")) << r.out;
    ASSERT_TRUE(r.out.ends_with(pinned)) << r.out;
    const std::string version = r.out.substr(12, r.out.size() - 12 - pinned.size());
    EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << version;
    EXPECT_EQ(r.err, "");
  }
}

// A server double elsewhere on a port of its own, with its folders under `base`.
std::unique_ptr<testing::ServerProcess> server_elsewhere(const fs::path& base) {
  // The output folder exists before the server starts, since the scripted runs write their meshes
  // there.
  fs::create_directories(base / "output");
  auto server = std::make_unique<testing::ServerProcess>();
  const std::uint16_t port = testing::free_port();
  Command cmd(FakeTools::tool("comfyui_server").string(),
              {"--port", std::to_string(port), "--", "--base-directory", base.string()});
  // start() returns the reason of a failure, so an empty string means the server is up. The log
  // lies beside the folder, not in it.
  EXPECT_EQ(server->start(cmd, base.string() + ".log", port, "/system_stats"), "");
  return server;
}

std::string port_of(const std::string& url) { return url.substr(url.rfind(':') + 1); }

TEST_F(CliTest, ABatchOverTwoServersRunsOnBothAndEachJobSaysWhere) {
  TempDir elsewhere;
  auto a = server_elsewhere(elsewhere / "a"), b = server_elsewhere(elsewhere / "b");
  // Each server's first run waits for the other's: the batch ends only when
  // the two run at once.
  auto on = [&](const char* name, const char* other) {
    Json run = sam3dbody_run(std::string("GLB from ") + name);
    run.update({{"touch", (elsewhere / (std::string(name) + ".running")).string()},
                {"wait_for", (elsewhere / (std::string(other) + ".running")).string()}});
    return run;
  };
  fakes.script("comfy", {{"run", {{"exclusive", true}, {"ports", {{port_of(a->url), on("a", "b")},
                                                                  {port_of(b->url), on("b", "a")}}}}}});
  const fs::path one = video("one.mp4"), two = video("two.mp4"), three = video("three.mp4");

  CliRun r = run({"process", "--engine", "sam3dbody", "--json", "--server", a->url, "--server", b->url, one.string(),
                  two.string(), three.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The same lines as with one server: events, then the final jobs.
  JsonOutput output = parse_json_output(r.out);
  ASSERT_EQ(output.jobs.size(), 3u) << r.out;
  std::set<std::string> used;
  for (const auto& job : output.jobs) {
    SCOPED_TRACE(job.dump());
    EXPECT_EQ(job["status"], "completed");
    const std::string id = job["id"];
    const std::vector<Ordered> events = events_of(output, id);
    ASSERT_FALSE(events.empty());
    const std::string first = events.front()["message"];
    ASSERT_TRUE(first == "connecting to the ComfyUI server at " + a->url ||
                first == "connecting to the ComfyUI server at " + b->url)
        << first;
    const std::string server = first.substr(first.rfind(' ') + 1);
    used.insert(server);
    EXPECT_EQ(read_file(job_dir(id) / "mesh.glb"), glb(std::string("GLB from ") + (server == a->url ? "a" : "b")));
    // `jobs show` names the server that ran it.
    CliRun show = run({"jobs", "show", id});
    EXPECT_NE(show.out.find("\n  server    " + server + "\n"), std::string::npos) << show.out;
  }
  EXPECT_EQ(used.size(), 2u);
}

// The window's settings panel writes settings.json in the data folder; the
// command line reads the server and the Blender program from it too, and
// MOVELTA_COMFY_URL (like --server) wins over it.
TEST_F(CliTest, TheServerOfTheSettingsFileRunsTheJobUnlessTheEnvironmentNamesOne) {
  TempDir elsewhere;
  auto a = server_elsewhere(elsewhere / "a"), b = server_elsewhere(elsewhere / "b");
  Json run_a = sam3dbody_run("GLB from a"), run_b = sam3dbody_run("GLB from b");
  run_a["server_base"] = (elsewhere / "a").string();
  run_b["server_base"] = (elsewhere / "b").string();
  fakes.script("comfy", {{"run", {{"ports", {{port_of(a->url), run_a}, {port_of(b->url), run_b}}}}}});
  write_file(data.path() / "settings.json", Json{{"comfy_url", a->url}, {"default_engine", "sam3dbody"}}.dump());
  struct Case {
    std::optional<std::string> variable;
    std::string server;
  } cases[] = {{std::nullopt, a->url}, {b->url, b->url}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    // The engine stays GVHMR unless the command names another: the window's
    // last choice is the window's.
    Command cmd = command({"process", "--json", video("one.mp4").string()});
    if (c.variable) cmd.set_env("MOVELTA_COMFY_URL", *c.variable);
    // Refused before anything is queued, as with --server.
    CliRun gvhmr = run(cmd);
    EXPECT_EQ(gvhmr.exit_code, 2);
    EXPECT_EQ(gvhmr.err, "movelta-cli: " + std::string(kGvhmrNotRemote) + "\n");
    EXPECT_EQ(gvhmr.out, "");

    cmd = command({"process", "--engine", "sam3dbody", "--json", video("one.mp4").string()});
    if (c.variable) cmd.set_env("MOVELTA_COMFY_URL", *c.variable);
    CliRun r = run(cmd);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    JsonOutput output = parse_json_output(r.out);
    ASSERT_EQ(output.jobs.size(), 1u) << r.out;
    const std::string id = output.jobs[0]["id"];
    EXPECT_EQ(events_of(output, id).front()["message"], "connecting to the ComfyUI server at " + c.server);
  }
}

TEST_F(CliTest, ABrokenSettingsFileStopsTheCommandAndSaysWhy) {
  const fs::path settings = data.path() / "settings.json";
  const std::string broken = R"({"comfy_url": "http://127.0.0.1:9188",)";
  write_file(settings, broken);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"process", "--engine", "sam3dbody", video("one.mp4").string()},
        std::vector<std::string>{"runtime", "status"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    CliRun r = run(args);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_TRUE(starts_with(r.err, "movelta-cli: the settings file " + settings.string() + " cannot be read: it is no JSON")) << r.err;
  }
  EXPECT_TRUE(fakes.calls("comfy").empty());
  EXPECT_EQ(read_file(settings), broken);
}

// Servers that are down at the start take no batch: it is refused before
// anything is queued, naming each; while one answers, the batch runs there.
// (A server that fails during the batch leaves its rotation: see
// server_rotation_test.)
TEST_F(CliTest, ABatchWhoseServersDoNotAnswerIsRefusedNamingEach) {
  const std::string first = "http://127.0.0.1:" + std::to_string(testing::free_port());
  const std::string second = "http://127.0.0.1:" + std::to_string(testing::free_port());
  const fs::path one = video("one.mp4"), two = video("two.mp4");

  CliRun r = run({"process", "--engine", "sam3dbody", "--server", first, "--server", second, one.string(),
                  two.string()});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0], "movelta-cli: no ComfyUI server of the batch answers, so nothing was queued:");
  EXPECT_TRUE(starts_with(lines[1], "  " + first + ": cannot reach " + first + "/system_stats: ")) << lines[1];
  EXPECT_TRUE(starts_with(lines[2], "  " + second + ": cannot reach " + second + "/system_stats: ")) << lines[2];
  EXPECT_FALSE(fs::exists(data.path() / "jobs"));
  EXPECT_TRUE(fakes.calls("comfy").empty()) << "nothing was uploaded, and no server of the user's was stopped";

  TempDir elsewhere;
  auto up = server_elsewhere(elsewhere / "up");
  Json on_up = sam3dbody_run("GLB from up");
  on_up["server_base"] = (elsewhere / "up").string();
  fakes.script("comfy", {{"run", on_up}});
  r = run({"process", "--engine", "sam3dbody", "--json", "--server", first, "--server", up->url, one.string(),
           two.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(starts_with(r.err, "movelta-cli: the ComfyUI server at " + first + " does not answer (cannot reach " + first +
                                     "/system_stats: "))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("): the batch runs on the others\n")) << r.err;
  JsonOutput output = parse_json_output(r.out);
  ASSERT_EQ(output.jobs.size(), 2u) << r.out;
  for (const auto& job : output.jobs) EXPECT_EQ(job["status"], "completed") << job.dump();
}

// A batch cut short while its job runs on a server elsewhere takes the
// job's prompt off that server: nobody would collect what it makes, and it
// would hold the server's GPU meanwhile.
TEST_F(CliTest, AQuitTakesTheRunningPromptOffTheServerElsewhere) {
  TempDir elsewhere;
  auto server = server_elsewhere(elsewhere / "gpu");
  Json held = sam3dbody_run("GLB");
  held["server_base"] = (elsewhere / "gpu").string();
  held["delay_ms"] = 120000;  // before its first node, until it is interrupted
  fakes.script("comfy", {{"run", held}});
  auto child = Child::spawn(command({"process", "--json", "--engine", "sam3dbody", "--server", server->url,
                                     video("a.mp4").string()}),
                            Command::Stdio::Null, Command::Stdio::Pipe, Command::Stdio::Pipe);
  ASSERT_TRUE(child.ok());
  LineReader reader(child->stdout_fd());
  ASSERT_TRUE(reader.next_matching("job_id", 60s)) << drain(child->stderr_fd());
  auto running = [&] {
    auto answer = http_get(server->url + "/queue", 5s);
    return answer.ok() && !Json::parse(answer->body)["queue_running"].empty();
  };
  for (int i = 0; i < 600 && !running(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(running()) << "the prompt runs on the server";
  child->close_stdout();  // as `| head -1` does
  std::string err = drain(child->stderr_fd());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 141) << err;
  // Taken off before the program ended: nothing runs there any more.
  EXPECT_FALSE(running());
}

const std::vector<std::vector<std::string>> kCommands = {
    {},        {"process"}, {"runtime"},        {"runtime", "status"}, {"runtime", "install"}, {"runtime", "add-body-model"},
    {"jobs"},  {"jobs", "list"}, {"jobs", "show"}, {"jobs", "rm"},  {"export"}, {"help"}, {"completions"}};

// The usage line comes first, so that it is there whatever the width.
TEST_F(CliTest, EveryCommandHasHelp) {
  for (const auto& words : kCommands) {
    std::string usage = "Usage: movelta-cli";
    for (const auto& w : words) usage += " " + w;
    SCOPED_TRACE(usage);
    std::vector<std::string> args = words;
    args.push_back("--help");
    CliRun r = run(args, false);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(starts_with(r.out, usage + " ")) << r.out;
    // `help WORDS` says the same.
    std::vector<std::string> asked = {"help"};
    asked.insert(asked.end(), words.begin(), words.end());
    EXPECT_EQ(run(asked, false).out, r.out);
    if (!words.empty()) {
      args.back() = "-h";
      EXPECT_EQ(run(args, false).out, r.out);
    }
  }
  const std::string top = run({"--help"}, false).out;
  for (const char* part : {"\nExamples:\n  movelta-cli ", "\nExit status:\n  0 ", "\n  2    a usage error",
                           "\nData folder:\n  $XDG_CONFIG_HOME/Movelta when XDG_CONFIG_HOME is set, else ~/.config/Movelta",
                           "\n  MOVELTA_BLENDER "}) {
    EXPECT_NE(top.find(part), std::string::npos) << part << "\n" << top;
  }
  const std::string process = run({"help", "process"}, false).out;
  EXPECT_NE(process.find("\n  --engine gvhmr|sam3dbody  engine to run (default: gvhmr)\n"), std::string::npos) << process;
  EXPECT_NE(process.find("\nExamples:\n  movelta-cli process "), std::string::npos) << process;
}

// The words of a help, in order, whatever the lines they are on.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

size_t columns_of(const std::string& line) {
  size_t chars = 0;
  for (unsigned char c : line) chars += (c & 0xC0) != 0x80;
  return chars;
}

// At any width help is the same words, in lines that fit: a word is never
// broken, nor pushed past the edge. The width is the terminal's, else
// COLUMNS', else 80.
TEST_F(CliTest, HelpIsWrappedToTheWidthAndNeverBreaksAWord) {
  auto help = [&](const std::vector<std::string>& words, std::optional<std::string> columns) {
    std::vector<std::string> args = {"help"};
    args.insert(args.end(), words.begin(), words.end());
    Command cmd = command(args, false);
    if (columns) {
      cmd.set_env("COLUMNS", *columns);
    } else {
      cmd.remove_env("COLUMNS");
    }
    CliRun r = run(cmd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  struct Case {
    std::optional<std::string> columns;
    size_t width;
  } cases[] = {{std::nullopt, 80}, {"80", 80}, {"120", 120}, {"50", 50}, {"not a number", 80}};
  for (const auto& words : kCommands) {
    const std::vector<std::string> unwrapped = words_of(help(words, "100000"));
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(words) + " COLUMNS=" + c.columns.value_or("(unset)"));
      const std::string out = help(words, c.columns);
      for (const auto& line : lines_of(out)) EXPECT_LE(columns_of(line), c.width) << line;
      EXPECT_EQ(words_of(out), unwrapped);
    }
  }
  // At 120 columns the option texts sit beside their names and the lines
  // use the width; at 80 more of them go on.
  EXPECT_LT(lines_of(help({"process"}, "120")).size(), lines_of(help({"process"}, "80")).size());

  // On a terminal, its width wins over COLUMNS.
  Command on_terminal = command({"help", "process"}, false);
  on_terminal.set_env("COLUMNS", "200");
  auto [code, out] = run_on_terminal(on_terminal);
  EXPECT_EQ(code, 0) << out;
  std::erase(out, '\r');
  for (const auto& line : lines_of(out)) EXPECT_LE(columns_of(line), 72u) << line;
  EXPECT_EQ(words_of(out), words_of(help({"process"}, "100000")));
}

TEST_F(CliTest, DataDirectoryComesFromTheUserFoldersWithoutTheOption) {
  fakes.script("comfy", {{"run", sam3dbody_run("GLB")}});
  Command cmd = command({"process", "--engine", "sam3dbody", "--json", video("a.mp4").string()}, false);
  CliRun r = run(cmd);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  JsonOutput output = parse_json_output(r.out);
  ASSERT_EQ(output.jobs.size(), 1u);
  EXPECT_TRUE(fs::exists(home / "xdg" / "Movelta" / "jobs" / output.jobs[0]["id"] / "mesh.glb"));

  // No per-user folder at all: the program stops before doing anything.
  cmd = command({"runtime", "status"}, false);
  cmd.remove_env("HOME");
  cmd.remove_env("XDG_CONFIG_HOME");
  cmd.env_set.erase("HOME");
  cmd.env_set.erase("XDG_CONFIG_HOME");
  r = run(cmd);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "movelta-cli: no app data dir on this OS\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, PlainLinesNeverStepBack) {
  // Both runs of a GVHMR job with the double's own events: every node, in
  // the order ComfyUI runs them. The person-mask run started over at
  // "preparing" when the stages followed the node ids.
  Json mask = mask_run(), main_run = gvhmr_run("GLB");
  mask.erase("events");
  main_run.erase("events");
  fakes.script("comfy", {{"run", {{"calls", {mask, main_run}}}}});
  const fs::path a = video("a.mp4");
  CliRun r = run({"process", a.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<int> stages;
  std::vector<int> percents;
  for (const auto& line : lines_of(r.out)) {
    std::istringstream in(line);
    std::string video, id, status, stage, pct;
    if (!(in >> video >> id >> status >> stage >> pct) || pct.back() != '%') continue;
    if (status != "queued") stages.push_back(stage_rank(stage));
    percents.push_back(std::stoi(pct));
  }
  ASSERT_GE(percents.size(), 4u) << r.out;
  // Nor is any line said twice, next to each other or not.
  const std::vector<std::string> lines = lines_of(r.out);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size()) << r.out;
  for (size_t i = 1; i < stages.size(); ++i) EXPECT_GE(stages[i], stages[i - 1]) << r.out;
  EXPECT_EQ(std::set<int>(stages.begin(), stages.end()), (std::set<int>{0, 1, 2, 3, 4})) << r.out;
  for (size_t i = 1; i < percents.size(); ++i) EXPECT_GE(percents[i], percents[i - 1]) << r.out;
}

TEST_F(CliTest, PlainLinesSayEachChangeOnce) {
  // SAM 3D Body's prediction moves the bar by less than a whole percent at
  // each of its first reports: the line stays as it was, and is not said again.
  Json prediction = sam3dbody_run("GLB");
  prediction["events"] = {ev("executing", {{"node", "7"}}), ev("progress", {{"node", "7"}, {"completed", 1}, {"total", 1000}}),
                   ev("progress", {{"node", "7"}, {"completed", 2}, {"total", 1000}}),
                   ev("progress", {{"node", "7"}, {"completed", 3}, {"total", 1000}}),
                   ev("progress", {{"node", "7"}, {"completed", 500}, {"total", 1000}})};
  fakes.script("comfy", {{"run", prediction}});
  CliRun r = run({"process", "--engine", "sam3dbody", video("a.mp4").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  std::vector<std::string> motion;
  for (const auto& line : lines) {
    if (line.find(" estimating_motion ") != std::string::npos) motion.push_back(line);
  }
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i], lines[i - 1]) << r.out;
  // Entering the stage, then half of the prediction's share.
  ASSERT_EQ(motion.size(), 2u) << r.out;
  EXPECT_NE(motion[0].find(" 60% estimating motion"), std::string::npos) << motion[0];
  EXPECT_NE(motion[1].find(" 71% estimating motion"), std::string::npos) << motion[1];
}

TEST_F(CliTest, QuietSaysOnlyTheOutcomesAndVerboseAlsoTheServersLines) {
  Json logged = sam3dbody_run("GLB");
  logged["events"].push_back({{"$server_log", "Prompt executed in 0.12 seconds"}});
  fakes.script("comfy", {{"run", logged}});
  const fs::path a = video("a.mp4"), b = video("b.mp4");

  CliRun quiet = run({"process", "-q", "--engine", "sam3dbody", a.string(), b.string()});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  const std::vector<std::string> outcomes = lines_of(quiet.out);
  ASSERT_EQ(outcomes.size(), 2u) << quiet.out;
  EXPECT_TRUE(starts_with(outcomes[0], a.string() + " job_")) << outcomes[0];
  EXPECT_TRUE(starts_with(outcomes[1], b.string() + " job_")) << outcomes[1];
  for (const auto& line : outcomes) EXPECT_NE(line.find(" completed"), std::string::npos) << line;
  EXPECT_EQ(quiet.err.find("Prompt executed"), std::string::npos) << quiet.err;

  CliRun normal = run({"process", "--engine", "sam3dbody", a.string()});
  ASSERT_EQ(normal.exit_code, 0) << normal.err;
  EXPECT_EQ(normal.err.find("Prompt executed"), std::string::npos) << normal.err;
  CliRun verbose = run({"process", "-v", "--engine", "sam3dbody", a.string()});
  ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
  EXPECT_NE(verbose.err.find("Prompt executed in 0.12 seconds\n"), std::string::npos) << verbose.err;
  // Every new message has its line, even where the percentage stays.
  EXPECT_GT(lines_of(verbose.out).size(), lines_of(normal.out).size()) << verbose.out << "\n---\n" << normal.out;
  EXPECT_EQ(run({"process", "-q", "-v", a.string()}).exit_code, 2) << "one or the other";
}

TEST_F(CliTest, GvhmrWithoutItsBodyModelStartsNothing) {
  fs::remove_all(body_models_dir(data.path() / "comfy"));
  CliRun r = run({"process", "--engine", "gvhmr", video("a.mp4").string()});
  EXPECT_EQ(r.exit_code, 1);
  // The way this program adds it, not the window's button.
  const std::string why = body_models_needed_message({"SMPLX_FEMALE.npz", "SMPLX_MALE.npz", "SMPLX_NEUTRAL.npz"}, "");
  EXPECT_EQ(r.err, "movelta-cli: " + why.substr(0, why.size() - 1) +
                       "add the downloaded archive with: movelta-cli runtime add-body-model FILE\u2026.\n");
  EXPECT_EQ(r.err.find("Add body models"), std::string::npos);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fakes.calls("comfy").empty());
  EXPECT_FALSE(fs::exists(data.path() / "jobs"));
}

TEST_F(CliTest, AddBodyModelTakesTheArchiveAndSaysWhatIsLeft) {
  fs::remove_all(body_models_dir(data.path() / "comfy"));
  std::vector<std::pair<std::string, std::string>> entries;
  for (const char* name : {"SMPLX_FEMALE.npz", "SMPLX_MALE.npz"}) {
    testing::write_body_model(videos / "src" / name, 10475);
    entries.emplace_back(std::string("models/smplx/") + name, read_file(videos / "src" / name));
  }
  const fs::path archive = videos / "models_smplx_v1_1.zip";
  testing::write_zip(archive, entries);

  CliRun r = run({"runtime", "add-body-model", archive.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "added SMPLX_FEMALE.npz\nadded SMPLX_MALE.npz\nstill missing: SMPLX_NEUTRAL.npz\n");

  testing::write_body_model(videos / "smplx_neutral.npz", 10475);
  r = run({"runtime", "add-body-model", "--json", (videos / "smplx_neutral.npz").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"added\":[\"SMPLX_NEUTRAL.npz\"],\"missing\":[]}\n");
  EXPECT_TRUE(missing_body_models(data.path() / "comfy").empty());

  write_file(videos / "notes.txt", "not a model");
  r = run({"runtime", "add-body-model", (videos / "notes.txt").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "movelta-cli: " + (videos / "notes.txt").string() +
                       ": not a body model file (.npz) or an archive (.zip) holding one\n");
  r = run({"runtime", "add-body-model", (videos / "typo.zip").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "movelta-cli: " + (videos / "typo.zip").string() + ": does not exist\n");
  r = run({"runtime", "add-body-model"});
  EXPECT_EQ(r.exit_code, 2) << "a file is required";
}

TEST_F(CliTest, TheDataDirCanComeBeforeTheCommandWord) {
  const std::string want = R"({"comfy_cli_installed":true,"workspace_provisioned":false,"server_running":false,)"
                           R"("server_url":null,"comfy_cli_version":"1.19.0","device":"cuda","remote":null})"
                           "\n";
  ASSERT_TRUE(write_runtime_device(data.path(), Device::Cuda));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--data-dir", data.path().string(), "runtime", "status", "--json"},
           {"runtime", "--data-dir", data.path().string(), "status", "--json"},
           {"runtime", "status", "--json", "--data-dir", data.path().string()},
           {"--data-dir", "/elsewhere", "runtime", "status", "--json", "--data-dir", data.path().string()}}) {
    CliRun r = run(args, false);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, want) << ::testing::PrintToString(args);
  }
  CliRun processed = run({"--data-dir", data.path().string(), "process", "--engine", "sam3dbody",
                          video("a.mp4").string()},
                         false);
  EXPECT_TRUE(fs::is_directory(data.path() / "jobs")) << processed.err;
}

// In words for a person, the record with --json for scripts.
TEST_F(CliTest, RuntimeStatusPrintsTheStatusRecord) {
  CliRun r = run({"runtime", "status", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"comfy_cli_installed":true,"workspace_provisioned":false,"server_running":false,)"
            R"("server_url":null,"comfy_cli_version":"1.19.0","device":null,"remote":null})"
            "\n");

  r = run({"runtime", "status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "comfy-cli   installed (1.19.0)\n"
                   "ComfyUI     not installed: movelta-cli runtime install sets it up\n"
                   "device      not known before an install\n"
                   "server      not running\n"
                   "body model  complete\n");
  // The parts that change as the runtime is installed.
  fs::remove_all(body_models_dir(data.path() / "comfy"));
  write_file(data.path() / "comfy" / "ComfyUI" / "main.py", "");
  write_file(data.path() / "comfy" / "ComfyUI" / ".venv" / "bin" / "python", "");
  ASSERT_TRUE(write_runtime_device(data.path(), Device::Cpu));
  r = run({"runtime", "status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[1], "ComfyUI     installed in " + (data.path() / "comfy").string());
  EXPECT_EQ(lines[2], "device      cpu");
  EXPECT_EQ(lines[4], "body model  missing SMPLX_FEMALE.npz, SMPLX_MALE.npz, SMPLX_NEUTRAL.npz");
  EXPECT_EQ(lines[5], "            GVHMR needs it: movelta-cli runtime add-body-model FILE\u2026");
  // A data folder given the way a shell user types it is said as its plain path.
  Command roundabout = command({"runtime", "status"}, false);
  roundabout.args.insert(roundabout.args.begin() + 2, {"--data-dir", (data.path() / "comfy" / ".." / ".").string()});
  r = run(roundabout);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).at(1), "ComfyUI     installed in " + (data.path() / "comfy").string());
}

// The files `jobs show` lists under "files": name and size text, by name.
std::map<std::string, std::string> listed_files(const std::string& show) {
  std::map<std::string, std::string> files;
  bool in_files = false;
  for (const auto& line : lines_of(show)) {
    if (starts_with(line, "  files     ")) in_files = true;
    else if (!starts_with(line, std::string(12, ' '))) in_files = false;
    if (!in_files) continue;
    std::istringstream row(line.substr(12));
    std::string name, size;
    row >> name;
    std::getline(row, size);
    files[name] = size.substr(size.find_first_not_of(' '));
  }
  return files;
}

// What is in a job's folder, as `jobs show` lists it.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.is_regular_file()) files[e.path().filename().string()] = byte_size_text(e.file_size());
  }
  return files;
}

TEST_F(CliTest, JobsAreListedShownAndDeletedAfterTheRun) {
  fakes.script("comfy", {{"run", {{"calls", {sam3dbody_run("GLB 1"), failed_run("7", "out of memory")}}}}});
  const fs::path a = video("a walk.mp4"), b = video("b.mov");
  CliRun batch = run({"process", "--engine", "sam3dbody", "--json", a.string(), b.string()});
  ASSERT_EQ(batch.exit_code, 1) << batch.err;
  const JsonOutput output = parse_json_output(batch.out);
  ASSERT_EQ(output.jobs.size(), 2u);
  const std::string done = output.jobs[0]["id"], failed = output.jobs[1]["id"];

  // Newest first, one line each, under a header.
  CliRun list = run({"jobs", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  const std::vector<std::string> rows = lines_of(list.out);
  ASSERT_EQ(rows.size(), 3u) << list.out;
  EXPECT_TRUE(starts_with(rows[0], "ID ")) << rows[0];
  EXPECT_TRUE(starts_with(rows[1], failed + "  sam3dbody  failed      ")) << rows[1];
  EXPECT_TRUE(starts_with(rows[2], done + "  sam3dbody  completed   ")) << rows[2];
  EXPECT_TRUE(rows[2].ends_with("a walk.mp4")) << rows[2];

  CliRun json = run({"jobs", "list", "--json"});
  ASSERT_EQ(lines_of(json.out).size(), 2u) << json.out;
  const Ordered first = Ordered::parse(lines_of(json.out)[1]);
  EXPECT_EQ(first["id"], done);
  EXPECT_EQ(first["video_path"], a.string());
  EXPECT_TRUE(first["ended_at_unix_ms"].is_number());
  EXPECT_EQ(first["thumbnail"], nullptr);
  EXPECT_EQ(first["readable"], true);
  // A record that cannot be read is listed as one, in both forms.
  write_file(data.path() / "jobs" / "job_1000" / "job.json", "{\"id\": ");
  const std::vector<std::string> with_torn = lines_of(run({"jobs", "list", "--json"}).out);
  ASSERT_EQ(with_torn.size(), 3u);
  const Ordered torn = Ordered::parse(with_torn[2]);
  EXPECT_EQ(torn["id"], "job_1000");
  EXPECT_EQ(torn["readable"], false) << with_torn[2];
  EXPECT_TRUE(torn["message"].get<std::string>().starts_with("this job's record cannot be read: ")) << with_torn[2];
  EXPECT_NE(lines_of(run({"jobs", "list"}).out).back().find("unreadable"), std::string::npos);
  fs::remove_all(data.path() / "jobs" / "job_1000");

  CliRun show = run({"jobs", "show", done});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  EXPECT_TRUE(starts_with(show.out, done + "\n  video     " + a.string() + "\n  engine    sam3dbody\n"
                                           "  status    completed\n  started   "))
      << show.out;
  EXPECT_NE(show.out.find("\n  folder    " + job_dir(done).string() + "\n  mesh      " +
                          (job_dir(done) / "mesh.glb").string() + "\n"),
            std::string::npos)
      << show.out;
  // Every file of the folder, with its size.
  const std::map<std::string, std::string> files = listed_files(show.out);
  EXPECT_EQ(files, files_in(job_dir(done))) << show.out;
  EXPECT_TRUE(files.contains("mesh.glb") && files.contains("job.json")) << show.out;
  // For scripts, the same files with their sizes in bytes.
  const Ordered shown = Ordered::parse(run({"jobs", "show", "--json", done}).out);
  std::map<std::string, std::string> in_json;
  for (const auto& f : shown["files"]) in_json[f["name"]] = byte_size_text(f["bytes"].get<std::uint64_t>());
  EXPECT_EQ(in_json, files) << shown.dump();
  CliRun show_failed = run({"jobs", "show", failed});
  EXPECT_NE(show_failed.out.find("  status    failed: "), std::string::npos) << show_failed.out;
  EXPECT_NE(show_failed.out.find("out of memory"), std::string::npos) << show_failed.out;

  CliRun rm = run({"jobs", "rm", done});
  EXPECT_EQ(rm.exit_code, 0) << rm.err;
  EXPECT_EQ(rm.out, "deleted " + done + "\n");
  EXPECT_FALSE(fs::exists(job_dir(done)));
  EXPECT_EQ(lines_of(run({"jobs", "list", "--json"}).out).size(), 1u);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"jobs", "rm", done}, "movelta-cli: job `" + done + "` not found\n"},
      {{"jobs", "show", "job_0"}, "movelta-cli: job `job_0` not found\n"},
      {{"jobs", "rm", "../jobs"}, "movelta-cli: job `../jobs` not found\n"},
  };
  for (const auto& c : cases) {
    CliRun r = run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::exists(job_dir(failed) / "job.json"));
  // For scripts, the deleted job's id.
  EXPECT_EQ(run({"jobs", "rm", "--json", failed}).out, "{\"deleted\":\"" + failed + "\"}\n");
  EXPECT_FALSE(fs::exists(job_dir(failed)));
}

TEST_F(CliTest, AJobWhoseProgramIsGoneIsListedAndShownAsInterrupted) {
  // Left "processing" by a program that was killed: no process holds its lock.
  Job cut;
  cut.id = "job_1000";
  cut.video_path = "/videos/walk.mp4";
  cut.engine = Engine::Sam3dBody;
  cut.status = JobStatus::Processing;
  cut.stage = Stage::BuildingMesh;
  cut.message = "building mesh";
  cut.created_at_unix_ms = 1000;
  fs::create_directories(data.path() / "jobs" / cut.id);
  ASSERT_TRUE(write_job_record(data.path() / "jobs", cut));
  const std::string why =
      "interrupted while building mesh: Movelta was quit, or the process running the job ended, before the job did";

  const std::vector<std::string> rows = lines_of(run({"jobs", "list"}).out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(starts_with(rows[1], "job_1000  sam3dbody  interrupted ")) << rows[1];
  const Ordered listed = Ordered::parse(run({"jobs", "list", "--json"}).out);
  EXPECT_EQ(listed["status"], "interrupted");
  EXPECT_EQ(listed["stage"], "building_mesh");
  EXPECT_EQ(listed["message"], why);
  CliRun show = run({"jobs", "show", "job_1000"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  EXPECT_NE(show.out.find("\n  status    " + why + "\n"), std::string::npos) << show.out;
}

TEST_F(CliTest, AnEmptyLibrarySaysWhereItLooked) {
  CliRun r = run({"jobs", "list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "no jobs yet in " + (data.path() / "jobs").string() + "\n");
  // The sentence is for people only. With --json an empty library prints nothing, so a reader
  // counts zero records.
  EXPECT_EQ(run({"jobs", "list", "--json"}).out, "");
}

#ifdef MOVELTA_TEST_MODELS_DIR
// The test bodies' walk: an SMPL-sized skinned body walking for 300 frames.
const fs::path kWalk = fs::path(MOVELTA_TEST_MODELS_DIR) / "walk.glb";

// Everything in `dir`, by name.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST_F(CliTest, ExportWritesTheFormatAskedForAndNothingElse) {
  const fs::path out = home.path() / "out";
  fs::create_directories(out);
  // What exports killed mid-way left in the folder goes with the next
  // export there; the user's files, and those of a live export, stay.
  const pid_t dead = [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }();
  const std::string gone = std::to_string(dead), live = std::to_string(::getpid());
  for (const std::string& name : {".dance.fbx.partial-" + gone + ".fbx", "dance.bvh.tmp-" + gone + "-0",
                                  ".dance.fbx.partial-" + live + ".fbx", "notes.txt.tmp-" + gone + "-0"}) {
    write_file(out / name, "x");
  }
  // The format comes from --format, else from the output's extension.
  CliRun bvh = run({"export", kWalk.string(), "-o", (out / "walk.BVH").string()}, false);
  ASSERT_EQ(bvh.exit_code, 0) << bvh.err;
  EXPECT_EQ(bvh.out, (out / "walk.BVH").string() + "\n");
  const std::string text = read_file(out / "walk.BVH");
  EXPECT_TRUE(starts_with(text, "HIERARCHY\nROOT ")) << text.substr(0, 80);
  EXPECT_NE(text.find("\nFrames: 300\n"), std::string::npos);

  CliRun glb = run({"export", kWalk.string(), "--format", "glb", "-o", (out / "copy").string()}, false);
  ASSERT_EQ(glb.exit_code, 0) << glb.err;
  EXPECT_EQ(read_file(out / "copy"), read_file(kWalk));

  // A file that is no model: the error says why, the file already there stays.
  write_file(out / "keep.bvh", "the user's own file");
  const fs::path bogus = video("not a model.glb");
  CliRun failed = run({"export", bogus.string(), "--force", "-o", (out / "keep.bvh").string()}, false);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_FALSE(failed.err.empty());
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(read_file(out / "keep.bvh"), "the user's own file");
  EXPECT_EQ(names_in(out), (std::set<std::string>{"walk.BVH", "copy", "keep.bvh", ".dance.fbx.partial-" + live + ".fbx",
                                                   "notes.txt.tmp-" + gone + "-0"}));

  // Without Blender, FBX is refused before anything is written.
  TempDir empty_path;
  Command no_blender = command({"export", kWalk.string(), "--format", "fbx", "-o", (out / "walk.fbx").string()}, false);
  no_blender.set_env("PATH", empty_path.path().string());
  no_blender.remove_env("MOVELTA_BLENDER");
  CliRun fbx = run(no_blender);
  EXPECT_EQ(fbx.exit_code, 1);
  EXPECT_EQ(fbx.err, "movelta-cli: FBX export needs Blender; install it from your package manager or blender.org\n");
  EXPECT_FALSE(fs::exists(out / "walk.fbx"));
  // A MOVELTA_BLENDER that names no program is said, with the Blender of
  // the settings or of PATH there or not.
  const fs::path on_path = empty_path.path() / "blender";
  write_file(on_path, "#!/bin/sh\nprintf 'FBX' > \"$9\"\n");
  fs::permissions(on_path, fs::perms::owner_all);
  const fs::path no_program = videos.path() / "blender.txt";
  write_file(no_program, "not a program");
  for (const fs::path& named : {empty_path.path() / "blender-4.2", no_program}) {
    SCOPED_TRACE(named.string());
    Command wrong = no_blender;
    wrong.set_env("MOVELTA_BLENDER", named.string());
    CliRun refused = run(wrong);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "movelta-cli: MOVELTA_BLENDER: `" + named.string() + "` is no program: name Blender's executable file\n");
    EXPECT_FALSE(fs::exists(out / "walk.fbx"));
    Command batch = command({"process", "--engine", "sam3dbody", "--export", "fbx", video("a.mp4").string()});
    batch.set_env("PATH", empty_path.path().string() + ":/usr/bin:/bin");
    batch.set_env("MOVELTA_BLENDER", named.string());
    refused = run(batch);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "movelta-cli: MOVELTA_BLENDER: `" + named.string() + "` is no program: name Blender's executable file\n");
  }
  EXPECT_FALSE(fs::exists(data.path() / "jobs")) << "the batch started nothing";
  fs::remove(on_path);

  // The Blender program the settings name converts it (the per-user data
  // folder's settings: export takes no data folder).
  const fs::path chosen = empty_path.path() / "chosen-blender";
  write_file(chosen, "#!/bin/sh\nprintf 'FBX' > \"$9\"\n");
  fs::permissions(chosen, fs::perms::owner_all);
  write_file(home / "xdg" / "Movelta" / "settings.json", Json{{"blender", chosen.string()}}.dump());
  CliRun chosen_fbx = run(no_blender);
  EXPECT_EQ(chosen_fbx.exit_code, 0) << chosen_fbx.err;
  EXPECT_EQ(read_file(out / "walk.fbx"), "FBX");
  fs::remove(out / "walk.fbx");
  fs::remove(home / "xdg" / "Movelta" / "settings.json");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } usage[] = {
      {{"export", kWalk.string(), "-o", (out / "walk.txt").string()},
       "movelta-cli: say which format to write: --format glb, fbx or bvh (or name the output file with one of those "
       "extensions)\n"},
      {{"export", kWalk.string(), "-o", "-"}, "movelta-cli: say which format to write to stdout: --format glb, fbx or bvh\n"},
      {{"export", kWalk.string(), "--format", "obj", "-o", (out / "walk.obj").string()},
       "movelta-cli: unknown export format `obj`: the formats are glb, fbx and bvh\n"},
      {{"export", (out / "missing.glb").string(), "-o", (out / "x.bvh").string()},
       "movelta-cli: model not found: " + (out / "missing.glb").string() + "\n"},
  };
  for (const auto& c : usage) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CliRun r = run(c.args, false);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(names_in(out), (std::set<std::string>{"walk.BVH", "copy", "keep.bvh", ".dance.fbx.partial-" + live + ".fbx",
                                                   "notes.txt.tmp-" + gone + "-0"}));
}

// An export never replaces a file unasked; `-o -` is stdout, for a pipe.
TEST_F(CliTest, ExportKeepsAnExistingFileAndWritesToStdout) {
  const fs::path out = home.path() / "out";
  fs::create_directories(out);
  const fs::path mine = out / "walk.bvh";
  write_file(mine, "the user's own file");
  CliRun kept = run({"export", kWalk.string(), "-o", mine.string()}, false);
  EXPECT_EQ(kept.exit_code, 1);
  EXPECT_EQ(kept.err, "movelta-cli: `" + mine.string() + "` exists already: add --force to replace it\n");
  EXPECT_EQ(kept.out, "");
  EXPECT_EQ(read_file(mine), "the user's own file");

  CliRun forced = run({"export", kWalk.string(), "-o", mine.string(), "--force", "--json"}, false);
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.out, Ordered({{"path", mine.string()}, {"format", "bvh"}}).dump() + "\n");
  EXPECT_TRUE(starts_with(read_file(mine), "HIERARCHY\nROOT ")) << "replaced with the export";

  // To stdout: the same bytes as the file, and nothing else there; no file
  // named `-` anywhere.
  TempDir scratch;
  for (const char* format : {"bvh", "glb"}) {
    SCOPED_TRACE(format);
    Command cmd = command({"export", kWalk.string(), "--format", format, "-o", "-"}, false);
    cmd.cwd = out;
    cmd.set_env("TMPDIR", scratch.path().string());
    CliRun piped = run(cmd);
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.out, std::string(format) == "glb" ? read_file(kWalk) : read_file(mine));
    EXPECT_FALSE(fs::exists(out / "-"));
    EXPECT_TRUE(fs::is_empty(scratch.path())) << "the export's own folder is gone";
  }
}

// Runs the real Blender for the FBX file: seconds.
TEST_F(CliTest, ProcessWritesTheExportsBesideEachMesh) {
  fakes.script("comfy", {{"run", {{"events", Json::array()},
                                  {"outputs", {{{"name", "preview3d_00001_.glb"}, {"copy_from", kWalk.string()},
                                                {"mtime_offset_s", 0.01}}}}}}});
  const fs::path a = video("a.mp4");
  CliRun r = run({"process", "--engine", "sam3dbody", "--export", "fbx,bvh", a.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  const std::set<std::string> ids = names_in(data.path() / "jobs");
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = *ids.begin();
  const fs::path folder = job_dir(id);
  EXPECT_EQ(lines[lines.size() - 2], a.string() + " " + id + " exported fbx " + (folder / "mesh.fbx").string());
  EXPECT_EQ(lines[lines.size() - 1], a.string() + " " + id + " exported bvh " + (folder / "mesh.bvh").string());
  EXPECT_EQ(read_file(folder / "mesh.fbx").substr(0, 18), "Kaydara FBX Binary");
  EXPECT_TRUE(starts_with(read_file(folder / "mesh.bvh"), "HIERARCHY\n"));

  // Formats the batch cannot write are refused before anything starts.
  CliRun bad = run({"process", "--export", "glb", a.string()});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "movelta-cli: unknown export format `glb`: the formats are fbx and bvh\n");

  // `jobs show` lists the exports beside the mesh, with their sizes.
  CliRun show = run({"jobs", "show", id});
  const std::map<std::string, std::string> files = listed_files(show.out);
  EXPECT_EQ(files, files_in(folder)) << show.out;
  EXPECT_TRUE(files.contains("mesh.fbx") && files.contains("mesh.bvh")) << show.out;
}
#endif

// A report as the CLI prints it: its fraction to 3 decimals.
std::string cli_json(const BootstrapProgress& p) {
  auto j = to_json(p);
  j["fraction"] = std::round(j["fraction"].get<double>() * 1000.0) / 1000.0;
  return j.dump();
}

class RuntimeInstallTest : public CliTest {
 protected:
  fs::path repo() const { return data.path() / "comfy" / "ComfyUI"; }
  // Workspace and node packs in place; the model files missing.
  void make_workspace() const {
    write_file(repo() / "main.py", "");
    write_file(repo() / ".venv" / "bin" / "python", "");
    testing::record_finished_workspace(data.path() / "comfy");
    testing::install_node_packs(repo());
  }
};

TEST_F(RuntimeInstallTest, JsonReportsEachDownloadThenTheStatus) {
  make_workspace();
  const std::vector<ModelAsset> missing = missing_model_assets(repo());
  ASSERT_EQ(missing.size(), 5u);

  Command install = command({"runtime", "install", "--json"});
  // A workspace installed before its device was recorded: the install's
  // flags say which it is.
  install.set_env("MOVELTA_GPU_FLAGS", "--cpu");
  CliRun r = run(install);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The total, each file as it starts (and, on a slow machine, as it goes),
  // the end of the downloads, each with its byte figures; then the status.
  std::vector<std::string> want;
  for (const auto& p : testing::download_milestones(missing)) want.push_back(cli_json(p));
  want.push_back(R"({"step":"models","message":"runtime ready","fraction":1.0,)"
                 R"("bytes_done":null,"bytes_total":null,"bytes_per_second":null,"seconds_left":null})");
  want.push_back(R"({"comfy_cli_installed":true,"workspace_provisioned":true,"server_running":false,)"
                 R"("server_url":null,"comfy_cli_version":"1.19.0","device":"cpu","remote":null})");
  EXPECT_EQ(testing::milestone_lines(lines_of(r.out)), want);
  EXPECT_EQ(want.front(), R"j({"step":"models","message":"about 10.0 GB to download (5 files)","fraction":0.75,)j"
                          R"j("bytes_done":0,"bytes_total":9997935725,"bytes_per_second":null,"seconds_left":null})j");
  EXPECT_TRUE(missing_model_assets(repo()).empty());

  // A second run finds everything in place.
  r = run({"runtime", "install"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).at(0), "100% models runtime ready");
}

TEST_F(RuntimeInstallTest, PlainLinesSayEachChangeOnceWhileAFileDownloads) {
  make_workspace();
  for (size_t row = 2; row < MODEL_ASSETS.size(); ++row) write_file(MODEL_ASSETS[row].destination(repo()), "w");
  // Measured every half second while it comes in three writes: a few bytes
  // of 1.7 GB, which move no percentage.
  fakes.script("comfy", {{"model", {{"content", std::string(3000, 'w')}, {"parts", 3}, {"part_delay_ms", 700}}}});
  CliRun r = run({"runtime", "install"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  // The status in words ends it.
  auto status = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return starts_with(l, "comfy-cli "); });
  ASSERT_NE(status, lines.end()) << r.out;
  EXPECT_EQ(std::vector<std::string>(status, lines.end()), lines_of(run({"runtime", "status"}).out));
  lines.erase(status, lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"75% models about 1.7 GB to download (1 file)",
                                             "75% models downloading sam3.1_multiplex_fp16.safetensors (1/1)",
                                             "100% models downloaded 1 file (3 kB)", "100% models runtime ready"}));
}

TEST_F(RuntimeInstallTest, ACtrlCStopsTheInstallationAndTheNextOneResumes) {
  make_workspace();
  // The first download writes a third of its file, then takes its time;
  // Ctrl-C comes once the measurement has seen those bytes.
  fakes.script("comfy", {{"model", {{"calls", {{{"content", std::string(3000, 'w')}, {"parts", 3},
                                                 {"part_delay_ms", 30000}},
                                                Json::object()}}}}});
  auto child = Child::spawn(command({"runtime", "install", "--json"}), Command::Stdio::Null, Command::Stdio::Pipe,
                            Command::Stdio::Null);
  ASSERT_TRUE(child.ok());
  LineReader reader(child->stdout_fd());
  auto measured = reader.next_matching(R"("bytes_done":1000,)", 30s);
  ASSERT_TRUE(measured);
  EXPECT_NE(measured->find("downloading sam3.1_multiplex_fp16.safetensors (1/5)"), std::string::npos) << *measured;
  ASSERT_EQ(fakes.calls("comfy").size(), 1u);
  ASSERT_EQ(::kill(-child->pid(), SIGINT), 0);
  // The stop is an outcome too: one JSON object, as a failure's.
  auto stopped = reader.next_matching(R"("error":)", 30s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, R"({"error":"interrupted: the installation was stopped","details":[],"step":"models","output":[]})");
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 130);
  const pid_t download = fakes.calls("comfy").at(0)["pid"].get<pid_t>();
  EXPECT_TRUE(testing::wait_until_ended(download)) << "the download stopped with the installation";
  const std::vector<ModelAsset> missing = missing_model_assets(repo());
  EXPECT_EQ(missing.size(), 5u) << "nothing half-downloaded counts";

  // The next install measures every file again, from nothing to the whole.
  CliRun again = run({"runtime", "install", "--json"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  std::vector<std::string> reports = testing::milestone_lines(lines_of(again.out));
  ASSERT_GE(reports.size(), 2u);
  reports.resize(reports.size() - 2);  // "runtime ready" and the status
  std::vector<std::string> want;
  for (const auto& p : testing::download_milestones(missing)) want.push_back(cli_json(p));
  EXPECT_EQ(reports, want);
  EXPECT_TRUE(missing_model_assets(repo()).empty());
}

TEST_F(RuntimeInstallTest, TheToolsLinesStayOffTheLiveLine) {
  // uv is there already: the install runs it for the torch pin and the
  // packs' requirements, and it says what it did, as the real one does.
  fs::create_directories(data.path() / "bin");
  fs::create_symlink(FakeTools::tool("uv"), data.path() / "bin" / "uv");
  fakes.script("uv", {{"stderr", {"Resolved 3 packages in 12ms", "Installed 3 packages in 4ms"}}});
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "default");
    fs::remove_all(data.path() / "comfy" / "ComfyUI");
    std::vector<std::string> args = {"runtime", "install"};
    if (verbose) args.push_back("-v");
    auto [code, out] = run_on_terminal(command(args), 120, 24);
    ASSERT_EQ(code, 0) << out;
    // The live line is as wide as the terminal, whose size is read where
    // the tools' output does not go.
    EXPECT_NE(out.find("installing ComfyUI core (downloads a few GB, one time)"), std::string::npos) << out;
    size_t said = 0;
    for (const auto& line : text_lines(out)) {
      SCOPED_TRACE(line);
      if (line.find("Installed 3 packages") == std::string::npos) continue;
      ++said;
      EXPECT_EQ(line, "Installed 3 packages in 4ms") << "a line of its own";
    }
    if (verbose) EXPECT_GE(said, 2u) << out;
    else EXPECT_EQ(said, 0u) << out;
    EXPECT_NE(out.find("runtime ready"), std::string::npos) << out;
  }
}

// An install that fails: the cause first, what led to it below, on stderr
// (and the tools' lines as they came); with --json one object on stdout.
struct InstallFailureCase {
  const char* name;
  const char* tool;
  Json script;
  std::string headline;
  std::vector<std::string> details;
  std::string step;
  std::string tool_line;  // one of the tools' last lines, if any
};

class InstallFailureTest : public RuntimeInstallTest, public ::testing::WithParamInterface<InstallFailureCase> {};

void PrintTo(const InstallFailureCase& c, std::ostream* os) { *os << c.name; }

TEST_P(InstallFailureTest, SaysTheCauseFirstAndWithJsonAsAnObject) {
  const InstallFailureCase& c = GetParam();
  fakes.script(c.tool, c.script);

  CliRun r = run({"runtime", "install"});
  EXPECT_EQ(r.exit_code, 1);
  const std::vector<std::string> err = lines_of(r.err);
  auto head = std::find(err.begin(), err.end(), "movelta-cli: " + c.headline);
  ASSERT_NE(head, err.end()) << r.err;
  for (size_t i = 0; i < c.details.size(); ++i) {
    ASSERT_LT(static_cast<size_t>(head - err.begin()) + 1 + i, err.size()) << r.err;
    EXPECT_EQ(*(head + 1 + static_cast<long>(i)), "  " + c.details[i]) << r.err;
  }
  if (!c.tool_line.empty()) EXPECT_NE(r.err.find(c.tool_line + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("% Total"), std::string::npos) << "no download meter among the tools' lines: " << r.err;

  fs::remove_all(data.path() / "comfy" / "ComfyUI");
  r = run({"runtime", "install", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  const std::vector<std::string> out = lines_of(r.out);
  ASSERT_FALSE(out.empty()) << r.err;
  Ordered failure = Ordered::parse(out.back(), nullptr, false);
  ASSERT_TRUE(failure.is_object()) << out.back();
  EXPECT_EQ(keys_of(failure), (std::vector<std::string>{"error", "details", "step", "output"}));
  EXPECT_EQ(failure["error"], c.headline);
  EXPECT_EQ(failure["details"], Ordered(c.details));
  EXPECT_EQ(failure["step"], c.step);
  if (!c.tool_line.empty()) {
    const auto said = failure["output"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(said.begin(), said.end(), c.tool_line), said.end()) << failure.dump();
  }
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    EXPECT_TRUE(Ordered::parse(out[i], nullptr, false).contains("fraction")) << "a report: " << out[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, InstallFailureTest,
    ::testing::Values(
        InstallFailureCase{"WorkspaceInstall",
                           "comfy",
                           {{"install", {{"exit", 1}, {"stderr", {"no space left on device"}}}}},
                           "comfy-cli command failed: comfy install",
                           {"stderr: no space left on device"},
                           "workspace",
                           ""},
        // No network: uv is the first download, and curl says it cannot
        // resolve the host, with its own exit status.
        InstallFailureCase{"Offline",
                           "curl",
                           {{"exit", 6}, {"stderr", {"curl: (6) Could not resolve host: github.com"}}},
                           "could not reach github.com: the install needs the network",
                           {"downloading uv failed with exit status: 6 (curl could not resolve the host)"},
                           "workspace",
                           "curl: (6) Could not resolve host: github.com"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace movelta
