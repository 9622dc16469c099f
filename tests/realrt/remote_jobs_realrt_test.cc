// Jobs on a ComfyUI server elsewhere, through the real comfy-cli: a real
// ComfyUI started here from folders of its own, which the app's data
// directory does not contain, so every result must come over HTTP.
//
// MOVELTA_REALRT_DIR names a runtime assembled by ../shared/realrt/assemble;
// without it every test here is skipped.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/runtime/http.h"
#include "backend/jobs/jobs.h"
#include "backend/jobs/library.h"
#include "tests/support/server_process.h"
#include "tests/support/test_support.h"
#include "tests/support/realrt_dir.h"

namespace movelta {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Everything a child writes on one of its pipes, until it closes it.
std::string drain(int fd) {
  std::string all;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<size_t>(n));
  return all;
}

class RemoteServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir = testing::realrt_dir();
    if (!dir) return;
    realrt_ = *dir;
    suite_ = new TempDir();
    clips_ = suite_->path() / "clips";
    home_ = new ScopedEnv("HOME", (suite_->path() / "home").string());
    fs::create_directories(suite_->path() / "home");
    // The data directory has comfy-cli and no workspace at all.
    data_ = suite_->path() / "Movelta";
    fs::create_directories(data_ / "bin");
    fs::create_symlink(realrt_ / "bin" / "comfy", data_ / "bin" / "comfy");
    setup_error_ = start_server(server_, "server", {}, true);
  }

  static void TearDownTestSuite() {
    delete server_;
    delete home_;
    delete suite_;
    server_ = nullptr;
    home_ = nullptr;
    suite_ = nullptr;
  }

  void SetUp() override {
    if (!suite_) GTEST_SKIP() << "MOVELTA_REALRT_DIR is not set: no real runtime to test against";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  // A ComfyUI whose folders are under <suite>/<name>, with the stand-in
  // packs and their model files when `standins`; the test clips are written
  // with the first.
  static std::string start_server(testing::ServerProcess*& server, const std::string& name,
                                  const std::vector<std::string>& more_args, bool standins) {
    const fs::path repo = realrt_ / "ComfyUI";
    const fs::path base = suite_->path() / name;
    fs::create_directories(base / "custom_nodes");
    // make_fixtures.py writes into a ComfyUI tree, which it knows by its
    // main.py; a base directory has the same folders, and this file is inert.
    write_file(base / "main.py", "");
    std::vector<std::string> fixture_args = {
        (fs::path(MOVELTA_SOURCE_DIR) / "tests" / "realrt" / "make_fixtures.py").string(), base.string()};
    if (standins) fixture_args.push_back("--install-nodes");
    if (!fs::exists(clips_)) fixture_args.insert(fixture_args.end(), {"--videos", clips_.string()});
    auto made = run_capture(Command((repo / ".venv" / "bin" / "python").string(), fixture_args));
    if (!made || !made->status.success()) {
      return "make_fixtures.py failed: " + (made ? made->err : made.error().to_string());
    }
    server = new testing::ServerProcess();
    const std::uint16_t port = testing::free_port();
    Command comfyui = testing::comfyui_command(repo, base, port, more_args);
    return server->start(comfyui, suite_->path() / (name + ".log"), port, "/system_stats");
  }

  static AppConfig config_for(const testing::ServerProcess& server) {
    AppConfig config = AppConfig::for_data_dir(data_);
    config.comfy_cli = data_ / "bin" / "comfy";
    config.remote_server = parse_comfy_server_url(server.url).value();
    return config;
  }

  // Runs one job to its end and returns its final record.
  static Job run_job(const AppConfig& config, const fs::path& video, Engine engine) {
    struct Ended {
      std::mutex mutex;
      std::condition_variable changed;
      bool done = false;
    };
    auto ended = std::make_shared<Ended>();
    auto manager = JobManager::create(config)->on_event([ended](const ProgressEvent& e) {
      if (e.status != JobStatus::Completed && e.status != JobStatus::Failed) return;
      {
        std::lock_guard lock(ended->mutex);
        ended->done = true;
      }
      ended->changed.notify_all();
    });
    auto id = manager->submit(video, engine);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    if (!id) return {};
    std::unique_lock lock(ended->mutex);
    ended->changed.wait(lock, [&] { return ended->done; });
    return manager->status(*id).value_or(Job{});
  }

  // Writes the stand-in nodes' control file of the server whose folders
  // are under <suite>/<name>.
  static void control(const std::string& name, const Json& entries) {
    write_file(suite_->path() / name / "standin-control.json", entries.dump());
  }
  // Waits until `file` exists; false, with the reason in `why`, as soon as
  // `gave_up` says there is no point waiting any longer.
  static bool wait_for_file(const fs::path& file, const std::function<std::optional<std::string>()>& gave_up,
                            std::string& why) {
    while (!fs::exists(file)) {
      if (auto reason = gave_up()) {
        why = *reason;
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  // Whether the mesh at `mesh` is byte for byte a file the server with
  // folders under <suite>/<name> wrote into its output folder.
  static bool written_by(const std::string& name, const fs::path& mesh) {
    const std::string bytes = read_file(mesh);
    for (const auto& e : fs::directory_iterator(suite_->path() / name / "output")) {
      if (e.path().filename().string().starts_with("preview3d_") && read_file(e.path()) == bytes) return true;
    }
    return false;
  }

  static inline fs::path realrt_, clips_, data_;
  static inline TempDir* suite_ = nullptr;
  static inline ScopedEnv* home_ = nullptr;
  static inline testing::ServerProcess* server_ = nullptr;
  static inline std::string setup_error_;
};

TEST_F(RemoteServer, Sam3dBodyJobFetchesItsMeshOverHttp) {
  const AppConfig config = config_for(*server_);
  Job job = run_job(config, clips_ / "person_25fps.mp4", Engine::Sam3dBody);
  ASSERT_EQ(job.status, JobStatus::Completed) << job.message;
  ASSERT_EQ(job.artifacts.size(), 1u);
  EXPECT_EQ(job.artifacts[0].kind, ArtifactKind::Glb);
  const fs::path mesh = data_ / "jobs" / job.id / "mesh.glb";
  EXPECT_EQ(job.artifacts[0].path, mesh);

  // Byte for byte a file the server wrote into its own output folder.
  const std::string bytes = read_file(mesh);
  bool written_there = false;
  for (const auto& e : fs::directory_iterator(suite_->path() / "server" / "output")) {
    if (e.path().filename().string().starts_with("preview3d_")) written_there |= read_file(e.path()) == bytes;
  }
  EXPECT_TRUE(written_there);
  EXPECT_EQ(bytes.substr(0, 4), "glTF");
  EXPECT_FALSE(fs::exists(data_ / "comfy")) << "nothing was installed or launched here";

  RuntimeStatus st = JobManager::create(config)->runtime_status();
  EXPECT_EQ(st.remote, server_->url);
  EXPECT_EQ(st.device, "cpu");
  EXPECT_TRUE(st.server_running);
}

TEST_F(RemoteServer, MoveltaCliProcessesOnTheServerItIsGiven) {
  Command cli(MOVELTA_CLI_PATH, {"process", "--data-dir", data_.string(), "--engine", "sam3dbody", "--server",
                                 server_->url, (clips_ / "person_25fps.mp4").string()});
  cli.remove_env("TERM");
  cli.remove_env("MOVELTA_COMFY_URL");
  auto run = run_capture(cli);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_EQ(run->status.code, 0) << run->out << run->err;
  EXPECT_THAT(run->out, HasSubstr(" completed ("));
  EXPECT_THAT(run->out, HasSubstr(")\n  glb " + (data_ / "jobs").string()));
  auto answer = http_get(server_->url + "/system_stats", 5s);
  EXPECT_TRUE(answer.ok() && answer->status == 200) << "the batch leaves a server that is not its own running";

  // The status names the server from the setting.
  Command status(MOVELTA_CLI_PATH, {"runtime", "status", "--json", "--data-dir", data_.string()});
  status.set_env("MOVELTA_COMFY_URL", server_->url);
  auto printed = run_capture(status);
  ASSERT_TRUE(printed.ok());
  Json st = Json::parse(printed->out);
  EXPECT_EQ(st["remote"], server_->url);
  EXPECT_EQ(st["device"], "cpu");
}

TEST_F(RemoteServer, PreflightRefusesBeforeTheUpload) {
  testing::ServerProcess* bare = nullptr;
  testing::ServerProcess* small = nullptr;
  ASSERT_EQ(start_server(bare, "bare", {}, false), "");
  ASSERT_EQ(start_server(small, "small", {"--max-upload-size", "1"}, true), "");
  std::unique_ptr<testing::ServerProcess> bare_owner(bare), small_owner(small);
  // A clip just over 1 MB: its frames padded with a trailing blob the
  // refusal never reads.
  const fs::path big = suite_->path() / "big.mp4";
  write_file(big, read_file(clips_ / "person_25fps.mp4") + std::string(1024 * 1024, 'x'));

  struct Case {
    const char* what;
    const testing::ServerProcess* server;
    Engine engine;
    fs::path video;
    std::string message;  // its start, for the list of nodes
    fs::path never_uploaded;
  } cases[] = {
      {"a server without the packs", bare, Engine::Sam3dBody, clips_ / "person_25fps.mp4",
       "the server at " + bare->url + " lacks nodes: ", suite_->path() / "bare" / "input" / "person_25fps.mp4"},
      {"a video over the upload limit", small, Engine::Sam3dBody, big,
       "the video is 2 MB, more than the 1 MB the server at " + small->url +
           " takes (its --max-upload-size): shorten it, or export it at a lower resolution",
       suite_->path() / "small" / "input" / "big.mp4"},
      {"GVHMR, whose files a server does not list", small, Engine::Gvhmr, clips_ / "person_25fps.mp4",
       kGvhmrNotRemote, suite_->path() / "small" / "input" / "person_25fps.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Job job = run_job(config_for(*c.server), c.video, c.engine);
    ASSERT_EQ(job.status, JobStatus::Failed);
    EXPECT_THAT(job.message, ::testing::StartsWith(c.message));
    EXPECT_FALSE(fs::exists(c.never_uploaded));
  }
  // The packs' classes, none of the core ones the graph also uses.
  Job lacking = run_job(config_for(*bare), clips_ / "person_25fps.mp4", Engine::Sam3dBody);
  EXPECT_THAT(lacking.message, HasSubstr("SAM3DBody_Predict"));
  EXPECT_THAT(lacking.message, ::testing::Not(HasSubstr("LoadVideo")));
}


TEST_F(RemoteServer, ABatchOverTwoServersRunsOnBothAtOnce) {
  testing::ServerProcess* a = nullptr;
  testing::ServerProcess* b = nullptr;
  ASSERT_EQ(start_server(a, "spread_a", {}, true), "");
  ASSERT_EQ(start_server(b, "spread_b", {}, true), "");
  std::unique_ptr<testing::ServerProcess> a_owner(a), b_owner(b);
  // Each server's predicting node waits for a release that comes only once
  // both have begun: the batch runs on both at the same time, or not at all.
  const fs::path release_a = suite_->path() / "spread_a.release", release_b = suite_->path() / "spread_b.release";
  control("spread_a", {{"SAM3DBody_Predict", {{"wait_for", release_a.string()}}}});
  control("spread_b", {{"SAM3DBody_Predict", {{"wait_for", release_b.string()}}}});

  struct Ended {
    std::mutex mutex;
    std::set<std::string> ids;
    bool failed = false;
  };
  auto ended = std::make_shared<Ended>();
  auto manager = JobManager::create(config_for(*a), {parse_comfy_server_url(a->url).value(),
                                                     parse_comfy_server_url(b->url).value()})
                     ->on_event([ended](const ProgressEvent& e) {
                       if (!is_finished(e.status)) return;
                       std::lock_guard lock(ended->mutex);
                       ended->ids.insert(e.job_id);
                       ended->failed |= e.status != JobStatus::Completed;
                     });
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(manager->submit(clips_ / "person_25fps.mp4", Engine::Sam3dBody).value());
  auto any_failed = [&]() -> std::optional<std::string> {
    std::lock_guard lock(ended->mutex);
    if (!ended->failed) return std::nullopt;
    for (const auto& id : ids) {
      if (auto job = manager->status(id); job && job->status == JobStatus::Failed) return job->message;
    }
    return "a job failed";
  };
  std::string why;
  for (const fs::path& waiting : {release_a, release_b}) {
    ASSERT_TRUE(wait_for_file(waiting.string() + ".waiting", any_failed, why)) << why;
  }
  write_file(release_a, "");
  write_file(release_b, "");
  ASSERT_TRUE(wait_for_file(release_a, any_failed, why));  // written just now
  for (;;) {
    {
      std::lock_guard lock(ended->mutex);
      if (ended->ids.size() == ids.size()) break;
    }
    std::this_thread::sleep_for(100ms);
  }

  std::map<std::string, int> per_server;
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    Job job = manager->status(id).value();
    ASSERT_EQ(job.status, JobStatus::Completed) << job.message;
    ASSERT_TRUE(job.server.has_value());
    ++per_server[*job.server];
    // Fetched from the server that ran it, which its record names.
    EXPECT_TRUE(written_by(*job.server == a->url ? "spread_a" : "spread_b", data_ / "jobs" / id / "mesh.glb"));
    EXPECT_EQ(read_job_record(read_file(data_ / "jobs" / id / "job.json"))->job.server, job.server);
  }
  EXPECT_EQ(per_server.size(), 2u);
}

TEST_F(RemoteServer, AServerStoppedDuringItsJobFailsThatJobAloneAndTakesNoOther) {
  testing::ServerProcess* a = nullptr;
  testing::ServerProcess* b = nullptr;
  ASSERT_EQ(start_server(a, "stays", {}, true), "");
  ASSERT_EQ(start_server(b, "stops", {}, true), "");
  std::unique_ptr<testing::ServerProcess> a_owner(a), b_owner(b);
  const std::string a_url = a->url, b_url = b->url;
  // The job on the server that stops is in its predicting node, waiting for
  // a file that never comes, when the server is killed. The other server
  // holds its first job until then, so that jobs are still queued when the
  // stopped server's worker is free again.
  const fs::path never = suite_->path() / "never", release = suite_->path() / "stays.release";
  control("stops", {{"SAM3DBody_Predict", {{"wait_for", never.string()}}}});
  control("stays", {{"SAM3DBody_Predict", {{"wait_for", release.string()}}}});

  std::vector<std::string> args = {"process", "--data-dir", data_.string(), "--engine", "sam3dbody", "--json",
                                   "--server", a_url, "--server", b_url};
  // Four videos: the same file given four times would run once.
  for (int i = 0; i < 4; ++i) {
    const fs::path copy = suite_->path() / ("take " + std::to_string(i) + ".mp4");
    fs::copy_file(clips_ / "person_25fps.mp4", copy, fs::copy_options::overwrite_existing);
    args.push_back(copy.string());
  }
  Command cli(MOVELTA_CLI_PATH, args);
  cli.remove_env("TERM");
  cli.remove_env("MOVELTA_COMFY_URL");
  // The jobs of earlier tests of the suite, if any ran before this one.
  fs::create_directories(data_ / "jobs");
  std::set<fs::path> earlier;
  for (const auto& e : fs::directory_iterator(data_ / "jobs")) earlier.insert(e.path());
  auto child = Child::spawn(cli, Command::Stdio::Null, Command::Stdio::Pipe, Command::Stdio::Pipe);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  // Its output is read as it comes, so that the program never blocks on a full pipe.
  std::string out, err;
  std::thread out_reader([&] { out = drain(child->stdout_fd()); });
  std::thread err_reader([&] { err = drain(child->stderr_fd()); });
  std::string why;
  const bool stopped_in_its_node = wait_for_file(never.string() + ".waiting", [&]() -> std::optional<std::string> {
    if (::kill(child->pid(), 0) != 0) return "movelta-cli ended before the job reached the server's node";
    // A job of this batch that failed before: nothing would release the rest.
    for (const auto& e : fs::directory_iterator(data_ / "jobs")) {
      if (earlier.contains(e.path())) continue;
      auto record = read_job_record(read_file(e.path() / "job.json"));
      if (record && record->job.status == JobStatus::Failed) return record->job.message;
    }
    return std::nullopt;
  }, why);
  b_owner.reset();  // SIGKILL to its process group
  write_file(release, "");
  out_reader.join();
  err_reader.join();
  auto status = child->wait();
  ASSERT_TRUE(stopped_in_its_node) << why << "\n" << out << err;
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 1) << out << err;

  // The final job lines, after the events.
  std::vector<Json> jobs;
  std::map<std::string, std::vector<std::string>> messages;  // of each job's events
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Json value = Json::parse(line);
    if (value.contains("job_id")) {
      messages[value["job_id"]].push_back(value["message"]);
    } else {
      jobs.push_back(value);
    }
  }
  ASSERT_EQ(jobs.size(), 4u) << out;
  int on_stopped = 0;
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.dump());
    const std::string id = job["id"];
    auto record = read_job_record(read_file(data_ / "jobs" / id / "job.json"));
    ASSERT_TRUE(record.ok());
    if (job["status"] == "failed") {
      ++on_stopped;
      EXPECT_EQ(record->job.server, b_url);
      EXPECT_THAT(job["message"].get<std::string>(),
                  ::testing::StartsWith("the ComfyUI server at " + b_url +
                                        " stopped answering during this job, so no further job goes to it: "
                                        "cannot reach " + b_url + "/system_stats: "));
    } else {
      EXPECT_EQ(job["status"], "completed");
      EXPECT_EQ(record->job.server, a_url);
      EXPECT_TRUE(written_by("stays", data_ / "jobs" / id / "mesh.glb"));
      // It never went near the stopped server, not even to be handed back.
      for (const auto& message : messages[id]) EXPECT_THAT(message, ::testing::Not(HasSubstr(b_url)));
    }
  }
  EXPECT_EQ(on_stopped, 1);
}

}  // namespace
}  // namespace movelta
