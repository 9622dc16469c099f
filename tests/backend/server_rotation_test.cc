// A batch over several ComfyUI servers: the rotation's own rules, then a job
// manager over server doubles elsewhere (comfyui_server with folders of its
// own, driven by the comfy-cli double) where a fault must show every time:
// a server that never answers, a job that fails on a healthy server, no
// server left at all. A server stopped in the middle of a job is shown
// against real ComfyUI servers (tests/realrt/remote_jobs_realrt_test.cc).
#include "backend/jobs/server_rotation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "backend/core/files.h"
#include "backend/jobs/jobs.h"
#include "backend/jobs/library.h"
#include "tests/support/event_recorder.h"
#include "tests/support/server_process.h"
#include "tests/support/glb_model.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeTools;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

ComfyServerAddress address(const std::string& url) { return parse_comfy_server_url(url).value(); }

TEST(ServerRotation, AServerLeavesOnceAndTheLastToLeaveSaysWhyOfEach) {
  ServerRotation rotation({address("http://127.0.0.1:9188"), address("http://127.0.0.1:9189"),
                           address("http://127.0.0.1:9190")});
  struct Step {
    const char* url;
    const char* cause;
    std::size_t remaining;
  } steps[] = {
      {"http://127.0.0.1:9189", "it stopped answering", 2},
      {"http://127.0.0.1:9189", "a second cause is not kept", 2},
      {"http://127.0.0.1:7000", "a server of no batch changes nothing", 2},
      {"http://127.0.0.1:9190", "it lacks nodes", 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.cause);
    EXPECT_EQ(rotation.leave(s.url, s.cause), s.remaining);
    EXPECT_FALSE(rotation.empty());
  }
  EXPECT_EQ(rotation.leave("http://127.0.0.1:9188", "cannot reach it"), 0u);
  EXPECT_TRUE(rotation.empty());
  // In the order the servers were given, not the order they left.
  EXPECT_EQ(rotation.none_left_message(),
            "no ComfyUI server is left for this job:\n"
            "http://127.0.0.1:9188 failed: cannot reach it\n"
            "http://127.0.0.1:9189 failed: it stopped answering\n"
            "http://127.0.0.1:9190 failed: it lacks nodes");
}

TEST(ServerRotation, DecidesWhatAWorkerDoesWithItsJob) {
  using Action = ServerRotation::Decision::Action;
  const std::string a = "http://127.0.0.1:9188", b = "http://127.0.0.1:9189";
  ServerRotation rotation({address(a), address(b)});
  int checks = 0;
  auto answers = [&] { ++checks; return Status::success(); };
  auto refuses = [&] { ++checks; return Status(BackendError::other("lacks nodes: SMPLToGLB")); };

  // A failure on a server that answers is the job's own.
  auto own = rotation.after_failure(a, "job_1", "node 7 raised", std::nullopt);
  EXPECT_EQ(own.action, Action::Fail);
  EXPECT_EQ(own.message, "node 7 raised");
  EXPECT_FALSE(own.worker_stops);
  EXPECT_EQ(rotation.before_job(a, answers).action, Action::Run);

  // A server that refuses before the job leaves; the job waits for the other.
  auto handed = rotation.before_job(b, refuses);
  EXPECT_EQ(handed.action, Action::HandBack);
  EXPECT_EQ(handed.message, handed_back_message(b, "lacks nodes: SMPLToGLB"));
  EXPECT_TRUE(handed.worker_stops);

  // The last server stops answering during a job: the job names it, and its
  // worker stays to fail what is still queued, without asking anyone.
  auto gone = rotation.after_failure(a, "job_2", "upload failed", std::string("connection refused"));
  EXPECT_EQ(gone.action, Action::Fail);
  EXPECT_EQ(gone.message, server_failed_message(a, "connection refused", "upload failed"));
  EXPECT_FALSE(gone.worker_stops) << "no other server is left to take the queue";
  EXPECT_TRUE(rotation.empty());
  const int asked = checks;
  auto none = rotation.before_job(a, answers);
  EXPECT_EQ(none.action, Action::Fail);
  EXPECT_EQ(none.message, rotation.none_left_message());
  EXPECT_NE(none.message.find("it stopped answering during job_2 (connection refused)"), std::string::npos);
  EXPECT_EQ(checks, asked) << "no server is asked once none is left";
}

TEST(ServerRotation, TheLastServerToRefuseFailsTheJobInsteadOfHandingItBack) {
  using Action = ServerRotation::Decision::Action;
  const std::string a = "http://127.0.0.1:9188", b = "http://127.0.0.1:9189";
  ServerRotation rotation({address(a), address(b)});
  auto refuses = [] { return Status(BackendError::other("timed out")); };
  auto first = rotation.before_job(a, refuses);
  EXPECT_EQ(first.action, Action::HandBack);
  auto last = rotation.before_job(b, refuses);
  EXPECT_EQ(last.action, Action::Fail);
  EXPECT_FALSE(last.worker_stops);
  EXPECT_EQ(last.message, "no ComfyUI server is left for this job:\n" + a + " failed: timed out\n" + b +
                              " failed: timed out");
}


class SeveralServers : public ::testing::Test {
 protected:
  // A server double elsewhere on a port of its own, whose folders are under
  // <servers>/<name>.
  std::string start_server(const std::string& name) {
    const fs::path base = servers_.path() / name;
    fs::create_directories(base / "output");
    auto server = std::make_unique<testing::ServerProcess>();
    const std::uint16_t port = testing::free_port();
    Command cmd(FakeTools::tool("comfyui_server").string(),
                {"--port", std::to_string(port), "--", "--base-directory", base.string()});
    const std::string failure = server->start(cmd, servers_.path() / (name + ".log"), port, "/system_stats");
    EXPECT_EQ(failure, "");
    const std::string url = server->url;
    running_[url] = std::move(server);
    return url;
  }
  // A URL where nothing answers.
  static std::string nowhere() { return "http://127.0.0.1:" + std::to_string(testing::free_port()); }
  fs::path base_of(const std::string& name) const { return servers_.path() / name; }
  static std::string port_of(const std::string& url) { return url.substr(url.rfind(':') + 1); }

  // A manager over these servers whose events are recorded.
  std::shared_ptr<JobManager> manager(const std::vector<std::string>& urls) {
    AppConfig config = AppConfig::for_data_dir(data_.path());
    config.comfy_cli = FakeTools::tool("comfy");
    std::vector<ComfyServerAddress> servers;
    for (const auto& url : urls) servers.push_back(address(url));
    auto rec = recorder_;
    return JobManager::create(config, servers)->on_event([rec](const ProgressEvent& e) { rec->record(e); });
  }
  // Submits `count` videos and waits until each job has ended; their final
  // records in submission order.
  std::vector<Job> run_batch(const std::shared_ptr<JobManager>& m, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      const fs::path video = videos_.path() / ("clip" + std::to_string(i) + ".mp4");
      write_file(video, "video " + std::to_string(i));
      auto id = m->submit(video, Engine::Sam3dBody);
      EXPECT_TRUE(id.ok()) << id.error().to_string();
      if (id) ids.push_back(*id);
    }
    return wait_all(m, ids);
  }
  std::vector<Job> wait_all(const std::shared_ptr<JobManager>& m, const std::vector<std::string>& ids) {
    std::vector<Job> jobs;
    for (const auto& id : ids) {
      EXPECT_TRUE(recorder_->wait_for([&](const ProgressEvent& e) { return e.job_id == id && is_finished(e.status); }))
          << id << " never ended";
      jobs.push_back(m->status(id).value_or(Job{}));
    }
    return jobs;
  }
  // The comfy-cli double's command words, in call order.
  std::vector<std::string> comfy_words() const {
    std::vector<std::string> words;
    for (const auto& argv : fakes_.argvs("comfy")) words.push_back(argv.at(6));
    return words;
  }
  // The script of a successful run on a server elsewhere: the GLB it writes
  // into its own output folder names the server.
  Json run_on(const std::string& name) const {
    return {{"outputs", {{{"name", "preview3d_00001_.glb"}, {"content", testing::empty_scene_glb("from " + name)}}}}};
  }

  FakeTools fakes_;
  TempDir data_, videos_, servers_;
  std::map<std::string, std::unique_ptr<testing::ServerProcess>> running_;
  std::shared_ptr<testing::EventRecorder> recorder_ = std::make_shared<testing::EventRecorder>();
};

TEST_F(SeveralServers, EachServerRunsOneJobAtATimeAndTheServersRunAtOnce) {
  const std::string a = start_server("a"), b = start_server("b");
  // Each server's first run waits until the other server runs one too, so
  // the batch ends only if both run at the same time; a second run at once
  // on one server fails ("exclusive").
  Json on_a = run_on("a"), on_b = run_on("b");
  on_a.update({{"touch", (fakes_.dir() / "a.running").string()}, {"wait_for", (fakes_.dir() / "b.running").string()}});
  on_b.update({{"touch", (fakes_.dir() / "b.running").string()}, {"wait_for", (fakes_.dir() / "a.running").string()}});
  fakes_.script("comfy", {{"run", {{"exclusive", true}, {"ports", {{port_of(a), on_a}, {port_of(b), on_b}}}}}});
  // A local job of another program holds the local runtime: no remote job waits for it.
  auto local = FileLock::try_acquire(runtime_lock_path(data_.path()));
  ASSERT_TRUE(local.ok() && local->held());

  std::vector<Job> jobs = run_batch(manager({a, b}), 5);
  std::map<std::string, int> per_server;
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.id);
    ASSERT_EQ(job.status, JobStatus::Completed) << job.message;
    ASSERT_TRUE(job.server.has_value());
    ++per_server[*job.server];
    // Its mesh came from the output folder of the server that ran it.
    const std::string name = *job.server == a ? "a" : "b";
    EXPECT_EQ(read_file(data_.path() / "jobs" / job.id / "mesh.glb"), testing::empty_scene_glb("from " + name));
    // ... and the record on disk says which server that was.
    EXPECT_EQ(read_job_record(read_file(data_.path() / "jobs" / job.id / "job.json"))->job.server, job.server);
  }
  EXPECT_EQ(per_server.size(), 2u);
  EXPECT_EQ(per_server[a] + per_server[b], 5);
}

TEST_F(SeveralServers, AServerThatDoesNotAnswerLeavesAndItsJobGoesToAnother) {
  const std::string a = start_server("a"), gone = nowhere();
  // The live server finishes nothing until the other one has left.
  Json on_a = run_on("a");
  on_a["wait_for"] = (fakes_.dir() / "release").string();
  fakes_.script("comfy", {{"run", {{"ports", {{port_of(a), on_a}}}}}});
  auto m = manager({gone, a});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    write_file(videos_.path() / "v.mp4", "video");
    ids.push_back(m->submit(videos_.path() / "v.mp4", Engine::Sam3dBody).value());
  }
  const std::string notice = "queued: the ComfyUI server at " + gone + " left this batch (cannot reach " + gone +
                             "/system_stats: ";
  ASSERT_TRUE(recorder_->wait_for([&](const ProgressEvent& e) {
    return e.status == JobStatus::Queued && e.message.starts_with(notice) &&
           e.message.ends_with("); another server takes this job");
  }));
  write_file(fakes_.dir() / "release", "");

  for (const Job& job : wait_all(m, ids)) {
    SCOPED_TRACE(job.id);
    EXPECT_EQ(job.status, JobStatus::Completed) << job.message;
    EXPECT_EQ(job.server, a);
  }
  // Nothing of a job ever went to the server that left: every prompt ran on the other.
  const auto prompts = fakes_.argvs("comfyui_server");
  EXPECT_EQ(prompts.size(), ids.size());
  for (const auto& argv : prompts) EXPECT_THAT(argv, ::testing::Contains(port_of(a)));
}

TEST_F(SeveralServers, AJobThatFailsOnAHealthyServerLeavesTheServerInTheRotation) {
  const std::string a = start_server("a"), gone = nowhere();
  // The first run on the live server is rejected by it; the others complete.
  Json rejected = run_on("a");
  rejected.update({{"ok", false}, {"error", {{"message", "fov must be positive"}, {"node", "7"}}}});
  fakes_.script("comfy", {{"run", {{"calls", {rejected, run_on("a")}}}}});

  std::vector<Job> jobs = run_batch(manager({a, gone}), 3);
  int failed = 0;
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.id);
    EXPECT_EQ(job.server, a);
    if (job.status == JobStatus::Failed) {
      ++failed;
      // The job's own error, and nothing about the server, which still answers.
      EXPECT_EQ(job.message,
                "SAM3DBody_Predict (node 7): fov must be positive\n"
                "node 7 (SAM3DBody_Predict): RuntimeError: fov must be positive\n"
                "  File \"execution.py\", line 496, in execute");
    } else {
      EXPECT_EQ(job.status, JobStatus::Completed) << job.message;
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(fakes_.prompts().size(), 3u) << "the server took the jobs after the failed one";
}

TEST_F(SeveralServers, WhenNoServerIsLeftEveryJobFailsWithTheReasonOfEach) {
  const std::string first = nowhere(), second = nowhere();
  auto m = manager({first, second});
  std::vector<Job> jobs = run_batch(m, 3);
  // A job submitted once the batch has no server fails the same way.
  write_file(videos_.path() / "late.mp4", "video");
  jobs.push_back(wait_all(m, {m->submit(videos_.path() / "late.mp4", Engine::Sam3dBody).value()}).front());

  for (const Job& job : jobs) {
    SCOPED_TRACE(job.id);
    EXPECT_EQ(job.status, JobStatus::Failed);
    EXPECT_EQ(job.server, std::nullopt) << "no server took it";
    // The reason of each server, in the order given.
    std::vector<std::string> lines;
    std::istringstream message(job.message);
    for (std::string line; std::getline(message, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << job.message;
    EXPECT_EQ(lines[0], "no ComfyUI server is left for this job:");
    EXPECT_THAT(lines[1], StartsWith(first + " failed: cannot reach " + first + "/system_stats: "));
    EXPECT_THAT(lines[2], StartsWith(second + " failed: cannot reach " + second + "/system_stats: "));
  }
  EXPECT_TRUE(comfy_words().empty()) << "comfy-cli was not called";
  EXPECT_TRUE(fakes_.prompts().empty()) << "nothing was run";
}

}  // namespace
}  // namespace movelta
