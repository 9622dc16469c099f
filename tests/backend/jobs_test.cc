// The job engine end to end against the comfy-cli and curl doubles: every
// event of a job, the queue, cancellation, failures and the mask cache.
#include "backend/jobs/jobs.h"

#include "backend/jobs/failure_headline.h"
#include "backend/jobs/library.h"
#include "backend/jobs/mask_cache.h"
#include "backend/jobs/run_progress.h"
#include "backend/jobs/run_timings.h"
#include "backend/jobs/stages.h"
#include "backend/provisioning/body_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/event_recorder.h"
#include "tests/support/glb_model.h"
#include "tests/support/process_state.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using namespace std::chrono_literals;
using testing::FakeTools;
using testing::ScopedEnv;
using testing::TempDir;
using testing::read_file;
using testing::write_file;


// One expected event: status, stage, progress, message.
struct Step {
  JobStatus status;
  std::optional<Stage> stage;
  float progress;
  ::testing::Matcher<std::string> message;
};

constexpr auto P = JobStatus::Processing;

// The message of a completed job whose GLB has no animation (most bodies of
// these tests): what it made, in however long it took.
const ::testing::Matcher<std::string> kStillBodyMade =
    ::testing::MatchesRegex("a body without motion in ([0-9]+ min )?[0-9]+ s");

void expect_events(const std::vector<ProgressEvent>& got, const std::vector<Step>& want) {
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    ASSERT_LT(i, got.size()) << "missing: " << ::testing::DescribeMatcher<std::string>(want[i].message);
    ASSERT_LT(i, want.size()) << "unexpected: " << got[i].message << " " << got[i].progress;
    EXPECT_EQ(got[i].status, want[i].status);
    EXPECT_EQ(got[i].stage, want[i].stage);
    EXPECT_EQ(got[i].progress, want[i].progress);
    EXPECT_THAT(got[i].message, want[i].message);
  }
}

constexpr auto ev = testing::comfy_event;
constexpr auto output = testing::run_output;
constexpr auto glb = testing::empty_scene_glb;

// The runs as a real server sends them: the nodes in the order ComfyUI runs
// them (as each pipeline's table lists them), with events the job ignores.
// The mask run: its loaders' share of "preparing" as each begins, then the
// tracking's reports of progress move "detecting_person".
Json mask_run() {
  return {{"events",
           {ev("queued", {{"prompt_id", "p"}}),
            ev("executing", {{"node", "2"}}),
            ev("executing", {{"node", "1"}}),
            ev("executing", {{"node", "3"}}),
            ev("executing", {{"node", "4"}}),
            ev("executing", {{"node", "5"}}),
            ev("progress", {{"node", "5"}, {"completed", 1}, {"total", 4}}),
            ev("progress", {{"node", "5"}, {"completed", 4}, {"total", 4}}),
            ev("executed", {{"prompt_id", "p"}}),
            ev("executing", {{"node", "9"}}),
            ev("progress", {{"node", "8"}, {"completed", 4}, {"total", 4}})}},
          {"outputs", {output("movelta_mask_00001.mp4", "MASK", 0.01)}}};
}

// The gvhmr run: its source video served from ComfyUI's cache (the mask run
// loaded it); a node's progress may come before its start, and overshoot.
Json gvhmr_run() {
  return {{"events",
           {ev("execution_cached", {{"node", "1"}}),
            ev("executing", {{"node", "2"}}),
            ev("executing", {{"node", "3"}}),
            ev("progress", {{"node", "4"}, {"completed", 1}, {"total", 2}}),
            ev("progress", {{"node", "4"}, {"completed", 3}, {"total", 2}}),
            ev("executing", {{"node", "4"}}),
            ev("executing", {{"node", "5"}}),
            ev("progress", {{"node", "5"}, {"completed", 1}, {"total", 1}})}},
          {"outputs",
           {output("smpl_anim_00001_.glb", glb("GLB"), 0.01), output("smpl_params_00001_.npz", "NPZ", 0.02),
            output("preview3d_00001_.glb", glb("OTHER"), 0.03)}}};
}

// SAM 3D Body's run, its SAM3 checkpoint cached, skipping nodes that
// report nothing; the last progress line of a node long done comes late.
Json sam3dbody_run() {
  return {{"events",
           {ev("execution_cached", {{"node", "2"}}),
            ev("executing", {{"node", "6"}}),
            ev("executing", {{"node", "5"}}),
            ev("progress", {{"node", "5"}, {"completed", 1}, {"total", 2}}),
            ev("executing", {{"node", "7"}}),
            ev("progress", {{"node", "7"}, {"completed", 2}, {"total", 8}}),
            ev("executing", {{"node", "10"}}),
            ev("progress", {{"node", "1"}, {"completed", 0}, {"total", 0}})}},
          {"outputs", {output("preview3d_00001_.glb", glb("PREVIEW"), 0.01), output("smpl_anim_00007_.glb", glb("NO"), 0.02)}}};
}

// The point `done` of the way through a stage's share of the bar.
constexpr auto at = stage_share;

// The mask graph's first nodes load what the tracking needs: the job is
// still preparing, and says what for.
const std::vector<Step> kGvhmrStart = {
    {P, Stage::Preparing, 0.05f, "starting headless ComfyUI"},
    {P, Stage::Preparing, 0.05f, "segmenting person (SAM3)"},
};
// Within a stage each node has its weight (mask: the four loaders 1 each;
// the tracking 10, its two conversions 1 each, the video 2).
const std::vector<Step> kMaskRun = {
    {P, Stage::Preparing, at(Stage::Preparing, 1.0f / 4), "segmenting person (SAM3)"},
    {P, Stage::Preparing, at(Stage::Preparing, 2.0f / 4), "segmenting person (SAM3)"},
    {P, Stage::Preparing, at(Stage::Preparing, 3.0f / 4), "segmenting person (SAM3)"},
    {P, Stage::DetectingPerson, 0.30f, "detecting person"},
    {P, Stage::DetectingPerson, at(Stage::DetectingPerson, (10 * 0.25f) / 14), "detecting person"},
    {P, Stage::DetectingPerson, at(Stage::DetectingPerson, 10.0f / 14), "detecting person"},
    // The video's last report: the two nodes between ran without a word.
    {P, Stage::DetectingPerson, 0.60f, "detecting person"},
};
// The GVHMR graph loads its inputs for the motion: no step back to
// "preparing". Its three loaders weigh 1 each, the inference 20.
const std::vector<Step> kGvhmrMain = {
    {P, Stage::EstimatingMotion, 0.6f, "recovering motion on your machine"},
    {P, Stage::EstimatingMotion, at(Stage::EstimatingMotion, 1.0f / 23), "recovering motion on your machine"},
    {P, Stage::EstimatingMotion, at(Stage::EstimatingMotion, 2.0f / 23), "recovering motion on your machine"},
    {P, Stage::EstimatingMotion, at(Stage::EstimatingMotion, (3 + 20 * 0.5f) / 23),
     "recovering motion on your machine"},
    {P, Stage::EstimatingMotion, 0.85f, "recovering motion on your machine"},
    {P, Stage::BuildingMesh, 0.85f, "building mesh"},
    {P, Stage::BuildingMesh, 0.95f, "building mesh"},
    {P, Stage::Finalizing, 0.95f, "collecting results"},
    {JobStatus::Completed, Stage::Finalizing, 1.0f, kStillBodyMade},
};

std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class JobsTest : public ::testing::Test {
 protected:
  JobsTest() {
    config = AppConfig::for_data_dir(data.path());
    config.comfy_cli = FakeTools::tool("comfy");
    // A GVHMR job is refused when the body models are absent, so they have to be in place before
    // any test submits one.
    testing::install_body_models(config.comfy_workspace);
    manager = JobManager::create(config);
    // The listener holds its own reference to the recorder, which therefore lives as long as the
    // manager can still call it, even after the fixture has given up its pointer.
    auto rec = recorder;
    manager->on_event([rec](const ProgressEvent& e) { rec->record(e); });
  }

  // The content matters to the mask cache, which tells videos apart by digest. Two calls with the
  // same name and content give the same key, and different content under one name gives a new key.
  fs::path video(const std::string& name, const std::string& content = "abc") const {
    fs::path p = data.path() / "videos" / name;
    write_file(p, content);
    return p;
  }
  // Sets how the comfy double answers from now on, by command word. Under "calls" the entries
  // answer successive calls of that word in order.
  void script(const Json& s) const { fakes.script("comfy", s); }
  std::string submit_and_wait(const fs::path& v, Engine engine) {
    auto id = manager->submit(v, engine);
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void. A refused submission returns an empty id instead of waiting for events that would not
    // come.
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    if (!id.ok()) return "";
    EXPECT_TRUE(recorder->wait_done(*id)) << "job did not finish";
    return *id;
  }
  // The comfy-cli command words, in call order.
  std::vector<std::string> comfy_words() const {
    std::vector<std::string> words;
    // The command word is the seventh argument; what stands before it is common to the calls. at()
    // throws on a shorter command line, so a change to those leading arguments fails loudly here.
    for (const auto& argv : fakes.argvs("comfy")) words.push_back(argv.at(6));
    return words;
  }
  std::vector<std::vector<std::string>> comfy_calls(const std::string& word) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& argv : fakes.argvs("comfy")) {
      // Keeps what follows the command word, so index 0 of an entry is the first argument of the
      // command itself.
      if (argv.at(6) == word) out.emplace_back(argv.begin() + 7, argv.end());
    }
    return out;
  }
  fs::path cache_dir() const { return data.path() / "mask_cache"; }

  FakeTools fakes;
  TempDir data;
  AppConfig config;
  std::shared_ptr<testing::EventRecorder> recorder = std::make_shared<testing::EventRecorder>();
  std::shared_ptr<JobManager> manager;
};

TEST_F(JobsTest, GvhmrJobWithoutCachedMask) {
  script({{"run", {{"calls", {mask_run(), gvhmr_run()}}}}});
  const fs::path out = data.path() / "comfy" / "ComfyUI" / "output";
  write_file(out / "smpl_anim_00000_.glb", "OLD");  // left by an earlier job
  fs::last_write_time(out / "smpl_anim_00000_.glb", fs::file_time_type::clock::now() - 1h);

  const fs::path v = video("walk 01.mp4");
  const std::string id = submit_and_wait(v, Engine::Gvhmr);
  expect_events(recorder->of(id), concat({kGvhmrStart, kMaskRun, kGvhmrMain}));

  const fs::path job_dir = config.jobs_dir / id;
  auto job = manager->status(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->artifacts, (std::vector<Artifact>{{ArtifactKind::SmplParamsNpz, job_dir / "smpl_params.npz"},
                                                   {ArtifactKind::Glb, job_dir / "mesh.glb"}}));
  EXPECT_EQ(read_file(job_dir / "mesh.glb"), glb("GLB"));
  EXPECT_EQ(read_file(job_dir / "smpl_params.npz"), "NPZ");

  // The mask is cached under the name's fingerprint and the video's digest
  // (SHA-256 of "abc" begins ba7816bf8f01cfea); the collected copy is gone.
  const fs::path cached = cache_dir() / "walk_01_mp4_11_ba7816bf8f01cfea.mp4";
  EXPECT_EQ(read_file(cached), "MASK");
  EXPECT_FALSE(fs::exists(cache_dir() / "person_mask.mp4"));

  // The video and its mask go into the local server's input folder as files
  // of their own (never links: ComfyUI knows a video by its time of change):
  // nothing through comfy-cli or the server. comfy-cli launches the server;
  // the server is sent the two graphs the job folder keeps.
  EXPECT_EQ(comfy_words(), (std::vector<std::string>{"launch"}));
  const fs::path input = data.path() / "comfy" / "ComfyUI" / "input";
  EXPECT_EQ(read_file(input / "walk 01.mp4"), "abc");
  EXPECT_FALSE(fs::equivalent(input / "walk 01.mp4", v));
  EXPECT_EQ(read_file(input / cached.filename()), "MASK");
  const std::vector<Json> prompts = fakes.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0], Json::parse(read_file(job_dir / "mask_workflow.json")));
  EXPECT_EQ(prompts[1], Json::parse(read_file(job_dir / "workflow.json")));

  // The workflows hold the server-side names, keys sorted, decimals kept.
  Json mask_wf = Json::parse(read_file(job_dir / "mask_workflow.json"));
  EXPECT_EQ(mask_wf["1"]["inputs"]["file"], "walk 01.mp4");
  EXPECT_EQ(mask_wf["4"]["inputs"]["text"], "person");
  const std::string text = read_file(job_dir / "workflow.json");
  Json wf = Json::parse(text);
  EXPECT_EQ(wf["1"]["inputs"]["file"], "walk 01.mp4");
  EXPECT_EQ(wf["2"]["inputs"]["file"], cached.filename().string());
  EXPECT_EQ(text, wf.dump(2));
  EXPECT_LT(text.find("\"_meta\""), text.find("\"class_type\""));
}

TEST_F(JobsTest, SameVideoReusesItsMaskADifferentVideoUnderTheSameNameDoesNot) {
  script({{"run", {{"calls", {mask_run(), gvhmr_run(), gvhmr_run(), mask_run(), gvhmr_run()}}}}});
  const std::string first = submit_and_wait(video("walk.mp4", "first video"), Engine::Gvhmr);
  ASSERT_EQ(manager->status(first)->status, JobStatus::Completed);

  // Same name, same bytes: straight from 0.2 to 0.4, no mask run.
  const std::string again = submit_and_wait(video("walk.mp4", "first video"), Engine::Gvhmr);
  expect_events(recorder->of(again), concat({kGvhmrStart, kGvhmrMain}));
  EXPECT_FALSE(fs::exists(config.jobs_dir / again / "mask_workflow.json"));
  EXPECT_EQ(fakes.prompts().size(), 3u);

  // Another video that the server stores under the same name.
  const fs::path other = data.path() / "elsewhere" / "walk.mp4";
  write_file(other, "second video");
  const std::string different = submit_and_wait(other, Engine::Gvhmr);
  expect_events(recorder->of(different), concat({kGvhmrStart, kMaskRun, kGvhmrMain}));
  EXPECT_TRUE(fs::exists(config.jobs_dir / different / "mask_workflow.json"));

  std::set<std::string> cached;
  for (const auto& e : fs::directory_iterator(cache_dir())) cached.insert(e.path().filename().string());
  ASSERT_EQ(cached.size(), 2u);
  for (const auto& name : cached) EXPECT_EQ(name.rfind("walk_mp4_8_", 0), 0u) << name;
}

TEST_F(JobsTest, Sam3dBodyJob) {
  script({{"run", sam3dbody_run()}});
  const std::string id = submit_and_wait(video("dance.mov"), Engine::Sam3dBody);
  expect_events(recorder->of(id), {
                                      {P, Stage::Preparing, 0.05f, "starting headless ComfyUI"},
                                      {P, Stage::Preparing, 0.05f, "recovering motion on your machine"},
                                      // node 6 runs, the cached node 2 is done: weight 1 of 5
                                      {P, Stage::Preparing, at(Stage::Preparing, 1.0f / 5),
                                       "recovering motion on your machine"},
                                      {P, Stage::DetectingPerson, 0.30f, "detecting person"},
                                      {P, Stage::DetectingPerson, at(Stage::DetectingPerson, 0.5f), "detecting person"},
                                      {P, Stage::EstimatingMotion, 0.60f, "estimating motion"},
                                      {P, Stage::EstimatingMotion, at(Stage::EstimatingMotion, (10 * 0.25f) / 11),
                                       "estimating motion"},
                                      // node 10 runs after node 9 (weight 4 of 5)
                                      {P, Stage::BuildingMesh, at(Stage::BuildingMesh, 4.0f / 5), "building mesh"},
                                      // node 1's last line after the mesh: nothing moves back
                                      {P, Stage::Finalizing, 0.95f, "collecting results"},
                                      {JobStatus::Completed, Stage::Finalizing, 1.0f, kStillBodyMade},
                                  });
  const fs::path job_dir = config.jobs_dir / id;
  EXPECT_EQ(manager->status(id)->artifacts, (std::vector<Artifact>{{ArtifactKind::Glb, job_dir / "mesh.glb"}}));
  EXPECT_EQ(read_file(job_dir / "mesh.glb"), glb("PREVIEW"));
  EXPECT_FALSE(fs::exists(cache_dir()));
  EXPECT_EQ(comfy_words(), (std::vector<std::string>{"launch"}));
  EXPECT_EQ(fakes.prompts().size(), 1u);
  const std::string text = read_file(job_dir / "workflow.json");
  Json wf = Json::parse(text);
  EXPECT_EQ(wf["1"]["inputs"]["file"], "dance.mov");
  EXPECT_EQ(wf.dump().find('$'), std::string::npos);
  // Decimals stay decimals in the file, integers stay integers.
  EXPECT_NE(text.find("\"strength\": 1.0,"), std::string::npos);
  EXPECT_NE(text.find("\"rotation_threshold_degrees\": 30.0,"), std::string::npos);
  EXPECT_NE(text.find("\"track_index\": -1"), std::string::npos);
  EXPECT_NE(text.find("\"fov\": 0,"), std::string::npos);
  // A file the frame rate cannot be read from gets the usual 30.
  EXPECT_EQ(wf["9"]["inputs"]["fps"], 30);
}

TEST_F(JobsTest, ACompletedJobSaysHowManyFramesItMadeAndInHowLong) {
  // It said "collecting results", the label of its last stage.
  const fs::path body = data.path() / "body.glb";
  testing::write_glb(body, testing::smpl_like_model(121, 30, 4));
  script({{"run", {{"outputs", {{{"name", "preview3d_00001_.glb"}, {"copy_from", body.string()}}}}}}});
  const std::string id = submit_and_wait(video("dance.mov"), Engine::Sam3dBody);
  const auto made = ::testing::MatchesRegex("121 frames in ([0-9]+ min )?[0-9]+ s");
  ASSERT_EQ(manager->status(id)->status, JobStatus::Completed) << manager->status(id)->message;
  EXPECT_THAT(recorder->of(id).back().message, made);
  auto stored = read_library_job(config.jobs_dir, id);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_THAT(stored->message, made);
}

TEST_F(JobsTest, GvhmrsInferenceMovesTheBarByItsLinesInTheServersLog) {
  // GVHMRInference makes no progress bar: the server Movelta launched logs
  // its two passes over the frames, which the job reads while it runs.
  const fs::path inference_begun = fakes.dir() / "inference-begun";
  const fs::path vitpose_done = fakes.dir() / "vitpose-done", hmr2_done = fakes.dir() / "hmr2-done";
  auto logged = [](const std::string& said) {
    return Json{{"$server_log", "[01/02 10:00:00][INFO] [GVHMRInference] " + said}};
  };
  Json main_run = gvhmr_run();
  main_run["events"] = {ev("execution_cached", {{"node", "1"}}),
                        ev("executing", {{"node", "2"}}),
                        ev("executing", {{"node", "3"}}),
                        ev("executing", {{"node", "4"}}),
                        // The log is read beside the run's events: its lines
                        // come once the job has taken the node's start.
                        {{"$wait_for", inference_begun.string()}},
                        logged("Pass 1/2 (ViTPose): 64 frames in chunks of 32..."),
                        logged("ViTPose chunk [0:32] (32 frames)"),
                        logged("ViTPose chunk [32:64] (32 frames)"),
                        {{"$wait_for", vitpose_done.string()}},
                        logged("Pass 2/2 (HMR2): 2 chunks..."),
                        logged("HMR2 chunk 1/2"),
                        logged("HMR2 chunk 2/2"),
                        {{"$wait_for", hmr2_done.string()}},
                        ev("executing", {{"node", "5"}})};
  script({{"run", {{"calls", {mask_run(), main_run}}}}});
  auto id = manager->submit(video("walk.mp4"), Engine::Gvhmr);
  ASSERT_TRUE(id.ok());
  // The loaders' weight, 3 of 23, is done (node 1 cached); the inference's 20
  // go by its lines: half of ViTPose's pass (0.45 of the node), then half
  // of HMR2's (the next 0.45).
  const float vitpose = at(Stage::EstimatingMotion, (3 + 20 * (0.45f * 0.5f)) / 23);
  const float hmr2 = at(Stage::EstimatingMotion, (3 + 20 * (0.45f + (0.9f - 0.45f) * 0.5f)) / 23);
  auto reached = [&](float progress) {
    return recorder->wait_for([&](const ProgressEvent& e) { return e.job_id == *id && e.progress == progress; });
  };
  ASSERT_TRUE(reached(at(Stage::EstimatingMotion, 3.0f / 23)));
  write_file(inference_begun, "");
  ASSERT_TRUE(reached(vitpose));
  write_file(vitpose_done, "");
  ASSERT_TRUE(reached(hmr2));
  write_file(hmr2_done, "");
  ASSERT_TRUE(recorder->wait_done(*id));
  ASSERT_EQ(manager->status(*id)->status, JobStatus::Completed) << manager->status(*id)->message;

  // Within the stage the bar went up node by node, then by the log's word,
  // never a guess. No run here has timed the nodes: the time left is
  // known once the inference's lines give its pace (the mesh node after it
  // is a light one).
  std::vector<float> motion;
  for (const ProgressEvent& e : recorder->of(*id)) {
    if (e.stage != Stage::EstimatingMotion) continue;
    SCOPED_TRACE(e.progress);
    motion.push_back(e.progress);
    EXPECT_FALSE(e.estimated);
    EXPECT_EQ(e.seconds_left.has_value(), e.progress == vitpose || e.progress == hmr2);
  }
  EXPECT_EQ(motion, (std::vector<float>{0.6f, at(Stage::EstimatingMotion, 1.0f / 23),
                                        at(Stage::EstimatingMotion, 2.0f / 23),
                                        at(Stage::EstimatingMotion, 3.0f / 23), vitpose, hmr2}));
}

TEST_F(JobsTest, PastRunsOfThisMachineEstimateASilentNodeAndTheTimeLeft) {
  const fs::path clip = data.path() / "videos" / "twelve.mp4";
  fs::create_directories(clip.parent_path());
  if (!testing::make_clip(clip, "30", 12)) GTEST_SKIP() << "ffmpeg cannot make test clips here";
  AppConfig cfg = config;
  cfg.device = Device::Cpu;
  auto m = JobManager::create(cfg);
  auto rec = recorder;
  m->on_event([rec](const ProgressEvent& e) { rec->record(e); });
  // Past GVHMR runs on this machine's CPU: 100 s a frame for the inference,
  // a second a frame for each other node.
  write_file(data.path() / kRunTimingsName, R"({"gvhmr": {"cpu": {"gvhmr": {
      "1": {"seconds_per_frame": 1, "runs": 1}, "2": {"seconds_per_frame": 1, "runs": 1},
      "3": {"seconds_per_frame": 1, "runs": 1}, "4": {"seconds_per_frame": 100, "runs": 1},
      "5": {"seconds_per_frame": 1, "runs": 1}}}}})");
  // The inference sends nothing, and nothing in the server's log says how
  // far it is.
  const fs::path go = fakes.dir() / "go";
  Json main_run = gvhmr_run();
  main_run["events"] = {ev("execution_cached", {{"node", "1"}}), ev("executing", {{"node", "2"}}),
                        ev("executing", {{"node", "3"}}), ev("executing", {{"node", "4"}}),
                        {{"$wait_for", go.string()}}, ev("executing", {{"node", "5"}})};
  script({{"run", {{"calls", {mask_run(), main_run}}}}});
  auto id = m->submit(clip, Engine::Gvhmr);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(recorder->wait_for([&](const ProgressEvent& e) { return e.job_id == *id && e.estimated; }));
  const Job running = *m->status(*id);
  write_file(go, "");
  ASSERT_TRUE(recorder->wait_done(*id));
  ASSERT_EQ(m->status(*id)->status, JobStatus::Completed) << m->status(*id)->message;

  // The job says it is guessing, in the inference's share of the stage.
  EXPECT_TRUE(running.estimated);
  EXPECT_EQ(running.stage, Stage::EstimatingMotion);
  EXPECT_GE(running.progress, at(Stage::EstimatingMotion, 3.0f / 23));
  EXPECT_LE(running.progress, at(Stage::EstimatingMotion, (3 + 20 * RunProgress::kEstimateCap) / 23));
  ASSERT_TRUE(running.elapsed_seconds.has_value());
  EXPECT_GE(*running.elapsed_seconds, 0.0);
  // The inference's 1200 s (12 frames) at most, and node 5's 12.
  ASSERT_TRUE(running.seconds_left.has_value());
  EXPECT_GT(*running.seconds_left, 0);
  EXPECT_LE(*running.seconds_left, 1212);
  bool guessed = false, said_after = false;
  for (const ProgressEvent& e : recorder->of(*id)) {
    guessed |= e.estimated;
    // The guess ends with the node: the mesh's own word follows.
    if (guessed && e.stage == Stage::BuildingMesh) said_after = !e.estimated;
    if (e.estimated) {
      EXPECT_EQ(e.stage, Stage::EstimatingMotion);
      EXPECT_TRUE(e.seconds_left.has_value());
    }
  }
  EXPECT_TRUE(said_after);
  EXPECT_FALSE(m->status(*id)->estimated);
  EXPECT_EQ(m->status(*id)->seconds_left, std::nullopt);

  // Both runs' times are kept for the next job: each node that ran, per
  // frame, beside the figures that were there.
  const Json timings = Json::parse(read_file(data.path() / kRunTimingsName));
  const Json& cpu = timings["gvhmr"]["cpu"];
  auto runs = [&](const char* pipeline, const char* node) { return cpu[pipeline].value(node, Json::object()).value("runs", 0); };
  for (const char* node : {"2", "1", "3", "4", "5", "8"}) EXPECT_EQ(runs("mask", node), 1) << node;
  // The mask run's events skip nodes 6 and 7: when they ran is not known.
  for (const char* node : {"6", "7"}) EXPECT_EQ(runs("mask", node), 0) << node;
  for (const char* node : {"2", "3", "4", "5"}) EXPECT_EQ(runs("gvhmr", node), 2) << node;
  EXPECT_EQ(runs("gvhmr", "1"), 1) << "served from the cache, it did not run";
  EXPECT_LT(cpu["gvhmr"]["4"]["seconds_per_frame"].get<double>(), 100.0);
}

TEST_F(JobsTest, TheVideosFrameRateReachesTheGraphsAndTheIdleLimitTheRun) {
  const fs::path clip = data.path() / "videos" / "sixty.mp4";
  fs::create_directories(clip.parent_path());
  if (!testing::make_clip(clip, "60", 6)) GTEST_SKIP() << "ffmpeg cannot make test clips here";
  script({{"run", {{"calls", {mask_run(), gvhmr_run()}}}}});
  const std::string id = submit_and_wait(clip, Engine::Gvhmr);
  ASSERT_EQ(manager->status(id)->status, JobStatus::Completed) << manager->status(id)->message;
  const fs::path dir = config.jobs_dir / id;
  EXPECT_EQ(Json::parse(read_file(dir / "mask_workflow.json"))["8"]["inputs"]["frame_rate"], 60);
  EXPECT_EQ(Json::parse(read_file(dir / "workflow.json"))["5"]["inputs"]["fps"], 60);

  // A server silent for longer than the setting allows ends the run, and
  // the prompt leaves the server.
  ScopedEnv limit("MOVELTA_RUN_IDLE_TIMEOUT", "1");
  auto m = JobManager::create(config);
  auto rec = recorder;
  m->on_event([rec](const ProgressEvent& e) { rec->record(e); });
  script({{"run", {{"events", {ev("executing", {{"node", "6"}}), Json{{"$sleep_ms", 3000}}}}}}});
  auto silent = m->submit(clip, Engine::Sam3dBody);
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(recorder->wait_done(*silent));
  const Job failed = *m->status(*silent);
  EXPECT_EQ(failed.status, JobStatus::Failed);
  EXPECT_THAT(failed.message, ::testing::HasSubstr(run_silence_text(std::chrono::seconds(1))));
  bool interrupted = false;
  for (const Json& post : testing::read_json_lines(fakes.dir() / "comfyui_server_posts.jsonl")) {
    interrupted = interrupted || post.value("path", "") == "/interrupt";
  }
  EXPECT_TRUE(interrupted);
}

TEST_F(JobsTest, GvhmrsOwnFailureComesFromTheLogOfTheServerMoveltaLaunched) {
  const Json npz_path_required = {
      {"ok", false},
      {"error",
       {{"code", "execution_error"},
        {"message", "SMPLToGLB (node 5): npz_path is required"},
        {"details",
         {{"exception_message", "npz_path is required"},
          {"exception_type", "ValueError"},
          {"node_id", "5"},
          {"node_type", "SMPLToGLB"},
          {"traceback_tail", {"  File \"/c/nodes.py\", line 296, in execute\n    raise ValueError(\"npz_path is required\")\n"}}}}}}};
  const std::string log =
      "Starting server\n"
      "[MotionCapture] GVHMR Inference failed: CUDA out of memory. Tried to allocate 2.00 GiB\n"
      "Traceback (most recent call last):\n"
      "  File \"/c/custom_nodes/ComfyUI-MotionCapture/nodes/inference_node.py\", line 88, in execute\n"
      "    pred = model.predict(batch)\n"
      "RuntimeError: CUDA out of memory. Tried to allocate 2.00 GiB\n"
      "!!! Exception during processing !!! npz_path is required\n"
      "Traceback (most recent call last):\n"
      "  File \"/c/execution.py\", line 277, in process_inputs\n";
  const std::string want =
      "SMPLToGLB (node 5): npz_path is required\n"
      "GVHMR Inference failed: CUDA out of memory. Tried to allocate 2.00 GiB\n"
      "  File \"/c/custom_nodes/ComfyUI-MotionCapture/nodes/inference_node.py\", line 88, in execute\n"
      "    pred = model.predict(batch)\n"
      "RuntimeError: CUDA out of memory. Tried to allocate 2.00 GiB";
  script({{"run", {{"calls", {mask_run(), npz_path_required}}}}});
  write_file(ComfyCli::from_config(config).server_log_path(), log);
  const std::string id = submit_and_wait(video("walk.mp4"), Engine::Gvhmr);
  EXPECT_EQ(manager->status(id)->message, want);

  // A server for this workspace that Movelta did not launch: its log is not
  // Movelta's to read.
  ASSERT_TRUE(ComfyCli::from_config(config).stop());
  Command started_by_hand(FakeTools::tool("comfyui_server").string(),
                          {"--port", std::to_string(config.comfy_port), "--", "--base-directory",
                           workspace_repo_dir(config.comfy_workspace).string()});
  auto server = Child::spawn(started_by_hand, Command::Stdio::Null, Command::Stdio::Null, Command::Stdio::Null);
  ASSERT_TRUE(server.ok());
  for (int i = 0; i < 250 && !manager->cli().server_running(); ++i) std::this_thread::sleep_for(20ms);
  script({{"run", npz_path_required}});
  const std::string other = submit_and_wait(video("walk.mp4"), Engine::Gvhmr);
  ::kill(server->pid(), SIGTERM);
  EXPECT_EQ(manager->status(other)->message,
            "SMPLToGLB (node 5): npz_path is required\n"
            "node 5 (SMPLToGLB): ValueError: npz_path is required\n"
            "  File \"/c/nodes.py\", line 296, in execute\n    raise ValueError(\"npz_path is required\")");
}

TEST_F(JobsTest, FailureAtEachStepIsShownAndTheWorkerGoesOn) {
  struct Case {
    const char* what;
    Engine engine;
    Json script;
    std::optional<Stage> stage;
    float progress;
    std::string message;
    Json server = Json::object();  // the server double's script
    bool body_models = true;
    std::uintmax_t video_bytes = 0;  // a (sparse) video of this size
    bool input_taken = false;        // a file stands where the input folder goes
  };
  const Json interrupted = {{"interrupted", true}};
  const std::vector<Case> cases = {
      {"launch error envelope", Engine::Sam3dBody,
       {{"launch", {{"ok", false}, {"error", {{"message", "port 8288 is in use"}}}}}},
       Stage::Preparing, 0.05f, "comfy-cli command failed: launch\nstderr: port 8288 is in use"},
      {"the input folder cannot be made", Engine::Sam3dBody, Json::object(), Stage::Preparing, 0.05f,
       "cannot put " + (data.path() / "videos" / "clip.mp4").string() + " into " +
           (data.path() / "comfy" / "ComfyUI" / "input").string() + ": " + os_error_text(ENOTDIR),
       Json::object(), true, 0, true},
      {"a node fails", Engine::Sam3dBody,
       {{"run", {{"ok", false}, {"error", {{"message", "node 7 crashed"}, {"node", "7"}}}}}},
       Stage::EstimatingMotion, 0.60f,
       "SAM3DBody_Predict (node 7): node 7 crashed\nnode 7 (SAM3DBody_Predict): RuntimeError: node 7 crashed\n"
       "  File \"execution.py\", line 496, in execute"},
      {"the run interrupted on the server", Engine::Sam3dBody, {{"run", interrupted}},
       Stage::BuildingMesh, 0.95f, "the run was interrupted on the ComfyUI server"},
      {"the mask's run interrupted on the server", Engine::Gvhmr, {{"run", interrupted}},
       Stage::DetectingPerson, 0.60f, "the person mask's run was interrupted on the ComfyUI server"},
      {"no mesh", Engine::Gvhmr,
       {{"run", {{"calls", {mask_run(), {{"outputs", {output("smpl_params_00002_.npz", "NPZ", 0.01)}}}}}}}},
       Stage::Finalizing, 0.95f, "pipeline completed but no mesh artifact was produced"},
      // What a node wrote under the mesh's name was taken as a finished body.
      {"a mesh that is no model", Engine::Sam3dBody,
       {{"run", {{"outputs", {output("preview3d_00001_.glb", "Traceback (most recent call last):", 0.01)}}}}},
       Stage::Finalizing, 0.95f, "the result mesh.glb is not a 3D model (no GLB header)"},
      {"a mesh cut short", Engine::Sam3dBody,
       {{"run", {{"outputs", {output("preview3d_00001_.glb", glb("x").substr(0, 60), 0.01)}}}}},
       Stage::Finalizing, 0.95f, "the result mesh.glb is not a 3D model (its header gives another length than the file has)"},
      {"a model without a scene", Engine::Sam3dBody,
       {{"run", {{"outputs", {output("preview3d_00001_.glb",
                                     testing::glb_container(R"({"asset":{"version":"2.0"}})"), 0.01)}}}}},
       Stage::Finalizing, 0.95f, "the result mesh.glb is not a 3D model (it has no scene)"},
      {"no mask", Engine::Gvhmr, {{"run", {{"outputs", {output("unrelated.png", "", 0.01)}}}}},
       Stage::DetectingPerson, 0.60f, "no person mask was produced"},
      {"no output folder", Engine::Sam3dBody, {{"run", Json::object()}},
       Stage::Finalizing, 0.95f,
       "output dir " + (data.path() / "comfy" / "ComfyUI" / "output").string() + ": " + os_error_text(ENOENT)},
      {"body model missing", Engine::Gvhmr, Json::object(), Stage::Preparing, 0.05f,
       body_models_needed_message({"SMPLX_FEMALE.npz", "SMPLX_MALE.npz", "SMPLX_NEUTRAL.npz"}), Json::object(),
       false},
      {"node classes missing", Engine::Gvhmr, Json::object(), Stage::Preparing, 0.05f,
       "the runtime lacks nodes: GVHMRInference, VHS_VideoCombine (run the runtime install again)",
       {{"missing_nodes", {"VHS_VideoCombine", "GVHMRInference", "BuildPoseFile"}}}},
      {"video too large to upload", Engine::Sam3dBody, Json::object(), Stage::Preparing, 0.05f,
       "the video is 2049 MB, more than the 2048 MB a job can take: shorten it, or export it at a lower resolution",
       Json::object(), true, 2048ull * 1024 * 1024 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cache_dir());
    fs::remove_all(data.path() / "comfy");
    if (c.body_models) testing::install_body_models(config.comfy_workspace);
    script(c.script);
    fakes.script("comfyui_server", c.server);
    const fs::path clip = video("clip.mp4");
    if (c.video_bytes) fs::resize_file(clip, c.video_bytes);
    if (c.input_taken) write_file(data.path() / "comfy" / "ComfyUI" / "input", "not a folder");
    const std::string failing = submit_and_wait(clip, c.engine);
    auto events = recorder->of(failing);
    ASSERT_FALSE(events.empty());
    expect_events({events.back()}, {{JobStatus::Failed, c.stage, c.progress, c.message}});
    auto job = manager->status(failing);
    EXPECT_EQ(job->status, JobStatus::Failed);
    EXPECT_EQ(job->message, c.message);
    EXPECT_TRUE(job->artifacts.empty());
    // Its headline and hint, in its last event and its record too.
    const FailureHeadline told = failure_headline(c.message);
    EXPECT_EQ(job->headline, told.headline);
    EXPECT_EQ(job->hint, told.hint);
    EXPECT_EQ(events.back().headline, told.headline);
    EXPECT_EQ(events.back().hint, told.hint);
    EXPECT_EQ(read_library_job(config.jobs_dir, failing)->headline, told.headline);

    // The worker takes the next job as usual.
    if (c.input_taken) fs::remove(data.path() / "comfy" / "ComfyUI" / "input");
    script({{"run", {{"outputs", {output("preview3d_00001_.glb", glb("ok"), 0.01)}}}}});
    fakes.script("comfyui_server", Json::object());
    const std::string next = submit_and_wait(video("next.mp4"), Engine::Sam3dBody);
    EXPECT_EQ(manager->status(next)->status, JobStatus::Completed);
    fs::remove(fakes.dir() / "log.jsonl");
  }
  // A parameters file copied before the missing mesh was noticed stays.
  bool kept = false;
  for (const auto& e : fs::directory_iterator(config.jobs_dir)) kept |= fs::exists(e.path() / "smpl_params.npz");
  EXPECT_TRUE(kept);
}

TEST_F(JobsTest, AFinishedBodyWhoseRecordCannotBeKeptFailsSayingSo) {
  // With room for mesh.glb but none for job.json, the job was reported
  // completed while its record stayed "processing": the library then
  // listed the finished body as interrupted.
  const fs::path started = fakes.dir() / "run started", go = fakes.dir() / "go on";
  script({{"run", {{"touch", started.string()}, {"wait_for", go.string()},
                   {"outputs", {output("preview3d_00001_.glb", glb("body"), 0.01)}}}}});
  auto id = manager->submit(video("a.mp4"), Engine::Sam3dBody);
  ASSERT_TRUE(id.ok());
  for (int i = 0; i < 6000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started));
  // The record can no longer be replaced: a folder stands where it was.
  const fs::path record = config.jobs_dir / *id / "job.json";
  fs::remove(record);
  fs::create_directories(record / "in the way");
  write_file(go, "");
  ASSERT_TRUE(recorder->wait_done(*id));
  const Job job = *manager->status(*id);
  EXPECT_EQ(job.status, JobStatus::Failed);
  EXPECT_EQ(job.message, "cannot keep the job's record in " + record.string() + ": " + os_error_text(EISDIR));
  for (const auto& e : recorder->of(*id)) EXPECT_NE(e.status, JobStatus::Completed) << "never reported as completed";
  EXPECT_FALSE(job_is_live(config.jobs_dir, *id)) << "a failed job lets go of its lock";
}

TEST_F(JobsTest, JobsCutShortByTheQuitAreInterruptedNotFailed) {
  // The app's quit ends its children with SIGTERM, and its waits on a
  // server: a job cut short so was failed (with comfy-cli's "exit code
  // signal: 15 (SIGTERM)"), as if the run had gone wrong.
  const fs::path started = fakes.dir() / "run started";
  script({{"run", {{"touch", started.string()}, {"wait_for", (fakes.dir() / "never").string()}}}});
  auto running = manager->submit(video("a.mp4"), Engine::Sam3dBody);
  auto queued = manager->submit(video("b.mp4"), Engine::Sam3dBody);
  ASSERT_TRUE(running.ok() && queued.ok());
  for (int i = 0; i < 6000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started));
  // Its record says where it is, for the library should the program be
  // killed instead: the run has begun, its graph still loading.
  EXPECT_EQ(read_library_job(config.jobs_dir, *running)->stage, Stage::Preparing);

  terminate_children();
  ASSERT_TRUE(recorder->wait_done(*running));
  ASSERT_TRUE(recorder->wait_done(*queued));
  const std::string quit = ": Movelta was quit before the job ended";
  struct Case {
    std::string id;
    std::optional<Stage> stage;  // the stage it reached, kept
    std::string message;
  } cases[] = {
      {*running, Stage::Preparing, "interrupted while preparing" + quit},
      {*queued, std::nullopt, "interrupted before it started" + quit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto events = recorder->of(c.id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().status, JobStatus::Interrupted);
    EXPECT_EQ(events.back().stage, c.stage);
    EXPECT_EQ(events.back().message, c.message);
    auto stored = read_library_job(config.jobs_dir, c.id);
    ASSERT_TRUE(stored.ok()) << stored.error().to_string();
    EXPECT_EQ(stored->status, JobStatus::Interrupted);
    EXPECT_EQ(stored->message, c.message);
    EXPECT_FALSE(job_is_live(config.jobs_dir, c.id));
  }
  EXPECT_EQ(fakes.prompts().size(), 1u) << "the queued job never started";
}

TEST(JobsOnAFullDisk, AJobWhoseRecordCannotBeWrittenIsRefusedAndLeavesNothing) {
  // On a full disk a job's folder was made, its record not: the folder held
  // only its lock, and the library skipped it for ever.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir data;
  FakeTools fakes;
  AppConfig config = AppConfig::for_data_dir(data.path());
  config.comfy_cli = FakeTools::tool("comfy");
  fs::create_directories(config.jobs_dir);
  write_file(data.path() / "v.mp4", "video");
  EXPECT_EXIT(
      {
        // jobs/ is a full file system of its own, in this child's namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", config.jobs_dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
          std::_Exit(4);
        }
        std::ofstream(config.jobs_dir / "filler") << std::string(64 * 1024, 'f');
        auto id = JobManager::create(config)->submit(data.path() / "v.mp4", Engine::Sam3dBody);
        if (id) std::_Exit(1);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(config.jobs_dir)) left.push_back(e.path().filename().string());
        std::fprintf(stderr, "%s\n", id.error().to_string().c_str());
        std::_Exit(left == std::vector<std::string>{"filler"} ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "cannot keep the job's record in .*/jobs/job_[0-9]+/job.json: No space left on device");
}

TEST_F(JobsTest, JobsRunOneAtATimeInSubmissionOrder) {
  script({{"run", {{"delay_ms", 150}, {"outputs", {output("preview3d_00001_.glb", glb("x"), 0.01)}}}}});
  const auto first = manager->submit(video("a.mp4"), Engine::Sam3dBody);
  const auto second = manager->submit(video("b.mp4"), Engine::Sam3dBody);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(recorder->wait_done(*second));

  std::vector<std::string> order;
  for (const auto& e : recorder->events()) {
    if (order.empty() || order.back() != e.job_id) order.push_back(e.job_id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{*first, *second}));
  auto jobs = manager->list();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, *first);
  EXPECT_EQ(jobs[1].id, *second);
  EXPECT_EQ(jobs[1].status, JobStatus::Completed);
}

TEST_F(JobsTest, CancelledWhileQueuedIsSkippedWithoutEventOrLaunch) {
  script({{"run", {{"delay_ms", 300}, {"outputs", {output("preview3d_00001_.glb", glb("x"), 0.01)}}}}});
  const auto running = manager->submit(video("a.mp4"), Engine::Sam3dBody);
  const auto queued = manager->submit(video("b.mp4"), Engine::Gvhmr);
  ASSERT_TRUE(running.ok() && queued.ok());

  ASSERT_TRUE(manager->cancel(*queued).ok());
  // A job that has ended is not cancelled again; nothing is emitted then.
  auto again = manager->cancel(*queued);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "job `" + *queued + "` has already ended");
  auto unknown = manager->cancel("job_0");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), BackendError::Kind::JobNotFound);
  EXPECT_EQ(unknown.error().to_string(), "job `job_0` not found");

  // A third job proves the worker has passed the cancelled one.
  const auto after = manager->submit(video("c.mp4"), Engine::Sam3dBody);
  ASSERT_TRUE(after.ok());
  ASSERT_TRUE(recorder->wait_done(*after));
  const size_t before = recorder->of(*running).size();
  auto done = manager->cancel(*running);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().to_string(), "job `" + *running + "` has already ended");
  EXPECT_EQ(recorder->of(*running).size(), before);

  expect_events(recorder->of(*queued), {{JobStatus::Cancelled, std::nullopt, 0.0f, "cancelled before it started"}});
  auto job = manager->status(*queued);
  EXPECT_EQ(job->status, JobStatus::Cancelled);
  EXPECT_TRUE(job->artifacts.empty());
  // Its folder reserved its id; it holds its record and nothing of a run, and no lock.
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(config.jobs_dir / *queued)) kept.insert(e.path().filename().string());
  EXPECT_EQ(kept, (std::set<std::string>{".lock", "job.json"}));
  EXPECT_FALSE(job_is_live(config.jobs_dir, *queued));
  // The first job launched the server; the third found it answering and reused it.
  EXPECT_EQ(comfy_words(), (std::vector<std::string>{"launch"}));
  EXPECT_EQ(fakes.prompts().size(), 2u);
}

// The path and body of each POST the server double was sent.
std::vector<Json> posts_to_server(const FakeTools& fakes) {
  std::vector<Json> posts;
  std::istringstream lines(read_file(fakes.dir() / "comfyui_server_posts.jsonl"));
  for (std::string line; std::getline(lines, line);) posts.push_back(Json::parse(line));
  return posts;
}

TEST_F(JobsTest, ARunningJobIsCancelledAtTheStageItReached) {
  // Cancel did nothing once a job ran: it went on to "Done".
  struct Case {
    const char* what;
    Json run;            // the run of the job that is cancelled
    Json server;         // the server double's script
    bool server_stopped; // the server was still busy after the grace
    Stage stage;         // where the job was
  } cases[] = {
      {"a run whose node is running",
       {{"prompt_id", "p-1"}, {"events", {ev("executing", {{"node", "7"}})}}, {"hold", (fakes.dir() / "never").string()}},
       Json::object(), false, Stage::EstimatingMotion},
      {"a node that never looks for the interrupt",
       {{"prompt_id", "p-2"}, {"events", {ev("executing", {{"node", "7"}})}}, {"hold", (fakes.dir() / "never").string()}},
       {{"running", "p-2"}}, true, Stage::EstimatingMotion},
      {"a prompt queued whose first node has not begun",
       {{"prompt_id", "p-3"}, {"wait_for", (fakes.dir() / "never").string()}}, Json::object(), false, Stage::Preparing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(fakes.dir() / "comfyui_server_posts.jsonl");
    fs::remove(fakes.dir() / "log.jsonl");
    script({{"run", c.run}});
    fakes.script("comfyui_server", c.server);
    auto id = manager->submit(video("a.mp4"), Engine::Sam3dBody);
    ASSERT_TRUE(id.ok());
    // Running: the job reports the run's node (its stage's progress), or
    // at least that it recovers motion, once its prompt is queued.
    ASSERT_TRUE(recorder->wait_for([&](const ProgressEvent& e) {
      return e.job_id == *id && e.stage == c.stage &&
             (c.stage == Stage::EstimatingMotion ? e.progress == stage_base_progress(Stage::EstimatingMotion)
                                                 : e.message == "recovering motion on your machine");
    }));
    for (int i = 0; i < 6000 && fakes.prompts().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fakes.prompts().size(), 1u);
    ASSERT_TRUE(manager->cancel(*id).ok());
    ASSERT_TRUE(recorder->wait_done(*id));
    const Job job = *manager->status(*id);
    EXPECT_EQ(job.status, JobStatus::Cancelled);
    EXPECT_EQ(job.stage, c.stage);
    EXPECT_EQ(job.message, "cancelled while " + std::string(stage_label(c.stage)));
    EXPECT_EQ(read_job_record(read_file(config.jobs_dir / *id / "job.json"))->job.status, JobStatus::Cancelled);
    EXPECT_FALSE(job_is_live(config.jobs_dir, *id));
    // Taken off the server: out of its queue, and interrupted.
    const auto posts = posts_to_server(fakes);
    const Json prompt = c.run["prompt_id"];
    EXPECT_NE(std::find(posts.begin(), posts.end(), Json{{"path", "/queue"}, {"body", {{"delete", {prompt}}}}}),
              posts.end());
    EXPECT_NE(std::find(posts.begin(), posts.end(), Json{{"path", "/interrupt"}, {"body", {{"prompt_id", prompt}}}}),
              posts.end());
    const auto words = comfy_words();
    EXPECT_EQ(std::count(words.begin(), words.end(), "stop"), c.server_stopped ? 1 : 0);

    // The runtime is free: the next job runs.
    fakes.script("comfyui_server", Json::object());
    script({{"run", {{"outputs", {output("preview3d_00001_.glb", glb("next"), 0.01)}}}}});
    const std::string next = submit_and_wait(video("b.mp4"), Engine::Sam3dBody);
    EXPECT_EQ(manager->status(next)->status, JobStatus::Completed);
  }
}

TEST_F(JobsTest, AnotherProcessCancelsAJobThroughItsFolder) {
  script({{"run", {{"events", {ev("executing", {{"node", "9"}})}}, {"hold", (fakes.dir() / "never").string()}}}});
  auto id = manager->submit(video("a.mp4"), Engine::Sam3dBody);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(recorder->wait_for([&](const ProgressEvent& e) { return e.job_id == *id && e.stage == Stage::BuildingMesh; }));
  // What `movelta-cli jobs cancel` does in a second terminal.
  ASSERT_TRUE(request_cancel(config.jobs_dir, *id).ok());
  ASSERT_TRUE(recorder->wait_done(*id));
  EXPECT_EQ(manager->status(*id)->status, JobStatus::Cancelled);
  EXPECT_EQ(manager->status(*id)->message, "cancelled while building mesh");
  EXPECT_FALSE(fs::exists(config.jobs_dir / *id / kCancelRequestName)) << "the request is taken";
  auto late = request_cancel(config.jobs_dir, *id);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().to_string(), "job `" + *id + "` has already ended");
  EXPECT_EQ(request_cancel(config.jobs_dir, "job_1").error().kind(), BackendError::Kind::JobNotFound);
}

TEST_F(JobsTest, SubmitChecksTheVideo) {
  const fs::path dir = data.path() / "a folder";
  fs::create_directories(dir);
  const fs::path dangling = data.path() / "dangling.mp4";
  // The link exists but its target does not, so a check of the link alone would accept it.
  fs::create_symlink(data.path() / "missing-target.mp4", dangling);
  for (const fs::path& bad : {data.path() / "missing.mp4", dir, dangling}) {
    auto r = manager->submit(bad, Engine::Gvhmr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), BackendError::Kind::Other);
    // The message gives the path as it was submitted, with the link's own name and not its
    // target's.
    EXPECT_EQ(r.error().to_string(), "video not found: " + bad.string());
  }
  EXPECT_TRUE(manager->list().empty());

  // A link to a regular file is a video; a fresh job is queued and silent.
  // (Another program's job holds the runtime, so the worker waits on the
  // first job and the second stays in the queue.)
  auto other_program = FileLock::try_acquire(runtime_lock_path(config.data_dir));
  // Both conditions matter: trying for the lock can succeed as a call without obtaining it, and
  // without it the worker would start and the queued state below would be a matter of luck.
  ASSERT_TRUE(other_program.ok() && other_program->held());
  const auto first = manager->submit(video("first.mp4"), Engine::Sam3dBody);
  ASSERT_TRUE(first.ok());
  const fs::path link = data.path() / "link.mp4";
  fs::create_symlink(video("real.mp4"), link);
  auto id = manager->submit(link, Engine::Sam3dBody);
  ASSERT_TRUE(id.ok());
  auto job = manager->list().at(1);
  EXPECT_EQ(job.id, *id);
  // The job keeps the link's path and does not resolve it.
  EXPECT_EQ(job.video_path, link);
  EXPECT_EQ(job.engine, Engine::Sam3dBody);
  EXPECT_EQ(job.status, JobStatus::Queued);
  EXPECT_EQ(job.message, "queued");
  EXPECT_TRUE(recorder->of(*id).empty()) << "a submission is not reported";
  // Has to come before the wait, since neither job can start while this lock is held.
  other_program->release();
  ASSERT_TRUE(recorder->wait_done(*id));
  EXPECT_EQ(recorder->of(*id).at(0).status, JobStatus::Processing);
}

TEST_F(JobsTest, AJobIsLiveFromItsSubmissionToItsEnd) {
  script({{"run", {{"delay_ms", 400}, {"outputs", {output("preview3d_00001_.glb", glb("x"), 0.01)}}}}});
  const auto running = manager->submit(video("a.mp4"), Engine::Sam3dBody);
  const auto queued = manager->submit(video("b.mp4"), Engine::Sam3dBody);
  const auto cancelled = manager->submit(video("c.mp4"), Engine::Sam3dBody);
  ASSERT_TRUE(running.ok() && queued.ok() && cancelled.ok());
  ASSERT_TRUE(manager->cancel(*cancelled).ok());
  EXPECT_TRUE(job_is_live(config.jobs_dir, *running));
  EXPECT_TRUE(job_is_live(config.jobs_dir, *queued));
  EXPECT_FALSE(job_is_live(config.jobs_dir, *cancelled));
  EXPECT_FALSE(job_is_live(config.jobs_dir, "job_0")) << "a job that never was";
  ASSERT_TRUE(recorder->wait_done(*queued));
  EXPECT_FALSE(job_is_live(config.jobs_dir, *running));
  EXPECT_FALSE(job_is_live(config.jobs_dir, *queued));
}

TEST_F(JobsTest, ATakenIdMovesToTheNextMillisecond) {
  // Another process on this data directory took the next ids.
  const std::uint64_t now = now_unix_ms();
  for (std::uint64_t ms = now; ms < now + 20; ++ms) fs::create_directories(config.jobs_dir / ("job_" + std::to_string(ms)));
  script({{"run", {{"outputs", {output("preview3d_00001_.glb", glb("x"), 0.01)}}}}});
  auto id = manager->submit(video("v.mp4"), Engine::Sam3dBody);
  ASSERT_TRUE(id.ok());
  EXPECT_GE(std::stoull(id->substr(4)), now + 20);
  ASSERT_TRUE(recorder->wait_done(*id));
}

TEST_F(JobsTest, IdsAreUniqueEvenWithinOneMillisecond) {
  std::vector<std::string> ids;
  const fs::path v = video("v.mp4");
  for (int i = 0; i < 8; ++i) {
    // Submitting in a tight loop puts several calls in one millisecond, where the clock alone
    // would repeat an id. The jobs are cancelled straight away to save running them. One may
    // already have started, so the outcome of the cancel is not checked.
    auto id = manager->submit(v, Engine::Sam3dBody);
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
    (void)manager->cancel(*id);
  }
  for (const auto& id : ids) ASSERT_TRUE(recorder->wait_done(id));
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i].rfind("job_", 0), 0u);
    // A Unix time in milliseconds has 13 digits, from 2001 until the year 2286.
    EXPECT_EQ(ids[i].size(), 4u + 13u) << ids[i];
    if (i > 0) {
      // Stricter than being unique: the numbers also rise in the order of submission.
      EXPECT_LT(std::stoull(ids[i - 1].substr(4)), std::stoull(ids[i].substr(4)));
    }
  }
  auto jobs = manager->list();
  ASSERT_EQ(jobs.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(jobs[i].id, ids[i]);
}

TEST_F(JobsTest, WithoutAListenerJobsStillRun) {
  auto silent = JobManager::create(config);
  script({{"run", {{"outputs", {output("preview3d_00001_.glb", glb("x"), 0.01)}}}}});
  auto wait_end = [&](const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!is_finished(silent->status(id)->status) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  };
  auto id = silent->submit(video("a.mp4"), Engine::Sam3dBody);
  ASSERT_TRUE(id.ok());
  wait_end(*id);
  // The record went all the way...
  Job done = *silent->status(*id);
  EXPECT_EQ(done.status, JobStatus::Completed);
  EXPECT_EQ(done.stage, Stage::Finalizing);
  EXPECT_EQ(done.progress, 1.0f);
  EXPECT_THAT(done.message, kStillBodyMade);
  EXPECT_EQ(done.artifacts, (std::vector<Artifact>{{ArtifactKind::Glb, config.jobs_dir / *id / "mesh.glb"}}));

  // ... and its events went nowhere: a listener set afterwards hears only
  // what happens from then on, nothing kept for it. (The record turns
  // final just before the worker sends the last event, so that one event
  // may still reach the new listener.)
  auto late = std::make_shared<testing::EventRecorder>();
  silent->on_event([late](const ProgressEvent& e) { late->record(e); });
  auto next = silent->submit(video("b.mp4"), Engine::Sam3dBody);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(late->wait_done(*next));
  for (const auto& e : late->of(*id)) EXPECT_EQ(e.status, JobStatus::Completed) << "an earlier event was kept";
  EXPECT_LE(late->of(*id).size(), 1u);
  EXPECT_EQ(late->of(*next).front().status, JobStatus::Processing);
  EXPECT_EQ(late->of(*next).back().status, JobStatus::Completed);
}

TEST_F(JobsTest, UpdateAndFailReportThroughTheCurrentListener) {
  auto second = std::make_shared<testing::EventRecorder>();
  auto same = manager->on_event([second](const ProgressEvent& e) { second->record(e); });
  EXPECT_EQ(same, manager);

  manager->fail("job_unknown", "nothing");
  EXPECT_TRUE(manager->update("job_unknown", [](Job& j) { j.progress = 0.5f; }).ok()) << "nothing to change";
  EXPECT_TRUE(second->events().empty());

  ProgressEvent boom;
  boom.job_id = "job_x";
  boom.status = JobStatus::Failed;
  boom.stage = Stage::BuildingMesh;
  boom.progress = 0.9f;
  boom.message = boom.headline.emplace("boom");
  manager->emit(boom);
  ASSERT_EQ(second->events().size(), 1u);
  EXPECT_EQ(second->events()[0].message, "boom");
  EXPECT_TRUE(recorder->events().empty());
  EXPECT_FALSE(manager->status("job_x"));
}

TEST_F(JobsTest, RuntimeStatus) {
  // Nothing listens on the test's own port, whatever holds the host's 8288.
  RuntimeStatus st = manager->runtime_status();
  EXPECT_TRUE(st.comfy_cli_installed);
  // The fixture's body models alone do not make a workspace; the end of this test shows which
  // files do.
  EXPECT_FALSE(st.workspace_provisioned);
  EXPECT_FALSE(st.server_running);
  EXPECT_EQ(st.server_url, std::nullopt);
  EXPECT_EQ(st.comfy_cli_version, "1.19.0");
  {
    // A server on that port is running, at its own address.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(config.comfy_port);
    // The socket listens but nothing accepts or answers. The system completes a connection on its
    // own, and a listener on the port is enough for the server to count as running.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // Read while the socket is open and checked after it is closed, so a failed check does not
    // leave the port taken.
    RuntimeStatus listening = manager->runtime_status();
    ::close(fd);
    EXPECT_TRUE(listening.server_running);
    EXPECT_EQ(listening.server_url, "http://127.0.0.1:" + std::to_string(config.comfy_port));
  }

  AppConfig other = config;
  other.comfy_cli = data.path() / "no-comfy";
  write_file(data.path() / "comfy" / "main.py", "");
  // Two empty files are enough: the status looks for the entry script and the environment's
  // interpreter, and works without a comfy-cli.
  write_file(data.path() / "comfy" / ".venv" / "bin" / "python", "");
  RuntimeStatus provisioned = JobManager::create(other)->runtime_status();
  EXPECT_FALSE(provisioned.comfy_cli_installed);
  EXPECT_TRUE(provisioned.workspace_provisioned);
}

// Quitting the program must neither crash nor hang, whether the worker waits
// for work or is in the middle of a run.
[[noreturn]] void quit(bool during_run) {
  static TempDir* data = new TempDir;  // removed at exit
  std::atexit([] { delete data; });
  ::setenv("MOVELTA_FAKE_DIR", data->path().c_str(), 1);
  // A port of its own: on the usual one, another suite's run of this test
  // (or the user's ComfyUI) answered, and the job never ran.
  ::setenv("MOVELTA_TEST_COMFY_PORT", std::to_string(testing::free_port()).c_str(), 1);
  write_file(data->path() / "curl.json", Json{{"http_code", "200"}}.dump());
  write_file(data->path() / "comfy.json", Json{{"run", {{"delay_ms", 1000}}}}.dump());
  AppConfig config = AppConfig::for_data_dir(data->path() / "data");
  config.comfy_cli = FakeTools::tool("comfy");
  // A port of its own: on the users' one, a suite run beside this one (or a
  // server of the user's) made the run wait for it, and the quit came late.
  config.comfy_port = testing::free_port();
  auto manager = JobManager::create(config);
  if (during_run) {
    auto rec = std::make_shared<testing::EventRecorder>();
    manager->on_event([rec](const ProgressEvent& e) { rec->record(e); });
    write_file(data->path() / "v.mp4", "v");
    (void)manager->submit(data->path() / "v.mp4", Engine::Sam3dBody);
    // The run is next once the job recovers motion.
    if (!rec->wait_for([](const ProgressEvent& e) { return e.message == "recovering motion on your machine"; })) {
      std::exit(1);
    }
    std::this_thread::sleep_for(100ms);
  }
  std::exit(0);
}

TEST(JobManagerExit, QuittingWhileIdleOrRunningEndsCleanly) {
  // This style starts the test program anew for the child instead of only forking. Forking alone
  // is unreliable here, as earlier tests may have left threads in the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 excludes a crash, since death by a signal does not count as an exit with a code.
  EXPECT_EXIT(quit(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(quit(true), ::testing::ExitedWithCode(0), "");
}

TEST(Fingerprint, NameOnly) {
  // The key is the name with one "_" for each character that is not an ASCII letter or digit, then
  // "_" and the length in bytes. The last row is a single character of 4 bytes, which gives "_"
  // and then "_4".
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"walk 01.mp4", "walk_01_mp4_11"},
      {"", "_0"},
      {"ABC-xyz_9", "ABC_xyz_9_9"},
      {"t\xC3\xA4nzer.mp4", "t_nzer_mp4_11"},  // one "_" per character, byte length
      {"\xF0\x9F\x95\xBA", "__4"},
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprint(c.name), c.key) << c.name;
}

TEST(MaskCacheName, DigestOfTheLocalFileStreamedInChunks) {
  TempDir dir;
  write_file(dir / "abc.mp4", "abc");
  write_file(dir / "million.mp4", std::string(1000000, 'a'));
  // The name for the cache joins the fingerprint of the server-side name to the first 16 hex
  // digits of the local file's SHA-256. The two arguments need not have the same file name.
  EXPECT_EQ(*mask_cache_name("walk 01.mp4", dir / "abc.mp4"), "walk_01_mp4_11_ba7816bf8f01cfea.mp4");
  EXPECT_EQ(*file_digest_prefix(dir / "million.mp4"), "cdc76e5c9914fb92");
  auto missing = mask_cache_name("x", dir / "missing.mp4");
  ASSERT_FALSE(missing.ok());
  // A file that cannot be read gives an error and no name, so a mask is not stored under a key
  // that lacks the digest.
  EXPECT_EQ(missing.error().kind(), BackendError::Kind::Io);
}

TEST(StageProgress, BaseAndCappedFraction) {
  // A stage moved the bar by a tenth at most: an hour on the CPU showed a
  // bar that did not move.
  struct Case {
    Stage stage;
    float fraction;
    float progress;
    const char* wire;  // its shortest text, as the wire carries it
  } cases[] = {
      {Stage::Preparing, 0.0f, 0.05f, "0.05"},
      {Stage::Preparing, 0.25f, 0.1125f, "0.1125"},
      {Stage::EstimatingMotion, 0.5f, 0.725f, "0.725"},
      {Stage::EstimatingMotion, 1.0f, 0.85f, "0.85"},
      {Stage::EstimatingMotion, 2.0f, 0.85f, "0.85"},
      {Stage::EstimatingMotion, -1.0f, 0.6f, "0.6"},
      {Stage::EstimatingMotion, std::numeric_limits<float>::quiet_NaN(), 0.6f, "0.6"},
      {Stage::Finalizing, 0.0f, 0.95f, "0.95"},
      {Stage::Finalizing, 1.0f, 1.0f, "1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.stage)) + " " + std::to_string(c.fraction));
    EXPECT_EQ(stage_share(c.stage, c.fraction), c.progress);
    EXPECT_EQ(float_json(stage_share(c.stage, c.fraction)).dump(), c.wire);
  }
  // Each stage's share ends exactly where the next one's begins: the bar
  // never steps back on entering it.
  for (Stage s : {Stage::Preparing, Stage::DetectingPerson, Stage::EstimatingMotion, Stage::BuildingMesh}) {
    EXPECT_EQ(stage_share(s, 1.0f), stage_base_progress(static_cast<Stage>(static_cast<int>(s) + 1)));
    EXPECT_LT(stage_share(s, 0.999f), stage_share(s, 1.0f));
  }
}

}  // namespace
}  // namespace movelta
