/*
 * Calls the app's commands as the page does, by name with JSON arguments, and checks the replies,
 * the events sent and the files left on disk. The fixture puts a state and a command surface over
 * a temporary data folder, with scripted doubles standing for the comfy and curl programs. call()
 * waits for its reply; commands that must overlap, or that wait for a dialog, go through
 * dispatch() and a promise. What happens on worker threads is seen through Events, which the
 * state's emitter fills and wait_for() watches. A script must be set before the command that
 * starts its double, and tests of a restart replace the state and the surface while keeping the
 * folder.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "app/commands/export_commands.h"
#include "backend/core/settings.h"
#include "backend/jobs/library.h"
#include "backend/provisioning/manifest.h"
#include "backend/runtime/http.h"
#include "tests/support/glb_model.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using testing::FakeTools;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using Json = nlohmann::json;

// Records what the surface sends to the page.
struct Events {
  // Guards the list: the emitter may run on a job's or an installation's thread while the test's
  // own thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, WireJson>> list;

  // The function returned keeps a pointer to this object, so Events must outlive whoever still
  // calls it, and must not be moved or copied meanwhile.
  EventEmitter emitter() {
    return [this](const std::string& channel, const std::string& payload) {
      std::lock_guard<std::mutex> lock(mu);
      // The payload is parsed as it arrives, so the tests compare values and not text. The place
      // in the list is the order of arrival, which states_of() and the checks of the first and
      // last report rely on.
      list.emplace_back(channel, WireJson::parse(payload));
      cv.notify_all();
    };
  }
  // Returns copies, taken under the lock, so a test can go through them while more events arrive.
  // An event sent after the call is not in the result: wait for the last one expected before
  // reading.
  std::vector<WireJson> on(const std::string& channel) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<WireJson> out;
    for (auto& [c, p] : list) {
      if (c == channel) out.push_back(p);
    }
    return out;
  }
  // Waits until an event on the channel satisfies pred.
  bool wait_for(const std::string& channel, const std::function<bool(const WireJson&)>& pred) {
    // The predicate is tried on the whole list from its start, each time an event arrives and once
    // before waiting. An event sent before this call therefore counts, and none is missed; but an
    // old one can also satisfy it, so a test with several jobs must compare the job_id. False
    // after 30 seconds without a match. pred runs with the mutex held and must not call on() or
    // wait_for().
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] {
      for (auto& [c, p] : list) {
        if (c == channel && pred(p)) return true;
      }
      return false;
    });
  }
};

// Lays out everything a complete runtime has, so that an installation
// finds nothing to do.
void make_complete_runtime(const fs::path& data) {
  // copy_file makes no folders and refuses a target that exists. The empty file written first puts
  // the bin folder there, and overwrite_existing then lets the double take its place.
  write_file(data / "bin" / "comfy", "");
  fs::copy_file(FakeTools::tool("comfy"), data / "bin" / "comfy", fs::copy_options::overwrite_existing);
  fs::path repo = data / "comfy" / "ComfyUI";
  // Empty files do for the workspace and its Python: what is checked here is that they are there,
  // together with the record of a finished workspace and the node packs written below.
  write_file(repo / "main.py", "");
  write_file(repo / ".venv" / "bin" / "python", "");
  testing::record_finished_workspace(data / "comfy");
  testing::install_node_packs(repo);
  // One byte stands for each model file. The installation goes by the file being present and not
  // by the size the manifest lists: the install plan counts a single file to download once one of
  // these is removed.
  for (const auto& asset : MODEL_ASSETS) write_file(asset.destination(repo), "w");
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data directory is a subfolder of the temporary one, so that a test can put videos,
    // exports and stray files beside it, where the commands must treat them as outside.
    AppConfig config = AppConfig::for_data_dir(data.path() / "Movelta");
    config.comfy_cli = FakeTools::tool("comfy");
    // Nothing answers on the server port: the status probe says so at once.
    fakes.script("curl", {{"exit", 7}});
    // The folder alone does not make a workspace: with it in place, runtime_status still reports
    // the workspace as not provisioned and the install plan still lists it.
    fs::create_directories(data.path() / "Movelta" / "comfy" / "ComfyUI" / "output");
    state = std::make_shared<AppState>(config, events.emitter());
    surface = std::make_unique<CommandSurface>(state);
  }

  // Returns once the command has replied, and so cannot be used where the test itself has to act
  // before the reply comes, as with a save dialog it answers later.
  CommandReply call(const std::string& name, const Json& args = Json::object()) {
    return surface->call(name, args.dump());
  }
  // A reply of another kind fails the test with its text but does not stop it, since a function
  // that returns a value cannot use ASSERT. The null returned then equals nullptr, so a comparison
  // after it may pass; the failure is already recorded. For replies that are not JSON, such as the
  // bytes of read_artifact, use call().
  WireJson ok_json(const std::string& name, const Json& args = Json::object()) {
    CommandReply r = call(name, args);
    EXPECT_EQ(r.kind, CommandReply::Kind::Json) << name << ": " << r.body;
    return r.kind == CommandReply::Kind::Json ? WireJson::parse(r.body) : WireJson();
  }
  // Gives the body whatever the kind, so that a command which succeeded by mistake shows its reply
  // both here and in the comparison of the caller.
  std::string error_of(const std::string& name, const Json& args = Json::object()) {
    CommandReply r = call(name, args);
    EXPECT_EQ(r.kind, CommandReply::Kind::Error) << name << " replied " << r.body;
    return r.body;
  }
  // The configuration names a comfy-cli that no longer exists.
  void forget_comfy_cli() {
    // The configuration is changed as a whole: taken out, edited and set again. The folder in the
    // new path is never created, so a lookup of that program finds nothing there.
    AppConfig c = state->config();
    c.comfy_cli = data.path() / "uninstalled" / "comfy";
    state->set_config(c);
  }
  // The name is part of the content, so a test that gets the bytes back over HTTP can tell which
  // file was served. Calling it twice with the same name writes the same file again.
  fs::path video(const std::string& name = "walk 01.mp4") {
    fs::path p = data.path() / "videos" / name;
    write_file(p, "not really a video: " + name);
    return p;
  }

  // The order of declaration matters. The folder, the doubles and the events are built before the
  // state and the surface that use them, and are destroyed after them.
  TempDir data;
  FakeTools fakes;
  Events events;
  std::shared_ptr<AppState> state;
  std::unique_ptr<CommandSurface> surface;
};

TEST_F(Commands, AppInfoReadsTheEnvironmentEachTimeAndMakesNoManager) {
  {
    // An empty variable and an unset one give the same answer: auto_glb is set to "" and
    // screenshot_out is removed, and both come back as null.
    ScopedEnv glb("MOVELTA_AUTO_GLB", "");
    ScopedEnv shot("MOVELTA_SCREENSHOT_OUT", std::nullopt);
    CommandReply r = call("app_info");
    ASSERT_EQ(r.kind, CommandReply::Kind::Json);
    // Compared as text, so the order of the keys is part of what is checked, and so are the nulls,
    // which must be written out and not left away.
    EXPECT_EQ(r.body, R"({"data_dir":")" + (data.path() / "Movelta").string() +
                          R"(","comfy_cli_version":"1.19.0","comfy_core_version":"0.34.2","auto_glb":null,"screenshot_out":null})");
  }
  // The same state answers with the new values, which shows that the variables are read at the
  // call and not kept from when the state was built.
  ScopedEnv glb("MOVELTA_AUTO_GLB", "/x/mesh.glb");
  ScopedEnv shot("MOVELTA_SCREENSHOT_OUT", "/tmp/shot.png");
  WireJson info = ok_json("app_info");
  EXPECT_EQ(info["auto_glb"], "/x/mesh.glb");
  EXPECT_EQ(info["screenshot_out"], "/tmp/shot.png");
  // The job manager is built on first need. A command that only reads must not bring it into
  // being, as its worker threads would then stay for the life of the process.
  EXPECT_FALSE(state->has_manager());
}

// Each case pairs a call with the exact text the page gets. Arguments are checked in a fixed
// order, so submit_job with the engine alone names videoPath. A key that is present but null, as
// jobId for cancel_job, counts as a wrong type and not as missing. In the array of bytes 1 passes
// and 256, one above the range, is refused.
TEST_F(Commands, BridgeRejectsBadCallsBeforeTheyRun) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"no_such_command", Json::object(), "command `no_such_command` not found"},
      {"submit_job", {{"engine", "gvhmr"}}, "invalid args for command `submit_job`: missing required key `videoPath`"},
      {"submit_job", {{"videoPath", 3}, {"engine", "gvhmr"}},
       "invalid args for command `submit_job`: key `videoPath` must be a string"},
      {"submit_job", {{"videoPath", "/v.mp4"}}, "invalid args for command `submit_job`: missing required key `engine`"},
      {"job_status", Json::object(), "invalid args for command `job_status`: missing required key `jobId`"},
      {"cancel_job", {{"jobId", nullptr}}, "invalid args for command `cancel_job`: key `jobId` must be a string"},
      {"read_artifact", {{"path", Json::array()}}, "invalid args for command `read_artifact`: key `path` must be a string"},
      {"debug_save_png", {{"path", "/x.png"}, {"bytes", {1, 256}}},
       "invalid args for command `debug_save_png`: key `bytes` must be an array of integers from 0 to 255"},
      {"debug_save_png", {{"bytes", {1, 2}}}, "invalid args for command `debug_save_png`: missing required key `path`"},
      {"library_delete", Json::object(), "invalid args for command `library_delete`: missing required key `jobId`"},
      {"reveal_path", {{"path", 1}}, "invalid args for command `reveal_path`: key `path` must be a string"},
      {"save_thumbnail", {{"jobId", "job_1"}, {"png", "iVBOR"}},
       "invalid args for command `save_thumbnail`: key `png` must be an array of integers from 0 to 255"},
      {"job_video", {{"id", "job_1"}}, "invalid args for command `job_video`: missing required key `jobId`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << " " << c.args;
  // Valid JSON that is no object is refused even for job_list, which needs no arguments and
  // accepts an empty object.
  EXPECT_EQ(surface->call("job_list", "[1,2]").body, "invalid args for command `job_list`: expected a JSON object");
  // None of the refused calls got as far as the command's own work, which for submit_job would
  // have built the manager.
  EXPECT_FALSE(state->has_manager());
}

TEST_F(Commands, DebugSavePngAlwaysFails) {
  // Both argument sets pass the bridge's checks, with an empty array, an empty path and the bytes
  // 0 and 255 at the ends of the range. The error therefore comes from the command itself and not
  // from its arguments.
  for (Json args : {Json{{"bytes", Json::array()}, {"path", "/tmp/a.json"}},
                    Json{{"bytes", {123, 34, 0, 255}}, {"path", ""}}}) {
    EXPECT_EQ(error_of("debug_save_png", args), "debug_save_png is only available in debug builds");
  }
}

TEST_F(Commands, EngineNamesAreCheckedBeforeAnyManagerExists) {
  fs::path v = video();
  // The video exists, so the engine is the only thing to refuse. Names are matched exactly:
  // another case, a trailing space or nothing at all is an unknown engine, and the text is quoted
  // back as it was given.
  for (const char* engine : {"GVHMR", "SAM3DBody", "gvhmr ", ""}) {
    EXPECT_EQ(error_of("submit_job", {{"videoPath", v.string()}, {"engine", engine}}),
              std::string("unknown engine `") + engine + "`");
  }
  EXPECT_FALSE(state->has_manager());
  EXPECT_FALSE(state->job_submitted());
  EXPECT_TRUE(fakes.calls().empty()) << "no tool was started";
}

TEST_F(Commands, JobCommands) {
  // Only the failed submission: nothing is recorded or marked.
  fs::path missing = data.path() / "nope.mp4";
  EXPECT_EQ(error_of("submit_job", {{"videoPath", missing.string()}, {"engine", "gvhmr"}}),
            "video not found: " + missing.string());
  // The missing file is found out after the manager was built, unlike a wrong engine name.
  // job_submitted() stays false because only a job that was accepted counts; on exit that mark
  // decides whether the server is stopped.
  EXPECT_TRUE(state->has_manager());
  EXPECT_FALSE(state->job_submitted());
  EXPECT_EQ(ok_json("job_list"), WireJson::array());
  // Asking for the status of an unknown job is no error and gives null, while cancelling one is an
  // error.
  EXPECT_EQ(ok_json("job_status", {{"jobId", "job_0"}}), nullptr);
  EXPECT_EQ(error_of("cancel_job", {{"jobId", "job_0"}}), "job `job_0` not found");

  // The double's run leaves no mesh behind, so the job fails on its own.
  std::string id = ok_json("submit_job", {{"videoPath", video().string()}, {"engine", "sam3dbody"}}).get<std::string>();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(state->job_submitted());
  // The job_id need not be compared here: the submission before this one was refused, so this is
  // the one job that can send events.
  ASSERT_TRUE(events.wait_for("job://progress", [&](const WireJson& e) { return e["status"] == "failed"; }));
  WireJson job = ok_json("job_status", {{"jobId", id}});
  EXPECT_EQ(job["id"], id);
  EXPECT_EQ(job["engine"], "sam3dbody");
  EXPECT_EQ(job["status"], "failed");
  // The headline repeats the message and the hint is null because this cause is not one that gets
  // a text of its own. For one that does, see the test of failure_headline.
  EXPECT_EQ(job["message"], "pipeline completed but no mesh artifact was produced");
  EXPECT_EQ(job["headline"], "pipeline completed but no mesh artifact was produced");
  EXPECT_EQ(job["hint"], nullptr);
  WireJson list = ok_json("job_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], job);
  // Every event is the wire form of a job change.
  for (const WireJson& e : events.on("job://progress")) {
    // The keys are collected as the object gives them and compared as a list, so a key that is
    // added, missing or in another place fails the test.
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "status", "stage", "progress", "message", "elapsed_seconds",
                                              "seconds_left", "estimated", "headline", "hint"}));
    EXPECT_EQ(e["job_id"], id);
  }
  // A job that has ended is told apart from one that does not exist, which gives "not found"
  // above.
  EXPECT_EQ(error_of("cancel_job", {{"jobId", id}}), "job `" + id + "` has already ended");
}

TEST_F(Commands, TheLibraryKeepsJobsAcrossRestartsAndLetsThemGo) {
  fs::path d = data.path() / "Movelta";
  make_complete_runtime(d);
  // The double's run leaves a small but valid GLB scene behind. Without such an output the job
  // would end as failed, as in the test before.
  fakes.script("comfy", {{"run", {{"outputs", {{{"name", "preview3d_00001_.glb"}, {"content", testing::empty_scene_glb()}}}}}}});
  const std::string done = ok_json("submit_job", {{"videoPath", video().string()}, {"engine", "sam3dbody"}});
  ASSERT_TRUE(events.wait_for("job://progress", [&](const WireJson& e) {
    return e["job_id"] == done && e["status"] == "completed";
  }));
  // This run's job, as the library shows it.
  WireJson now = ok_json("library_list");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]["id"], done);
  EXPECT_EQ(now[0]["status"], "completed");
  EXPECT_TRUE(now[0]["ended_at_unix_ms"].is_number());
  EXPECT_EQ(now[0]["thumbnail"], nullptr);

  // The viewer's picture of the body: only a PNG, only as thumb.png of a job.
  const Json png = Json::array({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
  // The content is judged by its first bytes: three bytes that are no PNG signature are refused,
  // while the eight of the signature followed by two zeros are accepted below. The job id is
  // looked up and not used as a path, so "../.." is simply a job that is not found.
  EXPECT_EQ(error_of("save_thumbnail", {{"jobId", done}, {"png", {1, 2, 3}}}), "a thumbnail is a PNG file");
  EXPECT_EQ(error_of("save_thumbnail", {{"jobId", "../.."}, {"png", png}}), "job `../..` not found");
  ASSERT_EQ(ok_json("save_thumbnail", {{"jobId", done}, {"png", png}}), nullptr);

  // Started again: a new state, the job still there with its picture.
  state = std::make_shared<AppState>(state->config(), events.emitter());
  // The surface holds the state it was made with. It has to be rebuilt as well, or the calls below
  // would still be answered from the first run.
  surface = std::make_unique<CommandSurface>(state);
  WireJson after = ok_json("library_list");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], done);
  EXPECT_EQ(after[0]["status"], "completed");
  EXPECT_EQ(after[0]["engine"], "sam3dbody");
  EXPECT_EQ(after[0]["thumbnail"], (d / "jobs" / done / "thumb.png").string());
  ASSERT_EQ(after[0]["artifacts"].size(), 1u);
  // The reply is the file itself and not JSON, hence call() and the plain body. The path is taken
  // from the library's list, as the page takes it.
  EXPECT_EQ(call("read_artifact", {{"path", after[0]["artifacts"][0]["path"]}}).body, testing::empty_scene_glb());

  // Shown in the file manager: inside the data directory only.
  std::vector<fs::path> shown;
  // Until the window sets a revealer there is nothing to show a folder with, and the command says
  // so instead of succeeding without effect.
  EXPECT_EQ(error_of("reveal_path", {{"path", (d / "jobs" / done).string()}}),
            "no file manager to show " + (d / "jobs" / done).string() + " in");
  state->set_revealer([&shown](const fs::path& p) {
    shown.push_back(p);
    return Status::success();
  });
  const std::string mesh = after[0]["artifacts"][0]["path"];
  ASSERT_EQ(ok_json("reveal_path", {{"path", mesh}}), nullptr);
  EXPECT_EQ(shown, std::vector<fs::path>{fs::path(mesh)});
  write_file(data.path() / "elsewhere.txt", "x");
  fs::create_symlink(data.path() / "elsewhere.txt", d / "jobs" / done / "link.txt");
  // Three ways out of the data directory: a plain path, a link inside a job's folder that points
  // outside, and a path that climbs. From jobs/<id> the three ".." lead to jobs, to the data
  // directory and then to its parent, where elsewhere.txt lies. The path must therefore be
  // resolved before it is compared; a check of its beginning would let the last two through.
  for (const fs::path& outside : {data.path() / "elsewhere.txt", d / "jobs" / done / "link.txt",
                                  d / "jobs" / done / ".." / ".." / ".." / "elsewhere.txt"}) {
    EXPECT_EQ(error_of("reveal_path", {{"path", outside.string()}}), "path is outside the Movelta data dir");
  }
  // A path inside the directory that does not exist gives the system's own text for ENOENT, not
  // the message about being outside.
  EXPECT_EQ(error_of("reveal_path", {{"path", (d / "nothing-here").string()}}), os_error_text(ENOENT));
  // Still the one mesh from above: none of the refused paths reached the revealer.
  EXPECT_EQ(shown.size(), 1u);

  // Deleted: its folder goes, and so does the job from the list.
  ASSERT_EQ(ok_json("library_delete", {{"jobId", done}}), nullptr);
  EXPECT_FALSE(fs::exists(d / "jobs" / done));
  EXPECT_EQ(ok_json("library_list"), WireJson::array());
  // Deleting twice is an error, while the status of the deleted job is null, as for an id that
  // never existed.
  EXPECT_EQ(error_of("library_delete", {{"jobId", done}}), "job `" + done + "` not found");
  EXPECT_EQ(ok_json("job_status", {{"jobId", done}}), nullptr);
}

TEST_F(Commands, ARunningJobIsNotDeleted) {
  fs::path d = data.path() / "Movelta";
  make_complete_runtime(d);
  // The delay keeps the first job's run busy for 1.5 seconds. In that time the checks below must
  // find it processing and the second one queued, as the jobs run one after the other.
  fakes.script("comfy", {{"run", {{"delay_ms", 1500}, {"outputs", {{{"name", "preview3d_00001_.glb"}, {"content", testing::empty_scene_glb()}}}}}}});
  const std::string running = ok_json("submit_job", {{"videoPath", video().string()}, {"engine", "sam3dbody"}});
  const std::string queued = ok_json("submit_job", {{"videoPath", video().string()}, {"engine", "sam3dbody"}});
  for (const std::string& id : {running, queued}) {
    EXPECT_EQ(error_of("library_delete", {{"jobId", id}}),
              "job `" + id + "` is queued or running; cancel it or let it end first");
    // The refusal must leave the folder whole: the job's record is still there for the run and for
    // the library.
    EXPECT_TRUE(fs::exists(d / "jobs" / id / "job.json"));
  }
  WireJson list = ok_json("library_list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], queued) << "newest first";
  EXPECT_EQ(list[1]["status"], "processing");
  EXPECT_EQ(list[0]["status"], "queued");
  // The newest few alone, as this run sees them.
  WireJson newest = ok_json("library_list", {{"limit", 1}});
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0]["id"], queued);
  EXPECT_EQ(newest[0]["status"], "queued");
  EXPECT_EQ(ok_json("library_list", {{"limit", 0}}), WireJson::array());
  // Zero is a valid limit and gives an empty list; without the key the whole library is listed. A
  // negative number, a fraction and a number given as text are refused alike.
  for (const Json& bad : {Json(-1), Json(1.5), Json("2")}) {
    EXPECT_EQ(error_of("library_list", {{"limit", bad}}),
              "invalid args for command `library_list`: key `limit` must be a non-negative integer");
  }
  // Waiting for the second job is enough: it starts only after the first has ended, so both can be
  // deleted from here on.
  ASSERT_TRUE(events.wait_for("job://progress", [&](const WireJson& e) {
    return e["job_id"] == queued && e["status"] == "completed";
  }));
  EXPECT_EQ(ok_json("library_delete", {{"jobId", running}}), nullptr);
  // The deleted job is gone from this run's own list too, not just from the library on disk, which
  // leaves the second one.
  EXPECT_EQ(ok_json("job_list").size(), 1u);
}

TEST_F(Commands, ClosingAsksWhileAJobOfThisRunWaitsOrRuns) {
  fs::path d = data.path() / "Movelta";
  make_complete_runtime(d);
  // Nothing to stop: the window closes at once, and asking makes no manager.
  EXPECT_EQ(surface->close_question(), std::nullopt);
  EXPECT_FALSE(state->has_manager());
  // The second job's run goes on only once the test lets it.
  const fs::path go_on = fakes.dir() / "go-on";
  const Json outputs = {{{"name", "preview3d_00001_.glb"}, {"content", testing::empty_scene_glb()}}};
  // The entries of "calls" are used in turn: the first run writes its output at once, the second
  // waits until the file go-on exists. The test thus decides when the second job ends and needs no
  // delay to catch it running.
  fakes.script("comfy", {{"run", {{"calls", {{{"outputs", outputs}}, {{"wait_for", go_on.string()}, {"outputs", outputs}}}}}}});
  const std::string first = ok_json("submit_job", {{"videoPath", video().string()}, {"engine", "sam3dbody"}});
  const std::string second = ok_json("submit_job", {{"videoPath", video().string()}, {"engine", "sam3dbody"}});
  // The question stays the same for a job; only the detail changes, with the number of videos
  // waiting behind the running one.
  const auto during_job = [](const char* detail) {
    return CloseQuestion{CommandSurface::kCloseDuringJob, detail, "_Keep Running", "_Stop and Quit"};
  };
  EXPECT_EQ(surface->close_question(),
            during_job("It is kept as interrupted, and the video waiting after it does not start."));
  // The second still asks once the first has ended.
  ASSERT_TRUE(events.wait_for("job://progress", [&](const WireJson& e) {
    return e["job_id"] == first && e["status"] == "completed";
  }));
  // The job that was waiting is now the running one and nothing waits behind it, so the part about
  // the next video is gone.
  EXPECT_EQ(surface->close_question(), during_job("It is kept as interrupted."));
  // Creates the file the second run waits for. Without it the job would not complete and the wait
  // below would end after its 30 seconds.
  write_file(go_on, "");
  ASSERT_TRUE(events.wait_for("job://progress", [&](const WireJson& e) {
    return e["job_id"] == second && e["status"] == "completed";
  }));
  EXPECT_EQ(surface->close_question(), std::nullopt);
}

// The settings panel: settings.json in the data folder, shown with where it
// is and the variables that win over it.
TEST_F(Commands, SettingsAreReadChangedAndKeptInTheDataFolder) {
  // Both variables are removed for the test, since one set on the machine that runs it would win
  // over the settings and change the replies.
  ScopedEnv url_variable("MOVELTA_COMFY_URL", std::nullopt);
  ScopedEnv blender_variable("MOVELTA_BLENDER", std::nullopt);
  const fs::path d = data.path() / "Movelta";
  const fs::path file = d / "settings.json";
  const WireJson none = ok_json("settings");
  EXPECT_EQ(none.dump(), R"({"default_engine":null,"comfy_url":null,"blender":null,"file":")" + file.string() +
                             R"(","problem":null,"comfy_url_variable":null,"blender_variable":null})");
  // Reading the settings must not create the file.
  EXPECT_FALSE(fs::exists(file));

  // Each call changes what it names, keeps the rest and the keys of others.
  write_file(file, R"({"theme": "dark"})");
  const fs::path blender = data.path() / "blender-4.2" / "blender";
  write_file(blender, "#!/bin/sh\n");
  // The file has to be executable to be accepted as the Blender program; a path at which there is
  // no program is refused further down.
  fs::permissions(blender, fs::perms::owner_all);
  EXPECT_EQ(ok_json("save_settings", {{"default_engine", "sam3dbody"}})["default_engine"], "sam3dbody");
  WireJson saved = ok_json("save_settings", {{"comfy_url", "http://127.0.0.1:9188/"}, {"blender", blender.string()}});
  EXPECT_EQ(saved["default_engine"], "sam3dbody");
  EXPECT_EQ(saved["comfy_url"], "http://127.0.0.1:9188/");
  EXPECT_EQ(saved["blender"], blender.string());
  EXPECT_EQ(ok_json("settings"), saved);
  // Compared as parsed values, so the order of keys in the file is left open. "theme", a key the
  // app does not know, must survive both saves.
  EXPECT_EQ(Json::parse(testing::read_file(file)),
            Json({{"theme", "dark"}, {"default_engine", "sam3dbody"}, {"comfy_url", "http://127.0.0.1:9188/"},
                  {"blender", blender.string()}}));
  // They take effect now: the server for the next job, the Blender program for the next export.
  ASSERT_TRUE(state->config().remote_server);
  EXPECT_EQ(state->config().remote_server->url, "http://127.0.0.1:9188");
  EXPECT_EQ(state->config().blender, blender);
  EXPECT_EQ(ok_json("runtime_state")["remote"], "http://127.0.0.1:9188");
  // "" clears a setting.
  saved = ok_json("save_settings", {{"comfy_url", ""}});
  EXPECT_EQ(saved["comfy_url"], nullptr);
  EXPECT_FALSE(state->config().remote_server);

  // A value refused is said in the variable's words; nothing is written.
  const std::string before = testing::read_file(file);
  // For the two addresses the expected text comes from the parser itself, so the settings panel
  // and the variable cannot drift into different wordings. One has a scheme that is not accepted,
  // the other lacks the port.
  struct Case {
    Json args;
    std::string error;
  } refused[] = {
      {{{"comfy_url", "https://gpu-box:8188"}}, parse_comfy_server_url("https://gpu-box:8188").error().to_string()},
      {{{"comfy_url", "http://gpu-box"}}, parse_comfy_server_url("http://gpu-box").error().to_string()},
      {{{"blender", (data.path() / "nothing").string()}}, "`" + (data.path() / "nothing").string() + "` is no program: name Blender's executable file"},
      {{{"default_engine", "hmr2"}}, "unknown engine `hmr2`"},
      {{{"comfy_url", 9188}}, "invalid args for command `save_settings`: key `comfy_url` must be a string"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(error_of("save_settings", c.args), c.error);
  }
  // Byte for byte the same, so a refused value does not even cause the file to be rewritten.
  EXPECT_EQ(testing::read_file(file), before);
  EXPECT_FALSE(state->has_manager());
}

TEST_F(Commands, TheVariablesWinOverTheSettingsAndABrokenFileIsToldAndKept) {
  const fs::path file = data.path() / "Movelta" / "settings.json";
  {
    ScopedEnv url_variable("MOVELTA_COMFY_URL", "http://127.0.0.1:7000");
    ScopedEnv blender_variable("MOVELTA_BLENDER", "/opt/blender/blender");
    // The setting is stored although the variable overrides it, and the reply shows both, so the
    // page can say why the saved value has no effect for now.
    WireJson saved = ok_json("save_settings", {{"comfy_url", "http://127.0.0.1:9188"}});
    EXPECT_EQ(saved["comfy_url"], "http://127.0.0.1:9188");
    EXPECT_EQ(saved["comfy_url_variable"], "http://127.0.0.1:7000");
    EXPECT_EQ(saved["blender_variable"], "/opt/blender/blender");
    // The variable's server stays the one jobs run on.
    EXPECT_FALSE(state->config().remote_server);
  }
  // The text stops after "theme": and is no valid JSON, although the address before it is
  // complete. None of it is used: comfy_url is shown as null.
  const std::string broken = R"({"comfy_url": "http://127.0.0.1:9188", "theme": )";
  write_file(file, broken);
  WireJson shown = ok_json("settings");
  const std::string problem = read_settings(data.path() / "Movelta").error().to_string();
  EXPECT_EQ(shown["problem"], problem);
  EXPECT_EQ(shown["comfy_url"], nullptr);
  // Saving is refused with the same problem, because writing would replace the user's text with
  // what little could be read from it.
  EXPECT_EQ(error_of("save_settings", {{"default_engine", "gvhmr"}}), problem);
  EXPECT_EQ(testing::read_file(file), broken);
}

TEST_F(Commands, TheServerStaysWhileAJobOfThisRunWaitsOrRuns) {
  ScopedEnv url_variable("MOVELTA_COMFY_URL", std::nullopt);
  make_complete_runtime(data.path() / "Movelta");
  const fs::path go_on = fakes.dir() / "go-on";
  const Json outputs = {{{"name", "preview3d_00001_.glb"}, {"content", testing::empty_scene_glb()}}};
  // The run waits for a file the test writes later, so the job is certain not to have ended when
  // the change of server is tried.
  fakes.script("comfy", {{"run", {{"wait_for", go_on.string()}, {"outputs", outputs}}}});
  const std::string id = ok_json("submit_job", {{"videoPath", video().string()}, {"engine", "sam3dbody"}});
  // The refusal comes before anything is stored: the settings file does not exist afterwards, and
  // the next save, which leaves the server alone, goes through.
  EXPECT_EQ(error_of("save_settings", {{"comfy_url", "http://127.0.0.1:9188"}}),
            "the server cannot change while a job of this run waits or runs: change it once they have ended");
  EXPECT_FALSE(fs::exists(data.path() / "Movelta" / "settings.json"));
  // The rest changes all the same.
  EXPECT_EQ(ok_json("save_settings", {{"default_engine", "sam3dbody"}})["default_engine"], "sam3dbody");
  write_file(go_on, "");
  ASSERT_TRUE(events.wait_for("job://progress", [&](const WireJson& e) {
    return e["job_id"] == id && e["status"] == "completed";
  }));
  // The same change that was refused above now succeeds. It also drops the present manager, so
  // that the next job gets one built for the new address.
  EXPECT_EQ(ok_json("save_settings", {{"comfy_url", "http://127.0.0.1:9188"}})["comfy_url"], "http://127.0.0.1:9188");
  // The next job goes to a manager of the new server.
  EXPECT_FALSE(state->has_manager());
}

// The window's desktop: web links go to the browser, notices to the desktop.
TEST_F(Commands, LinksOpenInTheBrowserAndNoticesGoToTheDesktop) {
  EXPECT_EQ(error_of("open_link", {{"url", "https://smpl-x.is.tue.mpg.de"}}),
            "no browser to open https://smpl-x.is.tue.mpg.de in");
  std::vector<std::string> opened;
  // From here on the opener records what it is given and reports success, which the command passes
  // on as null.
  state->set_link_opener([&opened](const std::string& url) {
    opened.push_back(url);
    return Status::success();
  });
  EXPECT_EQ(ok_json("open_link", {{"url", "https://smpl-x.is.tue.mpg.de"}}), nullptr);
  // Only web addresses may reach the browser. Local files, the app's own scheme, script and an
  // empty text are refused before the opener is called, as the list of opened links shows
  // afterwards.
  for (const char* url : {"file:///etc/passwd", "movelta://localhost/index.html", "javascript:alert(1)", ""}) {
    EXPECT_EQ(error_of("open_link", {{"url", url}}), std::string("not a web link: ") + url);
  }
  EXPECT_EQ(opened, std::vector<std::string>{"https://smpl-x.is.tue.mpg.de"});

  // Without a notifier (no window) a notice is nothing, and no error.
  EXPECT_EQ(ok_json("notify", {{"title", "Finished · walk.mp4"}, {"body", "121 frames in 4 min 12 s"}}), nullptr);
  std::vector<DesktopNotice> shown;
  state->set_notifier([&shown](const DesktopNotice& notice) { shown.push_back(notice); });
  EXPECT_EQ(ok_json("notify", {{"title", "Failed · walk.mp4"}, {"body", "No person was found in the video"}}), nullptr);
  EXPECT_EQ(shown, (std::vector<DesktopNotice>{{"Failed · walk.mp4", "No person was found in the video"}}));
  EXPECT_EQ(error_of("notify", {{"title", "Finished"}}), "invalid args for command `notify`: missing required key `body`");
}

TEST(CloseQuestion, SaysWhatBecomesOfTheVideosWaiting) {
  // Covers the three wordings: none waiting, one in the singular and without a number, and several
  // with their number and a plural verb.
  const std::pair<std::size_t, const char*> cases[] = {
      {0, "It is kept as interrupted."},
      {1, "It is kept as interrupted, and the video waiting after it does not start."},
      {3, "It is kept as interrupted, and the 3 videos waiting after it do not start."},
  };
  for (const auto& [waiting, detail] : cases) EXPECT_EQ(CommandSurface::close_during_job_detail(waiting), detail);
}

// The file is found through the job's id, so the page never handles its path: the reply holds the
// name to show and an address on the local machine that ends in the id.
TEST_F(Commands, AJobsVideoIsServedByTheJobsIdWhileTheFileIsThere) {
  const fs::path clip = video("walk 01.mp4");
  const std::string id = ok_json("submit_job", {{"videoPath", clip.string()}, {"engine", "sam3dbody"}});
  // The video of a job of this run, then of the same job read back from the
  // library by a later run.
  for (bool restarted : {false, true}) {
    // The first job must have ended before the second state is built, so that the library holds
    // its final record and the two states do not follow the same run.
    if (restarted) {
      ASSERT_TRUE(events.wait_for("job://progress", [&](const WireJson& e) { return e["status"] == "failed"; }));
      state = std::make_shared<AppState>(state->config(), events.emitter());
      surface = std::make_unique<CommandSurface>(state);
    }
    WireJson shown = ok_json("job_video", {{"jobId", id}});
    EXPECT_EQ(shown["name"], "walk 01.mp4");
    const std::string url = shown["url"];
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    EXPECT_TRUE(url.ends_with("/jobs/" + id + "/video")) << url;
    // A real request to the address given, which shows that something listens there and sends the
    // video's bytes, not just that the address is well formed.
    auto got = http_get(url, std::chrono::seconds(30));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "not really a video: walk 01.mp4");
    // True on both sides or on neither: in the first round submitting the job built the manager,
    // in the second the new state answers from the library alone.
    EXPECT_EQ(restarted, !state->has_manager()) << "a later run looks in the library and starts no manager";
  }

  // The address is taken while the video is still there and used again after the file was moved.
  // The server must look at the file on each request: the old address then gives 404, and the
  // command itself an error that names the path.
  const std::string url = ok_json("job_video", {{"jobId", id}})["url"];
  fs::rename(clip, clip.parent_path() / "moved.mp4");
  EXPECT_EQ(error_of("job_video", {{"jobId", id}}), "the video of this job is no longer at " + clip.string());
  auto gone = http_get(url, std::chrono::seconds(30));
  ASSERT_TRUE(gone.ok()) << gone.error().to_string();
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(error_of("job_video", {{"jobId", "job_9"}}), "job `job_9` not found");
}

TEST(ExportChoice, TheChosenFilterDecidesTheFormatAndTheExtension) {
  // The filter counts, 0 for GLB, 1 for FBX and 2 for BVH; the typed name does not. Its extension
  // is kept if it is the filter's, in any case, so walk.FBX stays. Otherwise the filter's is added
  // and nothing is taken away: walk.glb with filter 2 becomes walk.glb.bvh, and "take 2.v1"
  // becomes "take 2.v1.bvh".
  struct Case {
    const char* typed;
    size_t filter;
    ExportFormat format;
    const char* written;
  } cases[] = {
      {"/home/a/walk", 1, ExportFormat::Fbx, "/home/a/walk.fbx"},
      {"/home/a/walk.FBX", 1, ExportFormat::Fbx, "/home/a/walk.FBX"},
      {"/home/a/walk.glb", 2, ExportFormat::Bvh, "/home/a/walk.glb.bvh"},
      {"/home/a/walk.bvh", 0, ExportFormat::Glb, "/home/a/walk.bvh.glb"},
      {"/home/a/take 2.v1", 2, ExportFormat::Bvh, "/home/a/take 2.v1.bvh"},
  };
  for (const auto& c : cases) {
    auto [format, path] = export_choice({c.typed, c.filter});
    EXPECT_EQ(format, c.format) << c.typed;
    EXPECT_EQ(path, fs::path(c.written)) << c.typed;
  }
}

TEST_F(Commands, AnExportAsksWhereThenWritesTheFileWhole) {
  fs::path d = data.path() / "Movelta";
  make_complete_runtime(d);
  fakes.script("comfy", {{"run", {{"outputs", {{{"name", "preview3d_00001_.glb"}, {"content", testing::empty_scene_glb("the body")}}}}}}});
  const std::string id = ok_json("submit_job", {{"videoPath", video("walk 01.mp4").string()}, {"engine", "sam3dbody"}});
  ASSERT_TRUE(events.wait_for("job://progress", [&](const WireJson& e) {
    return e["job_id"] == id && e["status"] == "completed";
  }));
  const std::string mesh = (d / "jobs" / id / "mesh.glb").string();

  // The format and the path are checked before the window is asked, so these two errors come
  // although no save dialog has been set up yet.
  EXPECT_EQ(error_of("export_artifact", {{"path", mesh}, {"format", "obj"}}), "unknown export format `obj`");
  write_file(data.path() / "elsewhere.glb", "x");
  EXPECT_EQ(error_of("export_artifact", {{"path", (data.path() / "elsewhere.glb").string()}, {"format", "glb"}}),
            "path is outside the Movelta data dir");
  EXPECT_EQ(error_of("export_artifact", {{"path", mesh}, {"format", "glb"}}),
            "exporting needs the app's window to ask where to save");
  EXPECT_EQ(error_of("cancel_export"), "no export is running");

  // The window's dialog, answered by the test.
  std::mutex mu;
  std::vector<SaveDialog> asked;
  std::vector<SaveDialogDone> pending;
  // Keeps the callback instead of calling it, as a dialog does that stays open until the user
  // answers. The export goes on only when answer() calls it.
  state->set_save_asker([&](const SaveDialog& dialog, SaveDialogDone done) {
    std::lock_guard lock(mu);
    asked.push_back(dialog);
    pending.push_back(std::move(done));
  });
  // Answers the latest dialog. The callback is taken out under the lock but called after it is
  // released, because the export may open another dialog from inside that call, and the asker
  // above locks the same mutex.
  auto answer = [&](std::optional<SaveChoice> choice) {
    SaveDialogDone done;
    {
      std::lock_guard lock(mu);
      done = std::move(pending.back());
      pending.pop_back();
    }
    done(std::move(choice));
  };

  // Cancelled: nothing written, and the next export may start.
  std::promise<CommandReply> first;
  // dispatch() and not call(): the reply comes only after the dialog is answered, which this same
  // thread does below. The dialog has been asked for by the time dispatch() returns, so the list
  // can be checked at once.
  surface->dispatch("export_artifact", Json{{"path", mesh}, {"format", "bvh"}}.dump(),
                    [&](CommandReply r) { first.set_value(std::move(r)); });
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].suggested_name, "walk 01.bvh") << "named after the video";
  EXPECT_EQ(asked[0].folder, (data.path() / "videos").string()) << "beside the video";
  ASSERT_EQ(asked[0].filters.size(), 3u);
  EXPECT_EQ(asked[0].filters[asked[0].chosen].extension, ".bvh");
  // An open dialog already counts as a running export, so two of them cannot ask for a place or
  // write at the same time.
  EXPECT_EQ(error_of("export_artifact", {{"path", mesh}, {"format", "glb"}}), "an export is already running");
  answer(std::nullopt);
  // Cancelling is no error: the reply is null, which the page can tell from the path of a saved
  // file.
  CommandReply cancelled = first.get_future().get();
  EXPECT_EQ(cancelled.kind, CommandReply::Kind::Json);
  EXPECT_EQ(cancelled.body, "null");

  // Saved as GLB (the first filter) under a name typed without extension.
  const fs::path target = data.path() / "exports" / "my walk";
  fs::create_directories(target.parent_path());
  write_file(data.path() / "exports" / "my walk.glb", "an older export");
  std::promise<CommandReply> second;
  surface->dispatch("export_artifact", Json{{"path", mesh}, {"format", "bvh"}}.dump(),
                    [&](CommandReply r) { second.set_value(std::move(r)); });
  ASSERT_EQ(asked.size(), 2u);
  // BVH was asked for but filter 0 is chosen, so the export becomes a GLB and the name typed, "my
  // walk", turns into "my walk.glb".
  answer(SaveChoice{target.string(), 0});
  // The dialog asked about "my walk", which does not exist; "my walk.glb"
  // does, and was replaced without a question. It opens again with the
  // whole name, and so asks about that file.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].suggested_name, "my walk.glb");
  EXPECT_EQ(asked[2].folder, target.parent_path().string());
  EXPECT_EQ(asked[2].chosen, 0u);
  EXPECT_EQ(testing::read_file(data.path() / "exports" / "my walk.glb"), "an older export") << "not replaced yet";
  // The same file again, now with its whole name. As nothing is added to it, the answer is taken
  // as it is and no further dialog opens.
  answer(SaveChoice{(data.path() / "exports" / "my walk.glb").string(), 0});
  CommandReply saved = second.get_future().get();
  ASSERT_EQ(saved.kind, CommandReply::Kind::Json) << saved.body;
  EXPECT_EQ(WireJson::parse(saved.body), (data.path() / "exports" / "my walk.glb").string());
  EXPECT_EQ(testing::read_file(data.path() / "exports" / "my walk.glb"), testing::empty_scene_glb("the body"));
  // The folder is listed in full, so a partly written file under any other name would show up
  // beside the export.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(target.parent_path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"my walk.glb"}) << "no temporary file stays";
  const auto progress = events.on("export://progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["fraction"], 1.0);

  // The next dialog opens where this one saved.
  surface->dispatch("export_artifact", Json{{"path", mesh}, {"format", "glb"}}.dump(), [](CommandReply) {});
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[3].folder, target.parent_path().string());
  // The last dialog is answered as well, so that no export is left waiting when the test ends.
  answer(std::nullopt);
}

TEST_F(Commands, ABrokenModelFailsItsExportWithTheCauseAndTheAppGoesOn) {
  // The model's buffer is declared empty beside a binary chunk: the glTF
  // library threw on the export's thread, which ended the app.
  const fs::path mesh = data.path() / "Movelta" / "jobs" / "job_1" / "mesh.glb";
  const Json model = {{"asset", {{"version", "2.0"}}}, {"nodes", {{{"name", "hips"}}}}, {"skins", {{{"joints", {0}}}}},
                      {"buffers", {{{"byteLength", 0}}}}};
  write_file(mesh, testing::glb_container(model.dump(), std::string(16, '\0')));
  // Answers at once from inside the call, with a name that already ends in the extension of filter
  // 2, so that one dialog is enough.
  state->set_save_asker([&](const SaveDialog&, SaveDialogDone done) {
    done(SaveChoice{(data.path() / "walk.bvh").string(), 2});
  });
  // The second attempt shows that the first one's failure ended that export properly. Were it
  // still marked as running, the reply would be "an export is already running".
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    std::string why = error_of("export_artifact", {{"path", mesh.string()}, {"format", "bvh"}});
    EXPECT_TRUE(why.starts_with("mesh.glb is not a readable GLB file: ")) << why;
    EXPECT_FALSE(fs::exists(data.path() / "walk.bvh"));
  }
}

TEST_F(Commands, CommandsThatMayWaitAnswerFromAThreadOfTheirOwn) {
  // Each of these ran on the window's main thread: a server elsewhere that
  // takes 5 s to answer, an archive of hundreds of MB, a FIFO in the data
  // folder (which hung it for good) and a large folder to delete froze the
  // window meanwhile.
  write_file(data.path() / "Movelta" / "jobs" / "job_1" / "mesh.glb", testing::empty_scene_glb());
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"runtime_status", Json::object()},
      {"add_body_models", {{"paths", {(data.path() / "none.npz").string()}}}},
      {"read_artifact", {{"path", (data.path() / "Movelta" / "jobs" / "job_1" / "mesh.glb").string()}}},
      {"library_delete", {{"jobId", "job_1"}}},
      {"library_list", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::promise<std::thread::id> replied;
    // The reply's callback notes the thread it runs on. The test's thread plays the window's main
    // thread here, so the two ids must differ; whether the command succeeds does not matter for
    // this check.
    surface->dispatch(c.command, c.args.dump(), [&](CommandReply) { replied.set_value(std::this_thread::get_id()); });
    auto from = replied.get_future();
    // The local promise is used by the callback, so the test waits for the reply before the loop's
    // next round replaces it.
    ASSERT_EQ(from.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(from.get(), std::this_thread::get_id());
  }
  EXPECT_FALSE(fs::exists(data.path() / "Movelta" / "jobs" / "job_1")) << "the delete was done all the same";
}

TEST_F(Commands, RuntimeStatusReportsWhatIsThere) {
  WireJson st = ok_json("runtime_status");
  // server_running is false because the curl double fails, as set up in SetUp. The whole text is
  // compared, so keys without a value must be sent as null.
  EXPECT_EQ(st.dump(),
            R"({"comfy_cli_installed":true,"workspace_provisioned":false,"server_running":false,"server_url":null,"comfy_cli_version":"1.19.0","device":null,"remote":null})");
  EXPECT_TRUE(state->has_manager());
}

TEST_F(Commands, TheInstallPlanSaysWhatIsStillToComeAndHowMuchItDownloads) {
  // The accelerator flags decide a new core's device, whatever this machine has.
  ScopedEnv flags("MOVELTA_GPU_FLAGS", "--nvidia");
  // No comfy-cli to be found but the configured one and the data dir's launcher.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv named("MOVELTA_COMFY_CLI", std::nullopt);
  const fs::path d = data.path() / "Movelta";
  // Each model file once, at the size the manifest lists for it.
  std::uint64_t all_bytes = 0;
  std::set<std::string> files;
  for (const auto& asset : MODEL_ASSETS) {
    // The manifest may list the same file name more than once. insert() tells whether the name is
    // new, so its size is added a single time, as it is downloaded a single time.
    if (files.insert(asset.filename).second) all_bytes += asset.size;
  }
  // With sizes of zero in the manifest the comparison below would hold without showing anything.
  ASSERT_GT(all_bytes, 1'000'000'000u) << "the manifest lists its sizes";

  // The flags in the text tell what remains to be done: comfy_cli is false because the configured
  // program exists, and workspace is true because it still has to be installed.
  WireJson first = ok_json("install_plan");
  EXPECT_EQ(first.dump(), R"({"data_dir":")" + d.string() + R"(","comfy_cli":false,"workspace":true,)"
                          R"("node_packs":["ComfyUI-MotionCapture","ComfyUI-VideoHelperSuite"],)"
                          R"("model_files":)" + std::to_string(files.size()) + R"(,"model_bytes":)" +
                          std::to_string(all_bytes) + R"(,"device":"cuda"})");

  // An install cut short in the last download: that file alone is left, on
  // the device the runtime was installed for.
  make_complete_runtime(d);
  const ModelAsset& left = MODEL_ASSETS.back();
  fs::remove(left.destination(d / "comfy" / "ComfyUI"));
  // The device recorded here differs on purpose from the one the flags ask for. The plan must
  // answer "rocm" and not "cuda": for a core already installed the record wins.
  ASSERT_TRUE(write_runtime_device(d, Device::Rocm));
  forget_comfy_cli();
  WireJson rest = ok_json("install_plan");
  EXPECT_EQ(rest["comfy_cli"], false) << "the launcher in the data dir is used";
  EXPECT_EQ(rest["workspace"], false);
  EXPECT_EQ(rest["node_packs"], WireJson::array());
  EXPECT_EQ(rest["model_files"], 1);
  EXPECT_EQ(rest["model_bytes"], left.size);
  EXPECT_EQ(rest["device"], "rocm");

  // With a server elsewhere only comfy-cli is installed, and the device is the server's.
  fs::remove(d / "bin" / "comfy");
  AppConfig remote = state->config();
  // The state only needs a server to be configured; nothing has to answer at this address for the
  // plan to be made.
  remote.remote_server = ComfyServerAddress{"http://127.0.0.1:1", "127.0.0.1", 1};
  state->set_config(remote);
  EXPECT_EQ(ok_json("install_plan").dump(), R"({"data_dir":")" + d.string() + R"(","comfy_cli":true,"workspace":false,)"
                                            R"("node_packs":[],"model_files":0,"model_bytes":0,"device":null})");
  EXPECT_FALSE(state->has_manager()) << "the plan needs no job manager";
}

TEST_F(Commands, CallersArrivingTogetherGetOneManager) {
  // A manager's workers never end: a second one built beside the first
  // would stay for the rest of the process.
  constexpr int kCallers = 8;
  // Holds the threads back until all eight have arrived, so that their calls overlap as much as
  // possible. Started one by one, the first could have built the manager before the others asked.
  std::latch start(kCallers);
  std::vector<std::shared_ptr<JobManager>> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes to its own slot and the slots are read after the joins, so no lock is
      // needed.
      got[i] = state->manager();
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& manager : got) EXPECT_EQ(manager, got[0]);
  // Eight null pointers would also be equal to each other, hence the separate check.
  EXPECT_NE(got[0], nullptr);
}

TEST_F(Commands, TheWindowsCallbacksMayUseTheState) {
  // The window answers on its own thread, or at once from inside the call;
  // either way it may ask the state again.
  fs::path d = data.path() / "Movelta";
  write_file(d / "jobs" / "job_1" / "mesh.glb", "glb");
  fs::path shown_in;
  // Asks the state for its configuration from inside the callback. That would not return if the
  // state held its own lock while calling the window.
  state->set_revealer([&](const fs::path&) {
    shown_in = state->config().data_dir;
    return Status::success();
  });
  ASSERT_EQ(ok_json("reveal_path", {{"path", (d / "jobs" / "job_1").string()}}), nullptr);
  EXPECT_EQ(shown_in, d);

  bool cancelled = false;
  state->set_save_asker([&](const SaveDialog&, SaveDialogDone done) {
    // Cancels the export whose dialog is just being asked for, from inside the call that asks. It
    // must find that export running, although no file has been chosen yet.
    cancelled = state->cancel_export();
    done(std::nullopt);
  });
  EXPECT_EQ(ok_json("export_artifact", {{"path", (d / "jobs" / "job_1" / "mesh.glb").string()}, {"format", "glb"}}),
            nullptr);
  EXPECT_TRUE(cancelled) << "the export runs while its dialog is open";
  EXPECT_EQ(error_of("cancel_export"), "no export is running");
}

TEST_F(Commands, BodyModelsAreListedAndAddedFromTheFilesGiven) {
  const fs::path folder = data.path() / "Movelta" / "comfy" / "ComfyUI" / "models" / "motion_capture" / "body_models";
  WireJson before = ok_json("body_models");
  EXPECT_EQ(before.dump(), R"({"missing":["SMPLX_FEMALE.npz","SMPLX_MALE.npz","SMPLX_NEUTRAL.npz"],"folder":")" +
                               folder.string() + "\"}");

  // A single string is not taken for a list of one: paths has to be an array even for one file.
  EXPECT_EQ(error_of("add_body_models", {{"paths", "one.npz"}}),
            "invalid args for command `add_body_models`: key `paths` must be an array of strings");
  const fs::path notes = data.path() / "notes.txt";
  write_file(notes, "text");
  EXPECT_EQ(error_of("add_body_models", {{"paths", {notes.string()}}}),
            notes.string() + ": not a body model file (.npz) or an archive (.zip) holding one");

  testing::write_body_model(data.path() / "dl" / "SMPLX_NEUTRAL.npz", 10475);
  // The lower-case name is accepted and stored as SMPLX_MALE.npz. The reply lists what was added
  // under the stored names, in alphabetical order and not in the order given.
  testing::write_body_model(data.path() / "dl" / "smplx_male.npz", 10475);
  WireJson added = ok_json("add_body_models", {{"paths", {(data.path() / "dl" / "SMPLX_NEUTRAL.npz").string(),
                                                          (data.path() / "dl" / "smplx_male.npz").string()}}});
  EXPECT_EQ(added.dump(), R"({"added":["SMPLX_MALE.npz","SMPLX_NEUTRAL.npz"],"missing":["SMPLX_FEMALE.npz"]})");
  EXPECT_EQ(ok_json("body_models")["missing"], WireJson::array({"SMPLX_FEMALE.npz"}));
  EXPECT_FALSE(state->has_manager()) << "neither command needs the job manager";
}

TEST_F(Commands, InstallHandsOverANewConfigurationAndManager) {
  make_complete_runtime(data.path() / "Movelta");
  forget_comfy_cli();
  ASSERT_TRUE(ok_json("submit_job", {{"videoPath", video().string()}, {"engine", "gvhmr"}}).is_string());
  ASSERT_EQ(ok_json("job_list").size(), 1u);
  // Without a comfy-cli the job fails at once; let it end before the handover.
  ASSERT_TRUE(events.wait_for("job://progress", [](const WireJson& e) { return e["status"] == "failed"; }));
  // Kept until the end of the test, so the old manager stays alive and the new one cannot turn up
  // at the same address, which would make the comparison of pointers below fail.
  auto old_manager = state->manager();

  // The runtime is complete, so the installation has nothing to download. What is checked is the
  // handover: a configuration with the launcher found and a manager built for it.
  WireJson st = ok_json("runtime_install");
  EXPECT_EQ(st["workspace_provisioned"], true);
  EXPECT_EQ(st["comfy_cli_installed"], true);
  // The launcher in the data dir is adopted, and a fresh manager lists no jobs.
  EXPECT_EQ(state->config().comfy_cli, data.path() / "Movelta" / "bin" / "comfy");
  EXPECT_NE(state->manager(), old_manager);
  EXPECT_EQ(ok_json("job_list"), WireJson::array());
  auto reports = events.on("runtime://bootstrap");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().dump(),
            R"({"step":"models","message":"runtime ready","fraction":1.0,)"
            R"("bytes_done":null,"bytes_total":null,"bytes_per_second":null,"seconds_left":null})");
}

// The states "runtime://state" went through, each once, in order.
std::vector<std::string> states_of(Events& events) {
  // The events are never cleared, so the result holds the states since the beginning of the test.
  // The lists expected below therefore grow, each repeating the one before.
  std::vector<std::string> out;
  for (const WireJson& e : events.on("runtime://state")) out.push_back(e["state"].get<std::string>());
  return out;
}

TEST_F(Commands, TheRuntimeStateFollowsTheInstallAndTheJobs) {
  using States = std::vector<std::string>;
  EXPECT_EQ(ok_json("runtime_state").dump(), R"({"state":"missing","job_id":null,"remote":null})");
  make_complete_runtime(data.path() / "Movelta");
  testing::install_body_models(data.path() / "Movelta" / "comfy");
  ok_json("runtime_install");
  EXPECT_EQ(states_of(events), (States{"missing", "installing", "idle"}));

  fakes.script("comfy", {{"run", {{"outputs", {{{"name", "preview3d_00001_.glb"}, {"content", testing::empty_scene_glb()}}}}}}});
  const std::string id = ok_json("submit_job", {{"videoPath", video().string()}, {"engine", "sam3dbody"}}).get<std::string>();
  ASSERT_TRUE(events.wait_for("job://progress", [&](const WireJson& e) { return e["status"] == "completed"; }));
  // Read directly after the job's completed event, without another wait, so "ready" must have been
  // sent by then.
  EXPECT_EQ(states_of(events), (States{"missing", "installing", "idle", "starting", "running", "ready"}));
  // Makes sure the loop met a starting or running state at all; without one the check of the job's
  // id would be skipped unnoticed.
  bool named = false;
  for (const WireJson& e : events.on("runtime://state")) {
    if (e["state"] == "starting" || e["state"] == "running") {
      EXPECT_EQ(e["job_id"], id) << e.dump();
      named = true;
    } else {
      EXPECT_TRUE(e["job_id"].is_null()) << e.dump();
    }
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(ok_json("runtime_state").dump(), R"({"state":"ready","job_id":null,"remote":null})");

  // A server elsewhere takes the jobs: the local runtime no longer counts.
  AppConfig remote = state->config();
  remote.remote_server = ComfyServerAddress{"http://127.0.0.1:1", "127.0.0.1", 1};
  state->set_config(remote);
  EXPECT_EQ(ok_json("runtime_state").dump(), R"({"state":"remote","job_id":null,"remote":"http://127.0.0.1:1"})");
  // The six states from before and "remote". Setting the configuration must send the change once,
  // and asking for the state must send nothing.
  EXPECT_EQ(states_of(events).size(), 7u) << "each change is sent once";
}

TEST_F(Commands, FailedInstallKeepsConfigurationAndManager) {
  // No way to get uv: the archive download fails.
  fakes.script("curl", {{"exit", 22}});
  // Limits the search to the folder of the doubles and the system's, so that a uv installed
  // elsewhere on the machine is not found and the download has to be tried.
  ScopedEnv path("PATH", FakeTools::bin_dir().string() + ":/usr/bin:/bin");
  AppConfig before = state->config();
  before.comfy_cli = data.path() / "nowhere" / "comfy";
  state->set_config(before);
  auto manager = state->manager();
  std::string err = error_of("runtime_install");
  EXPECT_EQ(err, "downloading uv failed with exit status: 22");
  // The stored configuration is the one from before, unchanged; so is the manager.
  EXPECT_EQ(state->config(), before);
  EXPECT_EQ(state->manager(), manager);
  // The mark must be cleared on failure too, or each later attempt would be refused as already in
  // progress.
  EXPECT_FALSE(state->installing());
}

// Three cases: an unknown cause keeps its message as the headline and has no hint, a full disk
// gets a headline and a hint of its own, and an empty message gets a fixed sentence. Json sorts
// its keys and "headline" comes before "hint", so the dump of the expected object has the order
// the reply must have.
TEST_F(Commands, AFailedInstallsTextIsHeadedAsAJobsFailureIs) {
  struct Case {
    const char* message;
    Json headline;
    Json hint;
  } cases[] = {
      {"downloading uv failed with exit status: 22", "downloading uv failed with exit status: 22", nullptr},
      {"comfy-cli command failed: comfy install\nstderr: OSError: [Errno 28] No space left on device",
       "the disk is full (No space left on device)", "free some space on the disk, then run the job again"},
      {"", "the job failed without saying why", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Keys in this order: the headline, then the hint.
    EXPECT_EQ(ok_json("failure_headline", {{"message", c.message}}).dump(),
              (Json{{"headline", c.headline}, {"hint", c.hint}}).dump());
  }
  EXPECT_EQ(error_of("failure_headline"), "invalid args for command `failure_headline`: missing required key `message`");
  EXPECT_FALSE(state->has_manager());
}

TEST_F(Commands, OneInstallationAtATime) {
  fs::path d = data.path() / "Movelta";
  make_complete_runtime(d);
  // The models are missing and the download is slow.
  fs::remove(d / "comfy" / "ComfyUI" / "models" / "detection" / "sam_3d_body_dinov3_bf16.safetensors");
  // The download takes 1.5 seconds, the time in which the second installation, the question on
  // closing and the job list are tried.
  fakes.script("comfy", {{"model", {{"delay_ms", 1500}}}});
  std::promise<CommandReply> first;
  surface->dispatch("runtime_install", "{}", [&](CommandReply r) { first.set_value(std::move(r)); });
  // The first report proves that the installation is under way; asking for a second one before it
  // could let that one start instead.
  ASSERT_TRUE(events.wait_for("runtime://bootstrap", [](const WireJson& e) { return e["step"] == "models"; }));
  EXPECT_EQ(error_of("runtime_install"), "runtime installation already in progress");
  // Closing the window now asks first: the installation would be stopped.
  EXPECT_EQ(surface->close_question(),
            (CloseQuestion{CommandSurface::kCloseDuringInstall, "", "_Keep Installing", "_Stop and Quit"}));
  // Other commands are answered while it runs.
  EXPECT_EQ(ok_json("job_list"), WireJson::array());
  auto answer = first.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answer.get().kind, CommandReply::Kind::Json);
  EXPECT_FALSE(state->installing());
  EXPECT_EQ(surface->close_question(), std::nullopt);
  // The page hears the bytes to download before the download starts.
  auto reports = events.on("runtime://bootstrap");
  ASSERT_FALSE(reports.empty());
  // The first report of all, as everything before the models is already there. The size is told in
  // decimal units: 2830737652 bytes divided by 1,000,000,000 is 2.83, shown as 2.8 GB. The rate
  // and the time left are null because nothing has been transferred yet.
  EXPECT_EQ(reports.front().dump(),
            R"j({"step":"models","message":"about 2.8 GB to download (1 file)","fraction":0.75,)j"
            R"j("bytes_done":0,"bytes_total":2830737652,"bytes_per_second":null,"seconds_left":null})j");
}

TEST_F(Commands, AJobDroppedDuringTheInstallRunsOnTheManagerThatFollowsIt) {
  fs::path d = data.path() / "Movelta";
  make_complete_runtime(d);
  testing::install_body_models(d / "comfy");
  fs::remove(d / "comfy" / "ComfyUI" / "models" / "detection" / "sam_3d_body_dinov3_bf16.safetensors");
  fakes.script("comfy", {{"model", {{"delay_ms", 2000}}},
                         {"run", {{"outputs", {{{"name", "preview3d_00001_.glb"}, {"content", testing::empty_scene_glb()}}}}}}});
  // Fetched before the installation starts, as the state hands out another manager once it is
  // done.
  auto old_manager = state->manager();
  std::promise<CommandReply> installed, submitted;
  surface->dispatch("runtime_install", "{}", [&](CommandReply r) { installed.set_value(std::move(r)); });
  ASSERT_TRUE(events.wait_for("runtime://bootstrap", [](const WireJson& e) { return e["step"] == "models"; }));
  surface->dispatch("submit_job", Json{{"videoPath", video().string()}, {"engine", "sam3dbody"}}.dump(),
                    [&](CommandReply r) { submitted.set_value(std::move(r)); });
  auto submit_reply = submitted.get_future();
  // A wait of zero only looks: timeout means that no reply has been given yet. The slow download
  // makes sure the installation is still running at this point.
  EXPECT_EQ(submit_reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the job waits for the installation";
  EXPECT_EQ(old_manager->list().size(), 0u) << "nothing goes to the manager being replaced";

  // The installation is awaited first. Only when it has succeeded is the job handed to the new
  // manager and its id sent as the reply.
  ASSERT_EQ(installed.get_future().get().kind, CommandReply::Kind::Json);
  ASSERT_EQ(submit_reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  CommandReply r = submit_reply.get();
  ASSERT_EQ(r.kind, CommandReply::Kind::Json) << r.body;
  const std::string id = WireJson::parse(r.body).get<std::string>();
  // It is the new manager's, reports as usual, and counts as this run's job.
  EXPECT_EQ(ok_json("job_list").size(), 1u);
  ASSERT_TRUE(events.wait_for("job://progress", [&](const WireJson& e) {
    return e["job_id"] == id && e["status"] == "completed";
  }));
  EXPECT_TRUE(state->job_submitted());
}

TEST_F(Commands, AJobDroppedDuringAFailingInstallFailsWithItsReason) {
  // The workspace install fails, slowly.
  fakes.script("comfy", {{"install", {{"exit", 1}, {"delay_ms", 1500}, {"stderr", {"no space left on device"}}}}});
  std::promise<CommandReply> installed, submitted;
  surface->dispatch("runtime_install", "{}", [&](CommandReply r) { installed.set_value(std::move(r)); });
  // No complete runtime was laid out in this test, so the installation has to begin with the
  // workspace, the step scripted to fail.
  ASSERT_TRUE(events.wait_for("runtime://bootstrap", [](const WireJson& e) { return e["step"] == "workspace"; }));
  surface->dispatch("submit_job", Json{{"videoPath", video().string()}, {"engine", "sam3dbody"}}.dump(),
                    [&](CommandReply r) { submitted.set_value(std::move(r)); });
  CommandReply install = installed.get_future().get();
  CommandReply submit = submitted.get_future().get();
  EXPECT_EQ(install.kind, CommandReply::Kind::Error);
  EXPECT_EQ(install.body, "comfy-cli command failed: comfy install\nstderr: no space left on device");
  EXPECT_EQ(submit.kind, CommandReply::Kind::Error);
  // The waiting job gets the installation's own error, so its user reads the cause and not merely
  // that the job could not start. It is neither listed nor counted as submitted.
  EXPECT_EQ(submit.body, install.body);
  EXPECT_EQ(ok_json("job_list"), WireJson::array());
  EXPECT_FALSE(state->job_submitted());
}

TEST_F(Commands, ExitStopsTheServerOnlyAfterAJobOfThisRun) {
  // Nothing submitted: not even a probe of the server is stopped.
  ok_json("runtime_status");
  surface->on_exit();
  // No call of comfy whatsoever, which also shows that runtime_status got its answer without
  // starting it.
  EXPECT_TRUE(fakes.argvs("comfy").empty());
  // A refused engine does not count either.
  error_of("submit_job", {{"videoPath", video().string()}, {"engine", "GVHMR"}});
  surface->on_exit();
  EXPECT_TRUE(fakes.argvs("comfy").empty());
}

std::vector<std::vector<std::string>> stops(const FakeTools& fakes) {
  std::vector<std::vector<std::string>> out;
  for (auto& argv : fakes.argvs("comfy")) {
    // Picks the calls whose last argument is "stop", whatever options come before it, so that the
    // job's and the installation's own calls are not counted.
    if (!argv.empty() && argv.back() == "stop") out.push_back(argv);
  }
  return out;
}

TEST_F(Commands, ExitAfterAJobStopsTheServerOnce) {
  ok_json("submit_job", {{"videoPath", video().string()}, {"engine", "gvhmr"}});
  // The job has to be over first, so that closing meets no running job of its own and the stop is
  // the one thing left to do.
  ASSERT_TRUE(events.wait_for("job://progress", [](const WireJson& e) { return e["status"] == "failed"; }));
  fakes.script("comfy", {{"stop", {{"exit", 1}, {"stdout_raw", "not json"}}}});  // ignored
  surface->on_exit();
  ASSERT_EQ(stops(fakes).size(), 1u);
}

TEST_F(Commands, ExitLeavesTheServerToAnotherProgramsRunningJob) {
  ok_json("submit_job", {{"videoPath", video().string()}, {"engine", "gvhmr"}});
  ASSERT_TRUE(events.wait_for("job://progress", [](const WireJson& e) { return e["status"] == "failed"; }));
  // movelta-cli, say, runs a job on the same runtime now.
  auto other = FileLock::try_acquire(runtime_lock_path(state->manager()->config().data_dir));
  // Getting an answer and getting the lock are two things, so both are checked: the test must
  // really hold it to stand for the other program.
  ASSERT_TRUE(other.ok() && other->held());
  surface->on_exit();
  EXPECT_TRUE(stops(fakes).empty());
  other->release();
  // Closing once more, now with the lock free, does stop the server: leaving it alone the first
  // time must not count as having stopped it.
  surface->on_exit();
  EXPECT_EQ(stops(fakes).size(), 1u);
}

TEST_F(Commands, ExitAfterAnInstallStopsThroughTheNewManager) {
  make_complete_runtime(data.path() / "Movelta");
  forget_comfy_cli();
  ok_json("submit_job", {{"videoPath", video().string()}, {"engine", "gvhmr"}});
  ASSERT_TRUE(events.wait_for("job://progress", [](const WireJson& e) { return e["status"] == "failed"; }));
  ok_json("runtime_install");
  surface->on_exit();
  auto calls = fakes.calls("comfy");
  ASSERT_FALSE(calls.empty());
  // The last call of comfy in the test must be the stop, made with the launcher the installation
  // has put into the configuration and not with the one that no longer exists.
  const Json& last = calls.back();
  EXPECT_EQ(last["argv"].back(), "stop");
  // The new configuration's launcher: its folder leads the PATH comfy-cli sees.
  std::string path = last["env"]["PATH"];
  // rfind with position 0 can match only at the very start, so this checks the beginning of PATH.
  // The colon makes sure the folder's whole name is matched.
  EXPECT_EQ(path.rfind((data.path() / "Movelta" / "bin").string() + ":", 0), 0u) << path;
  EXPECT_EQ(stops(fakes).size(), 1u);
}

}  // namespace
}  // namespace movelta
