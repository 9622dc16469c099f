// Jobs on a ComfyUI server elsewhere, through the real comfy-cli: a real
// ComfyUI started here from folders of its own, which the app's data
// directory does not contain, so every result must come over HTTP.
//
// MOVELTA_REALRT_DIR names a runtime assembled by ../shared/realrt/assemble;
// without it every test here is skipped.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/runtime/http.h"
#include "backend/jobs/jobs.h"
#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class RemoteServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* dir = std::getenv("MOVELTA_REALRT_DIR");
    if (!dir || !*dir) return;
    realrt_ = fs::path(dir);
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
  EXPECT_THAT(run->out, HasSubstr(" completed\n  glb " + (data_ / "jobs").string()));
  auto answer = http_get(server_->url + "/system_stats", 5s);
  EXPECT_TRUE(answer.ok() && answer->status == 200) << "the batch leaves a server that is not its own running";

  // The status names the server from the setting.
  Command status(MOVELTA_CLI_PATH, {"runtime", "status", "--data-dir", data_.string()});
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

}  // namespace
}  // namespace movelta
