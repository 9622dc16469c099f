// The job engine and movelta-cli against the real comfy-cli and a real
// ComfyUI server (CPU only), with the stand-in node packs of
// tests/realrt/standins in place of the machine-learning packs.
//
// MOVELTA_REALRT_DIR names a runtime assembled by ../shared/realrt/assemble;
// without it every test here is skipped. ./scripts/run-tests sets it up.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/jobs/artifacts.h"
#include "backend/provisioning/body_models.h"
#include "backend/runtime/http.h"
#include "backend/jobs/jobs.h"
#include "backend/jobs/library.h"
#include "backend/jobs/pipeline/pipeline.h"
#include "backend/jobs/run_timings.h"
#include "backend/jobs/stages.h"
#include "tests/support/event_recorder.h"
#include "tests/support/test_support.h"
#include "tests/support/realrt_dir.h"

namespace movelta {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;


// The JSON chunk of a binary glTF file; null when the file is none.
Json glb_json(const std::string& bytes) {
  // The file header takes 12 bytes and the first chunk's length and type 8 more, so the chunk's
  // data starts at byte 20 and anything shorter cannot be read.
  if (bytes.size() < 20 || bytes.compare(0, 4, "glTF") != 0) return nullptr;
  std::uint32_t length = 0, type = 0;
  std::memcpy(&length, bytes.data() + 12, 4);
  std::memcpy(&type, bytes.data() + 16, 4);
  // A first chunk of another type, or one that claims more bytes than the file has, yields null.
  if (type != 0x4E4F534A || 20 + length > bytes.size()) return nullptr;
  // Parsing without exceptions turns broken JSON into a discarded value, not null; the callers'
  // is_object() check rejects both.
  return Json::parse(bytes.substr(20, length), nullptr, false);
}

// Per node of the scene: its name, and for the node of its skinned mesh the
// mesh's vertex count, its number of morph targets and the component types
// of its joints and indices.
struct SceneBody {
  std::string name;
  std::string mesh_node;
  std::size_t bones = 0;
  int vertices = 0;
  std::size_t targets = 0;
  int joint_type = 0, index_type = 0;
  bool second_influences = false;
};

std::vector<SceneBody> scene_bodies(const Json& gltf) {
  std::vector<SceneBody> out;
  for (int root : gltf["scenes"][0]["nodes"]) {
    const Json& node = gltf["nodes"][root];
    SceneBody body;
    body.name = node.value("name", "");
    for (int child : node.value("children", Json::array())) {
      const Json& c = gltf["nodes"][child];
      if (!c.contains("skin")) continue;
      body.mesh_node = c.value("name", "");
      body.bones = gltf["skins"][c["skin"].get<int>()]["joints"].size();
      const Json& primitive = gltf["meshes"][c["mesh"].get<int>()]["primitives"][0];
      const Json& attributes = primitive["attributes"];
      body.vertices = gltf["accessors"][attributes["POSITION"].get<int>()]["count"];
      body.targets = primitive.value("targets", Json::array()).size();
      body.joint_type = gltf["accessors"][attributes["JOINTS_0"].get<int>()]["componentType"];
      body.index_type = gltf["accessors"][primitive["indices"].get<int>()]["componentType"];
      body.second_influences = attributes.contains("JOINTS_1") && attributes.contains("WEIGHTS_1");
    }
    out.push_back(body);
  }
  return out;
}

constexpr int kUnsignedByte = 5121, kUnsignedShort = 5123, kUnsignedInt = 5125;

// The last keyframe time of a GLB's first animation.
double clip_end(const Json& gltf) {
  // A sampler's input names the accessor with the keyframe times, whose max is the last time in
  // seconds. Nothing is checked here, so callers must first make sure that the value is an object.
  const Json& sampler = gltf["animations"][0]["samplers"][0];
  return gltf["accessors"][sampler["input"].get<int>()]["max"][0].get<double>();
}

class RealRuntime : public ::testing::Test {
 protected:
  // Set up once: the stand-ins in the assembled workspace, their model files,
  // the test clips, and a data directory whose workspace is that runtime.
  static void SetUpTestSuite() {
    const auto dir = testing::realrt_dir();
    if (!dir) return;
    realrt_ = *dir;
    repo_ = realrt_ / "ComfyUI";
    suite_ = new TempDir();
    clips_ = suite_->path() / "clips";
    home_ = new ScopedEnv("HOME", (suite_->path() / "home").string());
    fs::create_directories(suite_->path() / "home");
    Command fixtures((repo_ / ".venv" / "bin" / "python").string(),
                     {(fs::path(MOVELTA_SOURCE_DIR) / "tests" / "realrt" / "make_fixtures.py").string(), repo_.string(),
                      "--install-nodes", "--body-models", (suite_->path() / "smplx").string(), "--videos",
                      clips_.string()});
    auto made = run_capture(fixtures);
    if (!made || !made->status.success()) {
      setup_error_ = "make_fixtures.py failed: " + (made ? made->err : made.error().to_string());
      return;
    }
    fs::remove(repo_ / kControl);
    // The official SMPL-X archive holds the models under models/smplx/.
    std::vector<std::pair<std::string, std::string>> entries;
    for (const char* name : {"SMPLX_FEMALE.npz", "SMPLX_MALE.npz", "SMPLX_NEUTRAL.npz"}) {
      entries.emplace_back(std::string("models/smplx/") + name, read_file(suite_->path() / "smplx" / name));
    }
    testing::write_zip(suite_->path() / "models_smplx_v1_1.zip", entries);

    // The data directory: comfy-cli and the workspace are the assembled ones.
    data_ = suite_->path() / "Movelta";
    fs::create_directories(data_ / "bin");
    fs::create_symlink(realrt_ / "bin" / "comfy", data_ / "bin" / "comfy");
    fs::create_symlink(repo_, data_ / "comfy");
    port_ = testing::free_port();
    (void)write_runtime_device(data_, Device::Cpu);
    fs::remove_all(body_models_dir(data_ / "comfy"));
  }

  static void TearDownTestSuite() {
    // The stop goes through the comfy link in data_, so it has to come before suite_ is deleted.
    // Without a runtime there is nothing to stop.
    if (suite_) {
      (void)ComfyCli::from_config(base_config()).stop();
      fs::remove(repo_ / kControl);
    }
    delete home_;
    delete suite_;
    home_ = nullptr;
    suite_ = nullptr;
  }

  void SetUp() override {
    if (realrt_.empty()) GTEST_SKIP() << "MOVELTA_REALRT_DIR is not set: no real runtime to test against";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  // Returned by value, so a test can change its copy, as the CUDA test does, without touching the
  // others.
  static AppConfig base_config() {
    AppConfig config = AppConfig::for_data_dir(data_);
    config.comfy_cli = data_ / "bin" / "comfy";
    config.comfy_port = port_;
    config.device = Device::Cpu;
    return config;
  }

  // A manager on the test's configuration whose events are recorded.
  std::shared_ptr<JobManager> manager(const AppConfig& config) {
    auto rec = recorder_;
    return JobManager::create(config)->on_event([rec](const ProgressEvent& e) { rec->record(e); });
  }

  // Runs one job to its end and returns its final record.
  Job run_job(const std::shared_ptr<JobManager>& m, const fs::path& video, Engine engine) {
    auto id = m->submit(video, engine);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    // An empty Job stands for a failed submit; the function returns a value, so it cannot use
    // ASSERT.
    if (!id) return {};
    // On a timeout the test goes on, and the status read below is whatever the job has reached by
    // then.
    EXPECT_TRUE(recorder_->wait_done(*id, 600s)) << "the job did not end";
    return m->status(*id).value_or(Job{});
  }

  static void control(const Json& entries) { write_file(repo_ / kControl, entries.dump()); }
  static void stop_server() { (void)ComfyCli::from_config(base_config()).stop(); }
  // The server of the test's configuration, launched unless it runs.
  static ComfyServer launched_server() {
    const ComfyCli cli = ComfyCli::from_config(base_config());
    auto launched = cli.launch_background();
    EXPECT_TRUE(launched.ok()) << launched.error().to_string();
    return ComfyServer(parse_comfy_server_url(cli.base_url()).value());
  }
  static void add_body_models() {
    auto added = movelta::add_body_models(data_ / "comfy", {suite_->path() / "models_smplx_v1_1.zip"});
    ASSERT_TRUE(added.ok()) << added.error().to_string();
  }
  static fs::path clip(const std::string& name) { return clips_ / name; }
  static fs::path job_dir(const std::string& id) { return data_ / "jobs" / id; }

  static constexpr const char* kControl = "standin-control.json";
  static inline fs::path realrt_, repo_, clips_, data_;
  static inline TempDir* suite_ = nullptr;
  static inline ScopedEnv* home_ = nullptr;
  static inline std::uint16_t port_ = 0;
  static inline std::string setup_error_;

  std::shared_ptr<testing::EventRecorder> recorder_ = std::make_shared<testing::EventRecorder>();
};

TEST_F(RealRuntime, EachPipelinesStagesListItsNodesInTheOrderComfyUIRunsThem) {
  // ComfyUI runs the nodes an output node needs depth first, not by id: the
  // stages went back and forth when the tables listed nodes by id.
  if (!missing_body_models(data_ / "comfy").empty()) add_body_models();
  PromptRunner runner(launched_server());
  // A video of its own, so that no node is cached from an earlier test.
  TempDir tmp;
  const fs::path video = tmp / "order.mp4";
  fs::copy_file(clip("person_25fps.mp4"), video);
  auto uploaded = runner.server().upload(video);
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().to_string();
  const pipeline::WorkflowInputs inputs{*uploaded, *uploaded, 25};
  for (const pipeline::Pipeline* p : {&pipeline::kMask, &pipeline::kGvhmr, &pipeline::kSam3dBody}) {
    SCOPED_TRACE(p->name);
    auto workflow = pipeline::instantiate(*p, inputs);
    ASSERT_TRUE(workflow.ok());
    std::vector<std::string> ran, cached;
    auto run = runner.run(*workflow, [&](Json event) {
      const std::string type = event.value("type", "");
      auto node = node_id_from_event(event);
      if (type == "executing" && node) ran.push_back(*node);
      if (type == "execution_cached" && node) cached.push_back(*node);
    });
    ASSERT_TRUE(run.ok()) << run.error().to_string();
    // The table's order, but for the nodes served from ComfyUI's cache
    // (those a graph before it ran with the same inputs).
    std::vector<std::string> listed;
    for (const auto& s : p->stages) {
      if (std::find(cached.begin(), cached.end(), s.node) == cached.end()) listed.emplace_back(s.node);
    }
    EXPECT_EQ(ran, listed);
    EXPECT_EQ(ran, run->executed_node_ids);
  }
}

TEST_F(RealRuntime, TheBodyModelIsExplainedUntilItIsAdded) {
  auto m = manager(base_config());
  Job refused = run_job(m, clip("person_25fps.mp4"), Engine::Gvhmr);
  EXPECT_EQ(refused.status, JobStatus::Failed);
  EXPECT_EQ(refused.message,
            body_models_needed_message({"SMPLX_FEMALE.npz", "SMPLX_MALE.npz", "SMPLX_NEUTRAL.npz"}));
  // This holds because no earlier test has started the shared server.
  EXPECT_FALSE(ComfyCli::from_config(base_config()).server_running()) << "nothing was started for it";

  // The official archive, as the user downloaded it.
  add_body_models();
  EXPECT_TRUE(missing_body_models(data_ / "comfy").empty());
}

TEST_F(RealRuntime, Sam3dBodyJobEndToEnd) {
  auto m = manager(base_config());
  Job job = run_job(m, clip("person_25fps.mp4"), Engine::Sam3dBody);
  ASSERT_EQ(job.status, JobStatus::Completed) << job.message;
  ASSERT_EQ(job.artifacts.size(), 1u);
  EXPECT_EQ(job.artifacts[0].kind, ArtifactKind::Glb);
  EXPECT_EQ(job.artifacts[0].path, job_dir(job.id) / "mesh.glb");

  // The clip's 40 frames at its own 25 fps: the animation lasts 39/25 s.
  Json gltf = glb_json(read_file(job.artifacts[0].path));
  ASSERT_TRUE(gltf.is_object()) << "mesh.glb is no binary glTF";
  EXPECT_NEAR(clip_end(gltf), 39.0 / 25.0, 1e-3);
  EXPECT_EQ(Json::parse(read_file(job_dir(job.id) / "workflow.json"))["9"]["inputs"]["fps"], 25);
  // Shaped like the real node's file: one person, its 127 bones and the
  // skinned mesh with two influence sets and the face's morph targets.
  const auto bodies = scene_bodies(gltf);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].name, "track00");
  EXPECT_EQ(bodies[0].mesh_node, "track00_mesh");
  EXPECT_EQ(bodies[0].bones, 127u);
  EXPECT_EQ(bodies[0].vertices, 18439);
  EXPECT_EQ(bodies[0].targets, 72u);
  EXPECT_EQ(bodies[0].joint_type, kUnsignedShort);
  EXPECT_EQ(bodies[0].index_type, kUnsignedInt);
  EXPECT_TRUE(bodies[0].second_influences);

  // The real run moved the job through the stages of its nodes.
  std::vector<std::optional<Stage>> stages;
  for (const auto& e : recorder_->of(job.id)) {
    if (stages.empty() || stages.back() != e.stage) stages.push_back(e.stage);
  }
  for (Stage s : {Stage::DetectingPerson, Stage::EstimatingMotion, Stage::BuildingMesh, Stage::Finalizing}) {
    EXPECT_NE(std::find(stages.begin(), stages.end(), s), stages.end()) << to_string(s);
  }

  RuntimeStatus st = m->runtime_status();
  EXPECT_TRUE(st.server_running);
  EXPECT_EQ(st.server_url, "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(st.device, "cpu");
}

TEST_F(RealRuntime, GvhmrJobEndToEndAndItsMaskIsReused) {
  if (!missing_body_models(data_ / "comfy").empty()) add_body_models();
  auto m = manager(base_config());
  Job job = run_job(m, clip("person_60fps.mp4"), Engine::Gvhmr);
  ASSERT_EQ(job.status, JobStatus::Completed) << job.message;
  const fs::path dir = job_dir(job.id);
  std::vector<ArtifactKind> kinds;
  for (const auto& a : job.artifacts) kinds.push_back(a.kind);
  EXPECT_THAT(kinds, ::testing::UnorderedElementsAre(ArtifactKind::Glb, ArtifactKind::SmplParamsNpz));
  Json gltf = glb_json(read_file(dir / "mesh.glb"));
  ASSERT_TRUE(gltf.is_object());
  EXPECT_NEAR(clip_end(gltf), 89.0 / 60.0, 1e-3) << "the animation runs at the clip's 60 fps";
  // Shaped like SMPLToGLB's file: an Armature over 22 joints and 6,890 vertices.
  const auto bodies = scene_bodies(gltf);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].name, "Armature");
  EXPECT_EQ(bodies[0].mesh_node, "SMPLMesh");
  EXPECT_EQ(bodies[0].bones, 22u);
  EXPECT_EQ(bodies[0].vertices, 6890);
  EXPECT_EQ(bodies[0].joint_type, kUnsignedByte);
  EXPECT_EQ(bodies[0].index_type, kUnsignedShort);
  EXPECT_FALSE(bodies[0].second_influences);
  EXPECT_EQ(Json::parse(read_file(dir / "mask_workflow.json"))["8"]["inputs"]["frame_rate"], 60);
  EXPECT_EQ(Json::parse(read_file(dir / "workflow.json"))["5"]["inputs"]["fps"], 60);

  // The mask is a video (the node writes a picture of its first frame too).
  std::vector<fs::path> cached;
  for (const auto& e : fs::directory_iterator(data_ / "mask_cache")) cached.push_back(e.path());
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].extension(), ".mp4");
  EXPECT_EQ(read_file(cached[0]).substr(4, 4), "ftyp");

  Job again = run_job(m, clip("person_60fps.mp4"), Engine::Gvhmr);
  ASSERT_EQ(again.status, JobStatus::Completed) << again.message;
  EXPECT_FALSE(fs::exists(job_dir(again.id) / "mask_workflow.json")) << "the cached mask is used";
}

TEST_F(RealRuntime, GvhmrsOwnFailureIsFoundInTheServersLog) {
  if (!missing_body_models(data_ / "comfy").empty()) add_body_models();
  control({{"GVHMRInference", {{"fail", "no person could be followed"}}}});
  auto m = manager(base_config());
  Job job = run_job(m, clip("person_25fps.mp4"), Engine::Gvhmr);
  fs::remove(repo_ / kControl);
  ASSERT_EQ(job.status, JobStatus::Failed);
  // The node reports nothing itself; the run fails one node later, and the
  // cause comes from the log of the server Movelta launched.
  EXPECT_THAT(job.message, StartsWith("SMPLToGLB (node 5): npz_path is required\n"
                                      "GVHMR Inference failed: no person could be followed\n"));
  EXPECT_THAT(job.message, HasSubstr("RuntimeError: no person could be followed"));
  EXPECT_LE(std::count(job.message.begin(), job.message.end(), '\n'), 22);
}

TEST_F(RealRuntime, TheBarMovesWithinAStageByANodesBarAndByTheServersLog) {
  // SAM3's tracking reports each of the clip's 90 frames (comfy-cli passes
  // on ten reports a second); GVHMR's inference sends nothing, as the real
  // one, and tells its three chunks of each pass in the log of the server
  // Movelta launched, each chunk taking seconds: longer than the job's look
  // at the log, once a second.
  if (!missing_body_models(data_ / "comfy").empty()) add_body_models();
  fs::remove(data_ / kRunTimingsName);  // no guess from the earlier jobs here
  fs::remove_all(data_ / "mask_cache");  // the mask is made again
  control({{"SAM3_VideoTrack", {{"step_sleep", 0.05}}}, {"GVHMRInference", {{"silent", true}, {"step_sleep", 0.1}}}});
  auto m = manager(base_config());
  Job job = run_job(m, clip("person_60fps.mp4"), Engine::Gvhmr);
  fs::remove(repo_ / kControl);
  ASSERT_EQ(job.status, JobStatus::Completed) << job.message;

  // Within "detecting person" the bar moved by the tracking's reports, and
  // within "estimating motion", past the loaders' shares, by the log alone.
  const float inference_begins = stage_share(Stage::EstimatingMotion, 3.0f / 23);
  std::set<float> detecting, estimating;
  bool left_told = false;
  float shown = 0.0f;
  for (const ProgressEvent& e : recorder_->of(job.id)) {
    SCOPED_TRACE(std::string(e.stage ? to_string(*e.stage) : "-") + " " + std::to_string(e.progress));
    EXPECT_GE(e.progress, shown);
    shown = e.progress;
    EXPECT_FALSE(e.estimated);
    if (e.status == JobStatus::Processing) {
      EXPECT_TRUE(e.elapsed_seconds.has_value());
    }
    if (e.stage == Stage::DetectingPerson && e.progress > 0.30f && e.progress < 0.60f) detecting.insert(e.progress);
    if (e.stage == Stage::EstimatingMotion && e.progress > inference_begins && e.progress < 0.85f) {
      estimating.insert(e.progress);
      // Its pace by its lines: the time left, though no run here timed it.
      left_told |= e.seconds_left.has_value();
    }
  }
  EXPECT_GE(detecting.size(), 3u);
  EXPECT_GE(estimating.size(), 3u);
  EXPECT_TRUE(left_told);
  EXPECT_TRUE(job.elapsed_seconds.has_value());
  EXPECT_EQ(job.seconds_left, std::nullopt);
  // The runs' times are kept for the next job on this machine's CPU.
  const Json timings = Json::parse(read_file(data_ / kRunTimingsName));
  EXPECT_TRUE(timings["gvhmr"]["cpu"]["gvhmr"].contains("4")) << timings.dump();
  EXPECT_TRUE(timings["gvhmr"]["cpu"]["mask"].contains("5")) << timings.dump();
}

TEST_F(RealRuntime, ARejectedGraphNamesTheNodeAndWhy) {
  // A workflow the server itself rejects: a video that was never uploaded.
  const Json graph = {{"1", {{"class_type", "LoadVideo"}, {"inputs", {{"file", "never uploaded.mp4"}}}}},
                      {"2", {{"class_type", "GetVideoComponents"}, {"inputs", {{"video", {"1", 0}}}}}},
                      {"3", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"2", 0}}, {"filename_prefix", "x"}}}}}};
  auto run = run_prompt(launched_server(), graph, {}, [](Json) {});
  ASSERT_FALSE(run.ok());
  EXPECT_THAT(run.error().to_string(),
              HasSubstr("node 1 (LoadVideo): Custom validation failed for node: file - Invalid video file: "
                        "never uploaded.mp4"));

  // A model file gone from the runtime: ComfyUI's check of the graph names it.
  TempDir tmp;
  const fs::path model = repo_ / "models" / "detection" / "sam_3d_body_dinov3_bf16.safetensors";
  fs::rename(model, tmp / "model");
  auto m = manager(base_config());
  Job job = run_job(m, clip("person_25fps.mp4"), Engine::Sam3dBody);
  fs::rename(tmp / "model", model);
  ASSERT_EQ(job.status, JobStatus::Failed);
  EXPECT_EQ(job.message, "Workflow has 1 validation error(s)\nnode 6 (SAM3DBody_Loader): Value not in list: "
                         "model_file: 'sam_3d_body_dinov3_bf16.safetensors' not in []");
  EXPECT_EQ(job.headline, "the model file sam_3d_body_dinov3_bf16.safetensors is missing");
  EXPECT_EQ(job.hint, "run the runtime install again");
}

TEST_F(RealRuntime, AnIdleRunSaysHowToGiveItLonger) {
  ScopedEnv limit("MOVELTA_RUN_IDLE_TIMEOUT", "3");
  control({{"SAM3DBody_Predict", {{"sleep", 8}, {"silent", true}}}});
  auto m = manager(base_config());
  Job job = run_job(m, clip("person_25fps.mp4"), Engine::Sam3dBody);
  fs::remove(repo_ / kControl);
  ASSERT_EQ(job.status, JobStatus::Failed);
  EXPECT_EQ(job.message, "ComfyUI sent nothing for 3 s, the longest silence a run may have. A slow "
                         "machine may need longer: set MOVELTA_RUN_IDLE_TIMEOUT to more seconds.");
  EXPECT_EQ(job.headline, "ComfyUI sent nothing for 3 s");
  EXPECT_EQ(job.hint, "a slow machine may need longer: set MOVELTA_RUN_IDLE_TIMEOUT to more seconds");
  // Movelta gave up waiting, not the server: the run was taken off it, so
  // the next job does not queue behind it.
  const std::string url = ComfyCli::from_config(base_config()).base_url();
  Json queue;
  for (int i = 0; i < 600; ++i) {
    auto answer = http_get(url + "/queue", 5s);
    ASSERT_TRUE(answer.ok());
    queue = Json::parse(answer->body);
    if (queue["queue_running"].empty() && queue["queue_pending"].empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(queue["queue_running"].empty());
  auto history = http_get(url + "/history?max_items=1", 5s);
  ASSERT_TRUE(history.ok());
  Json last = Json::parse(history->body).begin().value();
  EXPECT_THAT(last["status"]["messages"].dump(), HasSubstr("execution_interrupted")) << "stopped, not finished";
}

TEST_F(RealRuntime, ARunningJobIsCancelledAndLeavesTheServerIdle) {
  // The stand-in of SAM 3D Body waits for a file that never comes, looking
  // for an interrupt as it waits, as real nodes do between steps.
  const fs::path never = suite_->path() / "never";
  control({{"SAM3DBody_Predict", {{"wait_for", never.string()}}}});
  auto m = manager(base_config());
  auto id = m->submit(clip("person_25fps.mp4"), Engine::Sam3dBody);
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  const fs::path begun = never.string() + ".waiting";
  for (int i = 0; i < 6000 && !fs::exists(begun); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(begun)) << "the node never began";
  ASSERT_TRUE(m->cancel(*id).ok());
  ASSERT_TRUE(recorder_->wait_done(*id, 120s)) << "the cancelled job did not end";
  fs::remove(repo_ / kControl);
  fs::remove(begun);
  const Job job = m->status(*id).value_or(Job{});
  EXPECT_EQ(job.status, JobStatus::Cancelled);
  EXPECT_EQ(job.stage, Stage::EstimatingMotion);
  EXPECT_EQ(job.message, "cancelled while estimating motion");
  // The server took the prompt off: nothing runs or waits there.
  const std::string url = ComfyCli::from_config(base_config()).base_url();
  auto answer = http_get(url + "/queue", 5s);
  ASSERT_TRUE(answer.ok());
  const Json queue = Json::parse(answer->body);
  EXPECT_TRUE(queue["queue_running"].empty()) << queue.dump();
  EXPECT_TRUE(queue["queue_pending"].empty()) << queue.dump();
  // The runtime is free for the next job.
  Job next = run_job(m, clip("person_25fps.mp4"), Engine::Sam3dBody);
  EXPECT_EQ(next.status, JobStatus::Completed) << next.message;
}

TEST_F(RealRuntime, AMissingNodeClassStopsTheJobBeforeItRuns) {
  if (!missing_body_models(data_ / "comfy").empty()) add_body_models();
  stop_server();
  TempDir aside;
  const fs::path pack = repo_ / "custom_nodes" / "ComfyUI-MotionCapture";
  fs::rename(pack, aside / "pack");
  auto m = manager(base_config());
  Job job = run_job(m, clip("person_25fps.mp4"), Engine::Gvhmr);
  stop_server();
  fs::rename(aside / "pack", pack);
  ASSERT_EQ(job.status, JobStatus::Failed);
  EXPECT_EQ(job.message,
            "the runtime lacks nodes: GVHMRInference, LoadGVHMRModels, SMPLToGLB (run the runtime install again)");
  EXPECT_EQ(job.headline, "the runtime lacks the nodes GVHMRInference, LoadGVHMRModels, SMPLToGLB");
  EXPECT_FALSE(fs::exists(job_dir(job.id) / "mask_workflow.json")) << "nothing ran";
}

TEST_F(RealRuntime, AFailedLaunchShowsTheServersOwnWords) {
  stop_server();
  // A runtime recorded as CUDA: ComfyUI starts without --cpu on a torch
  // that has no CUDA.
  AppConfig cuda = base_config();
  cuda.device = Device::Cuda;
  auto m = manager(cuda);
  Job job = run_job(m, clip("person_25fps.mp4"), Engine::Sam3dBody);
  ASSERT_EQ(job.status, JobStatus::Failed);
  EXPECT_THAT(job.message,
              StartsWith("comfy-cli command failed: launch\nstderr: Execution error: failed to launch ComfyUI\n"));
  EXPECT_THAT(job.message, HasSubstr("AssertionError: Torch not compiled with CUDA enabled"));
  // The last line of the server's log, below comfy-cli's words.
  EXPECT_EQ(job.headline, "ComfyUI could not start: AssertionError: Torch not compiled with CUDA enabled");
}

TEST_F(RealRuntime, StopEndsMoveltasServerAndNoOtherOne) {
  // A ComfyUI the user runs through comfy-cli, recorded in the user's own
  // comfy-cli folder: a process Movelta must not stop.
  pid_t users = ::fork();
  if (users == 0) {
    ::execl("/bin/sleep", "sleep", "120", nullptr);
    // Reached only if execl fails. _Exit ends the child without running the exit handlers it
    // inherited from the test program.
    std::_Exit(127);
  }
  const fs::path users_record = fs::path(std::getenv("HOME")) / ".config" / "comfy-cli" / "config.ini";
  const std::string record =
      "[DEFAULT]\nbackground = ('127.0.0.1', " + std::to_string(port_ + 1) + ", " + std::to_string(users) + ")\n";
  // The record names another port and another process than Movelta's server, so a stop that went
  // by this file would hit the sleeping child.
  write_file(users_record, record);

  ComfyCli cli = ComfyCli::from_config(base_config());
  ASSERT_TRUE(cli.launch_background().ok());
  EXPECT_TRUE(cli.launched_server_recorded());
  ASSERT_TRUE(cli.stop());
  EXPECT_FALSE(cli.server_running()) << "stop returns once the port is free";
  EXPECT_FALSE(cli.launched_server_recorded());

  // Signal 0 is not delivered; kill only reports whether the process exists.
  EXPECT_EQ(::kill(users, 0), 0) << "the user's server was left alone";
  EXPECT_EQ(read_file(users_record), record);
  ::kill(users, SIGKILL);
  ::waitpid(users, nullptr, 0);
}

TEST_F(RealRuntime, MoveltaCliProcessesBothEnginesWithTheRealTools) {
  if (!missing_body_models(data_ / "comfy").empty()) add_body_models();
  auto cli = [&](std::vector<std::string> args) {
    Command cmd(MOVELTA_CLI_PATH, std::move(args));
    cmd.set_env("MOVELTA_TEST_COMFY_PORT", std::to_string(port_));
    cmd.remove_env("TERM");
    auto out = run_capture(cmd);
    EXPECT_TRUE(out.ok());
    return out ? std::move(out).value() : Output{};
  };
  Output status = cli({"runtime", "status", "--json", "--data-dir", data_.string()});
  EXPECT_EQ(status.status.code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("\"device\":\"cpu\""));

  for (const char* engine : {"sam3dbody", "gvhmr"}) {
    SCOPED_TRACE(engine);
    Output run = cli({"process", "--data-dir", data_.string(), "--engine", engine, clip("person_25fps.mp4").string()});
    EXPECT_EQ(run.status.code, 0) << run.out << run.err;
    // "… completed (90 frames in 4 s)", its mesh below.
    EXPECT_THAT(run.out, HasSubstr(" completed ("));
    EXPECT_THAT(run.out, HasSubstr(")\n  glb "));
    // The batch stops the server it used.
    EXPECT_FALSE(ComfyCli::from_config(base_config()).server_running());
  }
}

// What the user reaches from another terminal or a pipe, with the real
// comfy-cli launching and stopping the real server.
TEST_F(RealRuntime, MoveltaCliBatchesAreCancelledOrCutShortAndLeaveNoServer) {
  const fs::path never = suite_->path() / "never";
  const fs::path begun = never.string() + ".waiting";
  control({{"SAM3DBody_Predict", {{"wait_for", never.string()}}}});
  auto cli = [&](std::vector<std::string> args) {
    Command cmd(MOVELTA_CLI_PATH, std::move(args));
    cmd.set_env("MOVELTA_TEST_COMFY_PORT", std::to_string(port_));
    cmd.remove_env("TERM");
    return cmd;
  };
  // A batch whose one job waits in its node; the job's id.
  auto start = [&](std::optional<Child>& batch) -> std::string {
    fs::remove(begun);
    auto spawned = Child::spawn(cli({"process", "--json", "--data-dir", data_.string(), "--engine", "sam3dbody",
                                     clip("person_25fps.mp4").string()}),
                                Command::Stdio::Null, Command::Stdio::Pipe, Command::Stdio::Null);
    EXPECT_TRUE(spawned.ok());
    if (!spawned) return "";
    batch.emplace(std::move(*spawned));
    for (int i = 0; i < 1200 && !fs::exists(begun); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fs::exists(begun)) << "the node never began";
    std::string newest;
    for (const auto& e : fs::directory_iterator(data_ / "jobs")) {
      const std::string id = e.path().filename().string();
      if (is_job_id(id) && id > newest) newest = id;
    }
    return newest;
  };
  auto kept = [&](const std::string& id) {
    auto record = read_job_record(read_file(job_dir(id) / "job.json"));
    return record ? record->job.message : record.error().to_string();
  };
  const ComfyCli local = ComfyCli::from_config(base_config());

  {
    std::optional<Child> batch;
    const std::string id = start(batch);
    ASSERT_FALSE(id.empty());
    // While the job runs, the server is not stopped under it.
    auto refused = run_capture(cli({"runtime", "stop", "--data-dir", data_.string()}));
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status.code, 1);
    EXPECT_THAT(refused->err, StartsWith("movelta-cli: " + id + " runs on the ComfyUI server at " + local.base_url()));
    // Cancelled from a second terminal: the node is interrupted, the batch
    // ends and stops its server.
    auto cancelled = run_capture(cli({"jobs", "cancel", "--data-dir", data_.string(), id}));
    ASSERT_TRUE(cancelled.ok());
    EXPECT_EQ(cancelled->status.code, 0) << cancelled->err;
    EXPECT_EQ(cancelled->out, id + " cancelled while estimating motion\n");
    EXPECT_EQ(batch->wait()->code, 1);
    EXPECT_EQ(kept(id), "cancelled while estimating motion");
    EXPECT_FALSE(local.server_running());
  }
  {
    // `| head -1`: the reader goes while the job runs.
    std::optional<Child> batch;
    const std::string id = start(batch);
    ASSERT_FALSE(id.empty());
    batch->close_stdout();
    auto status = batch->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 141);
    EXPECT_EQ(kept(id), "interrupted while estimating motion: Movelta was quit before the job ended");
    EXPECT_FALSE(local.server_running()) << "the server the batch launched is stopped with it";
    EXPECT_FALSE(local.launched_server_recorded());
  }
  fs::remove(repo_ / kControl);
  fs::remove(begun);
  auto none = run_capture(cli({"runtime", "stop", "--data-dir", data_.string()}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->out, "no server of Movelta runs\n");
}

}  // namespace
}  // namespace movelta
