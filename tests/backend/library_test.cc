// The library of results: the records jobs keep in their folders, read back
// after a restart.
#include "backend/jobs/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "backend/core/files.h"
#include "backend/jobs/jobs.h"
#include "tests/support/glb_model.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using namespace std::chrono_literals;
using namespace movelta::testing;
using ::testing::ElementsAre;

// A record as a job that was running when its program quit left it.
Job job_in(const std::string& id, JobStatus status, std::uint64_t created) {
  Job j;
  j.id = id;
  j.video_path = "/videos/" + id + ".mp4";
  j.engine = Engine::Sam3dBody;
  j.status = status;
  // A queued job has no stage and no progress. The other statuses, Completed included, get the
  // same values of a job stopped midway, so a test that needs artifacts, an end time or a server
  // sets them on the returned job. The end time is not set here.
  j.stage = status == JobStatus::Queued ? std::nullopt : std::optional<Stage>(Stage::EstimatingMotion);
  j.progress = status == JobStatus::Queued ? 0.0f : 0.6f;
  j.message = status == JobStatus::Queued ? "queued" : "estimating motion";
  j.created_at_unix_ms = created;
  return j;
}

std::vector<std::string> ids_of(const std::vector<LibraryEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.job.id);
  return ids;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own data
// folder. The jobs folder under it does not exist until a test writes something there.
class Library : public ::testing::Test {
 protected:
  fs::path jobs() const { return data.path() / "jobs"; }
  // Puts the record in the folder named by the job's own id, which has to exist before the write.
  // A failed ASSERT in here leaves this helper, not the test that called it.
  void record(const Job& j) {
    fs::create_directories(jobs() / j.id);
    ASSERT_TRUE(write_job_record(jobs(), j));
  }
  TempDir data;
};

TEST_F(Library, AJobsRecordFollowsItsStatusOnDisk) {
  FakeTools fakes;
  AppConfig config = AppConfig::for_data_dir(data.path());
  config.comfy_cli = FakeTools::tool("comfy");
  auto manager = JobManager::create(config);
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  manager->on_event([&](const ProgressEvent& e) {
    std::lock_guard lock(mutex);
    done = done || is_finished(e.status);
    cv.notify_all();
  });
  fakes.script("comfy", {{"run", {{"outputs", {{{"name", "preview3d_00001_.glb"}, {"content", testing::empty_scene_glb()}}}}}}});
  write_file(data / "v.mp4", "video");
  // Another program's job holds the runtime: this one is queued, and says so on disk.
  auto other = FileLock::try_acquire(runtime_lock_path(data.path()));
  ASSERT_TRUE(other.ok() && other->held());
  auto id = manager->submit(data / "v.mp4", Engine::Sam3dBody);
  ASSERT_TRUE(id.ok());
  auto queued = read_job_record(read_file(jobs() / *id / "job.json"));
  ASSERT_TRUE(queued.ok()) << queued.error().to_string();
  EXPECT_EQ(queued->job.status, JobStatus::Queued);
  EXPECT_EQ(queued->job.ended_at_unix_ms, std::nullopt);
  other->release();

  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return done; }));
  auto record = read_job_record(read_file(jobs() / *id / "job.json"));
  ASSERT_TRUE(record.ok()) << record.error().to_string();
  const Job& stored = record->job;
  const Job mem = *manager->status(*id);
  EXPECT_EQ(stored.status, JobStatus::Completed);
  EXPECT_EQ(stored.video_path, data / "v.mp4");
  EXPECT_EQ(stored.artifacts, mem.artifacts);
  EXPECT_EQ(stored.created_at_unix_ms, mem.created_at_unix_ms);
  ASSERT_TRUE(stored.ended_at_unix_ms.has_value());
  EXPECT_GE(*stored.ended_at_unix_ms, stored.created_at_unix_ms);
  // The stored form is the Job wire form, then the end time and the server
  // (none: it ran on the local runtime).
  WireJson json = WireJson::parse(read_file(jobs() / *id / "job.json"));
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "video_path", "engine", "status", "stage", "progress", "message", "artifacts",
                                "created_at_unix_ms", "elapsed_seconds", "seconds_left", "estimated",
                                "ended_at_unix_ms", "server", "headline", "hint"));
  EXPECT_EQ(json["server"], nullptr);
  EXPECT_EQ(stored.server, std::nullopt);
  // How long it ran, as it ended: nothing is left of it.
  ASSERT_TRUE(mem.elapsed_seconds.has_value());
  EXPECT_EQ(stored.elapsed_seconds, mem.elapsed_seconds);
  EXPECT_EQ(stored.seconds_left, std::nullopt);
  EXPECT_FALSE(stored.estimated);
  EXPECT_EQ(manager->status(*id)->elapsed_seconds, mem.elapsed_seconds) << "the count stops with the job";
}

TEST_F(Library, AfterARestartEveryJobIsThereAndThoseCutShortSaySo) {
  Job running = job_in("job_1000", JobStatus::Processing, 1000);  // its program is gone
  running.elapsed_seconds = 0.0;  // as its record was written at its last change of stage
  running.seconds_left = 300;
  running.estimated = true;
  record(running);
  record(job_in("job_3000", JobStatus::Queued, 3000));      // likewise
  // Kept before interrupted was a status: a failure that said so.
  Job old = job_in("job_800", JobStatus::Failed, 800);
  old.stage = Stage::BuildingMesh;
  old.message = "interrupted: Movelta quit before this job ended";
  record(old);
  Job failed = job_in("job_900", JobStatus::Failed, 900);
  failed.message = "comfy-cli command failed: comfy run\nstderr: interrupted: not by a quit";
  record(failed);
  Job done = job_in("job_2000", JobStatus::Completed, 2000);
  done.artifacts = {{ArtifactKind::Glb, jobs() / "job_2000" / "mesh.glb"}};
  done.ended_at_unix_ms = 2500;
  done.server = "http://127.0.0.1:9188";
  done.elapsed_seconds = 93.4;
  done.message = "collecting results";  // as kept before a finished job said what it made
  record(done);
  write_file(jobs() / "job_2000" / "thumb.png", "\x89PNG\r\n\x1a\n");
  // A job that another program is running: its lock is held.
  record(job_in("job_4000", JobStatus::Processing, 4000));
  auto live = FileLock::try_acquire(job_lock_path(jobs(), "job_4000"));
  ASSERT_TRUE(live.ok() && live->held());
  // A torn or foreign record is listed as such.
  fs::create_directories(jobs() / "job_5000");
  write_file(jobs() / "job_5000" / "job.json", "{\"id\": \"job_5000\", \"status\": ");
  // Not jobs at all.
  fs::create_directories(jobs() / "notes");
  write_file(jobs() / "job_6000", "a file, not a folder");
  // A link named like a job, to a folder elsewhere whose record was cut
  // short: it was followed, and the record out there rewritten.
  const fs::path elsewhere = data.path() / "elsewhere";
  fs::create_directories(elsewhere / "job_7000");
  ASSERT_TRUE(write_job_record(elsewhere, job_in("job_7000", JobStatus::Processing, 7000)));
  fs::create_directory_symlink(elsewhere / "job_7000", jobs() / "job_7000");
  const std::string outside_record = read_file(elsewhere / "job_7000" / "job.json");

  auto entries = load_library(jobs());
  EXPECT_EQ(ids_of(entries), (std::vector<std::string>{"job_5000", "job_4000", "job_3000", "job_2000", "job_1000",
                                                        "job_900", "job_800"}));
  auto find = [&](const std::string& id) { return *std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.job.id == id; }); };
  const std::string gone = ": Movelta was quit, or the process running the job ended, before the job did";
  struct Cut {
    const char* id;
    std::optional<Stage> stage;  // where it stopped, which stays visible
    std::string message;
  } cut_short[] = {
      {"job_1000", Stage::EstimatingMotion, "interrupted while estimating motion" + gone},
      {"job_3000", std::nullopt, "interrupted before it started" + gone},
      {"job_800", Stage::BuildingMesh, "interrupted while building mesh" + gone},
  };
  for (const auto& c : cut_short) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(find(c.id).job.status, JobStatus::Interrupted);
    EXPECT_EQ(find(c.id).job.stage, c.stage);
    EXPECT_EQ(find(c.id).job.message, c.message);
    EXPECT_EQ(to_json(find(c.id))["status"], "interrupted");
    EXPECT_EQ(to_json(find(c.id))["headline"], nullptr) << "no failure";
  }
  // ... and so on disk, for the next start and for other programs.
  for (const char* id : {"job_1000", "job_3000"}) {
    EXPECT_EQ(WireJson::parse(read_file(jobs() / id / "job.json"))["status"], "interrupted") << id;
  }
  EXPECT_EQ(find("job_900").job.status, JobStatus::Failed) << "only the message of a quit was one";
  // A failure kept before failures had headlines gets the one its message
  // says; the entry's form ends with them, as every form of a job does.
  EXPECT_EQ(find("job_900").job.headline, "interrupted: not by a quit");
  std::vector<std::string> keys;
  const WireJson failed_wire = to_json(find("job_900"));
  for (auto it = failed_wire.begin(); it != failed_wire.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(std::vector<std::string>(keys.end() - 6, keys.end()),
              ElementsAre("ended_at_unix_ms", "server", "thumbnail", "readable", "headline", "hint"));
  EXPECT_EQ(failed_wire["headline"], "interrupted: not by a quit");
  EXPECT_EQ(failed_wire["hint"], nullptr);
  // How long it ran is not known, and nothing is left of it.
  EXPECT_EQ(find("job_1000").job.elapsed_seconds, std::nullopt);
  EXPECT_EQ(find("job_1000").job.seconds_left, std::nullopt);
  EXPECT_FALSE(find("job_1000").job.estimated);
  EXPECT_EQ(find("job_4000").job.status, JobStatus::Processing) << "a live job is not mistaken for a dead one";
  EXPECT_EQ(find("job_2000").job.message, "") << "the last step's words are no ending";
  EXPECT_EQ(find("job_2000").job.status, JobStatus::Completed);
  EXPECT_EQ(find("job_2000").job.server, "http://127.0.0.1:9188");
  EXPECT_EQ(find("job_2000").job.elapsed_seconds, 93.4);
  EXPECT_EQ(find("job_1000").job.server, std::nullopt);
  EXPECT_EQ(find("job_2000").thumbnail, jobs() / "job_2000" / "thumb.png");
  EXPECT_EQ(find("job_1000").thumbnail, std::nullopt);
  EXPECT_FALSE(find("job_5000").readable);
  EXPECT_THAT(find("job_5000").job.message, ::testing::StartsWith("this job's record cannot be read: "));
  EXPECT_EQ(read_file(jobs() / "job_5000" / "job.json"), "{\"id\": \"job_5000\", \"status\": ") << "left as it was";
  EXPECT_EQ(read_file(elsewhere / "job_7000" / "job.json"), outside_record) << "nothing outside jobs/ is written";

  // The wire form: the Job form, the end time and the picture.
  WireJson wire = to_json(find("job_2000"));
  EXPECT_EQ(wire["ended_at_unix_ms"], 2500);
  EXPECT_EQ(wire["server"], "http://127.0.0.1:9188");
  EXPECT_EQ(wire["thumbnail"], (jobs() / "job_2000" / "thumb.png").string());
  EXPECT_EQ(to_json(find("job_3000"))["thumbnail"], nullptr);
  EXPECT_EQ(wire["readable"], true);
  // An unreadable record's stand-in engine and status say they are.
  EXPECT_EQ(to_json(find("job_5000"))["readable"], false);
}

// The id of a process that has ended and been waited for: no process has it.
pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(Library, WhatAKilledProgramLeftInJobsGoesAndNothingElse) {
  // After kill -9, a job's folder being made, one being deleted, and a
  // result being fetched stayed for good.
  const std::string dead = std::to_string(gone_pid()), alive = std::to_string(::getpid());
  record(job_in("job_1000", JobStatus::Completed, 1000));
  struct Case {
    std::string path;  // under jobs/
    bool stays;
  } cases[] = {
      {".new-job_2000-" + dead + "/job.json", false},
      {".new-job_2001-" + alive + "/job.json", true},  // being made now
      {".deleting-job_3000/mesh.glb", false},
      {"job_1000/mesh.glb.tmp-" + dead + "-0", false},
      {"job_1000/job.json.tmp-" + dead + "-12", false},
      {"job_1000/mesh.glb.tmp-" + alive + "-1", true},
      {"job_1000/mesh.glb", true},
      {"job_1000/notes.tmp-" + dead, true},  // not a name AtomicFile gives
      {"job_1000/job.json", true},
      {"notes/x.tmp-" + dead + "-0", true},  // not a job's folder
  };
  for (const auto& c : cases) write_file(jobs() / c.path, "x");
  remove_leftovers(jobs());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(jobs() / c.path), c.stays) << c.path;
  EXPECT_FALSE(fs::exists(jobs() / (".new-job_2000-" + dead))) << "the whole folder goes";
  EXPECT_FALSE(fs::exists(jobs() / ".deleting-job_3000")) << "the whole folder goes";
}

TEST_F(Library, TheNewestFewAreReadWithoutTheRest) {
  // Names of different lengths: the time in them orders the folders, not their spelling.
  for (auto [id, ms] : {std::pair{"job_900", 900}, {"job_1000", 1000}, {"job_20000", 20000}, {"job_3000", 3000}}) {
    record(job_in(id, JobStatus::Completed, static_cast<std::uint64_t>(ms)));
  }
  // An older job whose record is torn is not even read when it is not asked for.
  fs::create_directories(jobs() / "job_100");
  write_file(jobs() / "job_100" / "job.json", "{");
  for (std::size_t n : {0u, 1u, 3u, 5u, 9u}) {
    SCOPED_TRACE(n);
    // Newest first by number. Sorted by spelling, the same names would run job_900, job_3000,
    // job_20000, job_1000, job_100.
    const std::vector<std::string> all = {"job_20000", "job_3000", "job_1000", "job_900", "job_100"};
    // The limit may exceed the number of jobs: 3 gives job_20000, job_3000 and job_1000, while 9
    // is cut to 5 and gives the whole list. Zero gives an empty list, not an unlimited one.
    EXPECT_EQ(ids_of(load_library(jobs(), n)), std::vector<std::string>(all.begin(), all.begin() + std::min(n, all.size())));
  }
  // Without a limit all five come back, the torn job_100 included.
  EXPECT_EQ(ids_of(load_library(jobs())).size(), 5u);
}

TEST_F(Library, FoldersFromBeforeRecordsGetOneMadeFromWhatTheyHold) {
  const fs::path done = jobs() / "job_1700000000000";
  // The expected engine and video path below come from these nodes. The workflow holds just a file
  // name, so the rebuilt path is `dance.mov` with no folder.
  write_file(done / "workflow.json",
             R"({"1": {"class_type": "LoadVideo", "inputs": {"file": "dance.mov"}},
                 "7": {"class_type": "SAM3DBody_Predict", "inputs": {}}})");
  // This folder holds a mesh and is expected to be Completed with that mesh as its artifact. The
  // other one has none and is expected to be Failed.
  write_file(done / "mesh.glb", "glTF");
  const fs::path failed = jobs() / "job_1600000000000";
  write_file(failed / "workflow.json", R"({"1": {"class_type": "LoadVideo", "inputs": {"file": "walk.mp4"}},
                                           "4": {"class_type": "GVHMRInference", "inputs": {}}})");
  write_file(failed / "mask_workflow.json", "{}");
  // Jobs of another process caught between their folder and their record.
  fs::create_directories(jobs() / "job_1800000000000");
  // Three states are covered: an empty folder, a lock file that nobody holds, and an input video
  // with the lock held. None of them has a workflow to rebuild a record from.
  write_file(jobs() / "job_1800000000001" / ".lock", "");
  write_file(jobs() / "job_1800000000002" / "input.mp4", "v");
  auto live = FileLock::try_acquire(job_lock_path(jobs(), "job_1800000000002"));
  ASSERT_TRUE(live.ok() && live->held());

  auto entries = load_library(jobs());
  // Stops the test on a wrong count, because the entries are indexed below. The order is again
  // newest first, so the 1700000000000 folder is entry 0.
  ASSERT_EQ(entries.size(), 2u);
  const Job& a = entries[0].job;
  EXPECT_EQ(a.id, "job_1700000000000");
  // The creation time is the number in the folder's name.
  EXPECT_EQ(a.created_at_unix_ms, 1700000000000u);
  EXPECT_EQ(a.engine, Engine::Sam3dBody);
  EXPECT_EQ(a.video_path, "dance.mov");
  EXPECT_EQ(a.status, JobStatus::Completed);
  EXPECT_EQ(a.artifacts, (std::vector<Artifact>{{ArtifactKind::Glb, done / "mesh.glb"}}));
  EXPECT_TRUE(a.ended_at_unix_ms.has_value());
  const Job& b = entries[1].job;
  EXPECT_EQ(b.engine, Engine::Gvhmr);
  EXPECT_EQ(b.status, JobStatus::Failed);
  EXPECT_TRUE(b.artifacts.empty());
  // Made once: the record is there for the next start.
  EXPECT_TRUE(regular_file_exists(done / "job.json"));
  EXPECT_EQ(read_job_record(read_file(done / "job.json"))->job.status, JobStatus::Completed);
  for (const char* id : {"job_1800000000000", "job_1800000000001", "job_1800000000002"}) {
    EXPECT_FALSE(fs::exists(jobs() / id / "job.json")) << id << " is left to its own process";
  }
}

TEST_F(Library, DeletingTakesOneFinishedJobsFolderOnly) {
  record(job_in("job_1", JobStatus::Completed, 1));
  record(job_in("job_2", JobStatus::Processing, 2));
  auto live = FileLock::try_acquire(job_lock_path(jobs(), "job_2"));
  ASSERT_TRUE(live.ok());
  write_file(data / "outside" / "keep.txt", "keep");
  // The link looks like a job folder by name but leads out of the jobs folder. Following it on
  // delete would take keep.txt along.
  fs::create_symlink(data / "outside", jobs() / "job_3");

  ASSERT_TRUE(delete_library_job(jobs(), "job_1"));
  EXPECT_FALSE(fs::exists(jobs() / "job_1"));
  std::set<std::string> left;
  // Listing the whole folder also catches leftovers under another name, which the check on job_1
  // alone would miss.
  for (const auto& e : fs::directory_iterator(jobs())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"job_2", "job_3"})) << "nothing of job_1 stays behind";
  // A second delete of job_1 reports not found. `../outside` names a folder that does exist, and
  // an empty id joined to the jobs path names the jobs folder itself, yet both get the same answer
  // as an unknown job.
  struct Case {
    std::string id, error;
  } cases[] = {
      {"job_2", "job `job_2` is queued or running; cancel it or let it end first"},
      {"job_1", "job `job_1` not found"},
      {"../outside", "job `../outside` not found"},
      {"job_3", "job `job_3` not found"},  // a link, not one of the job folders
      {"", "job `` not found"},
  };
  for (const auto& c : cases) {
    auto s = delete_library_job(jobs(), c.id);
    ASSERT_FALSE(s.ok()) << c.id;
    EXPECT_EQ(s.error().to_string(), c.error);
  }
  // The refused deletes must have changed nothing, neither the running job nor the folder behind
  // the link.
  EXPECT_TRUE(fs::exists(jobs() / "job_2" / "job.json"));
  EXPECT_EQ(read_file(data / "outside" / "keep.txt"), "keep");
}

TEST_F(Library, OneJobIsReadByItsIdAlone) {
  record(job_in("job_1", JobStatus::Completed, 1));
  // The closing brace is missing, so this record exists but does not parse. That gives a different
  // error from a job that is not found.
  write_file(jobs() / "job_2" / "job.json", "{\"id\": \"job_2\"");
  fs::create_directories(jobs() / "job_3");  // a folder without its record yet
  // A good record is placed outside on purpose: `job_4` and `../outside` would both read well if
  // followed, so their errors can come only from the id or the link.
  write_file(data / "outside" / "job.json", read_file(jobs() / "job_1" / "job.json"));
  fs::create_symlink(data / "outside", jobs() / "job_4");

  auto job = read_library_job(jobs(), "job_1");
  ASSERT_TRUE(job.ok()) << job.error().to_string();
  EXPECT_EQ(job->id, "job_1");
  EXPECT_EQ(job->video_path, "/videos/job_1.mp4");
  EXPECT_EQ(job->status, JobStatus::Completed);
  struct Case {
    std::string id, error;
  } cases[] = {
      {"job_2", "the record of job `job_2` cannot be read: it is not a JSON object"},
      {"job_3", "job `job_3` not found"},
      {"job_4", "job `job_4` not found"},  // a link, not one of the job folders
      {"job_9", "job `job_9` not found"},
      {"../outside", "job `../outside` not found"},
      {"", "job `` not found"},
  };
  for (const auto& c : cases) {
    auto r = read_library_job(jobs(), c.id);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().to_string(), c.error) << c.id;
  }
}

TEST_F(Library, AThumbnailIsAPngInItsJobsFolder) {
  record(job_in("job_1", JobStatus::Completed, 1));
  // The signature is eight bytes long, and the hex escape ends before the P because P is not a hex
  // digit. The text after it is no real image data, and saving accepts it.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  ASSERT_TRUE(save_thumbnail(jobs(), "job_1", png));
  EXPECT_EQ(read_file(jobs() / "job_1" / "thumb.png"), png);
  EXPECT_EQ(save_thumbnail(jobs(), "job_1", "<svg/>").error().to_string(), "a thumbnail is a PNG file");
  EXPECT_EQ(save_thumbnail(jobs(), "job_9", png).error().to_string(), "job `job_9` not found");
  // The picture is a good one here and in the line above, so the id alone causes the refusal.
  EXPECT_EQ(save_thumbnail(jobs(), "../../x", png).error().to_string(), "job `../../x` not found");
  // 5 << 20 is 5,242,880 bytes of filler, above 4 MB even when counted as 4,194,304. The signature
  // and the job are both valid, which leaves the size as the reason.
  EXPECT_EQ(save_thumbnail(jobs(), "job_1", png + std::string(5 << 20, 'x')).error().to_string(),
            "a thumbnail is at most 4 MB");
}

}  // namespace
}  // namespace movelta
