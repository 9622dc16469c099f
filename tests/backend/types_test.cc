/*
 * Pins the exact JSON in which jobs, progress events and the runtime status are sent, along with
 * the engine and status names and the UTF-8 rules beneath them. Many tests start from one queued
 * job, change some fields and compare the dumped text, so key order, number format and explicit
 * nulls all count. Turning a job into JSON can fail on its paths and gives a result to check
 * first, while an event is dumped directly.
 */
#include "backend/core/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace movelta {
namespace {

Job fresh_job() {
  Job j;
  j.id = "job_1734300000000";
  j.video_path = "/videos/walk 01.mp4";
  j.engine = Engine::Gvhmr;
  j.message = "queued";
  j.created_at_unix_ms = 1734300000003;
  return j;
}

TEST(Wire, FreshJobHasEveryKeyInOrder) {
  auto j = to_json(fresh_job());
  ASSERT_TRUE(j.ok());
  // Unset optionals are written as null, not left out, so a reader finds the same keys in each
  // state of a job.
  EXPECT_EQ(j->dump(),
            R"({"id":"job_1734300000000","video_path":"/videos/walk 01.mp4","engine":"gvhmr","status":"queued",)"
            R"("stage":null,"progress":0.0,"message":"queued","artifacts":[],"created_at_unix_ms":1734300000003,)"
            R"("elapsed_seconds":null,"seconds_left":null,"estimated":false,"headline":null,"hint":null})");
}

TEST(Wire, CompletedJobAndItsEvent) {
  Job j = fresh_job();
  j.engine = Engine::Sam3dBody;
  j.status = JobStatus::Completed;
  j.stage = Stage::Finalizing;
  j.progress = 1.0f;
  j.message = "collecting results";
  j.artifacts = {{ArtifactKind::Glb, "/d/jobs/x/mesh.glb"}, {ArtifactKind::SmplParamsNpz, "/d/jobs/x/smpl_params.npz"}};
  auto jj = to_json(j);
  ASSERT_TRUE(jj.ok());
  EXPECT_EQ((*jj)["artifacts"].dump(),
            R"([{"kind":"glb","path":"/d/jobs/x/mesh.glb"},{"kind":"smpl_params_npz","path":"/d/jobs/x/smpl_params.npz"}])");
  EXPECT_EQ((*jj)["engine"], "sam3dbody");
  // Set after the job form was made, so it shows in the event only. The event names the job by
  // `job_id` and leaves out the video path, engine, artifacts and creation time.
  j.elapsed_seconds = 754.2;
  EXPECT_EQ(to_json(ProgressEvent::from_job(j)).dump(),
            R"({"job_id":"job_1734300000000","status":"completed","stage":"finalizing","progress":1.0,)"
            R"("message":"collecting results","elapsed_seconds":754.2,"seconds_left":null,"estimated":false,)"
            R"("headline":null,"hint":null})");
}

TEST(Wire, AFailedJobAndItsEventEndWithTheHeadlineAndTheHint) {
  Job j = fresh_job();
  j.status = JobStatus::Failed;
  j.stage = Stage::EstimatingMotion;
  j.progress = 0.4f;
  j.message = "comfy-cli command failed: comfy run\nstderr: ComfyUI not running on specified address (127.0.0.1:9188)";
  j.headline = "could not reach 127.0.0.1:9188";
  j.hint = "check that the ComfyUI server is running";
  auto jj = to_json(j);
  ASSERT_TRUE(jj.ok());
  // Both forms must end in these same bytes, closing brace included, so a key placed after `hint`
  // in either one fails the test.
  const std::string tail = R"("headline":"could not reach 127.0.0.1:9188","hint":"check that the ComfyUI server is running"})";
  EXPECT_TRUE(jj->dump().ends_with(R"("estimated":false,)" + tail)) << jj->dump();
  const std::string event = to_json(ProgressEvent::from_job(j)).dump();
  EXPECT_TRUE(event.ends_with(R"("estimated":false,)" + tail)) << event;
  // Keys added to a form later go before them.
  WireJson more = *jj;
  more["server"] = nullptr;
  // `server` was appended behind the two keys already there, so the call has to move them to the
  // end, not just assign them in place. The missing hint also overwrites the old text with null.
  put_failure_keys(more, j.headline, std::nullopt);
  EXPECT_TRUE(more.dump().ends_with(R"("server":null,"headline":"could not reach 127.0.0.1:9188","hint":null})"))
      << more.dump();
}

TEST(Wire, ARunningJobsTimesInBothForms) {
  Job j = fresh_job();
  j.status = JobStatus::Processing;
  j.stage = Stage::EstimatingMotion;
  j.progress = 0.7f;
  j.message = "recovering motion on your machine";
  j.elapsed_seconds = 61.5;
  // The remaining time is sent as a whole number, 1200, while the elapsed time keeps its fraction,
  // 61.5.
  j.seconds_left = 1200;
  j.estimated = true;
  j.started = std::chrono::steady_clock::now();  // the base of the count, sent in neither
  auto jj = to_json(j);
  ASSERT_TRUE(jj.ok());
  EXPECT_EQ(jj->dump(),
            R"({"id":"job_1734300000000","video_path":"/videos/walk 01.mp4","engine":"gvhmr","status":"processing",)"
            R"("stage":"estimating_motion","progress":0.7,"message":"recovering motion on your machine","artifacts":[],)"
            R"("created_at_unix_ms":1734300000003,"elapsed_seconds":61.5,"seconds_left":1200,"estimated":true,)"
            R"("headline":null,"hint":null})");
  EXPECT_EQ(to_json(ProgressEvent::from_job(j)).dump(),
            R"({"job_id":"job_1734300000000","status":"processing","stage":"estimating_motion","progress":0.7,)"
            R"("message":"recovering motion on your machine","elapsed_seconds":61.5,"seconds_left":1200,"estimated":true,)"
            R"("headline":null,"hint":null})");
}

// Floats must not be widened to double before printing: 0.2f would then read 0.20000000298023224.
// Shortest does not mean rounded, though: 0.6f + 0.1f lands one float above 0.7f and has to print
// as 0.70000005. NaN and infinity have no JSON number, so they become null.
TEST(Wire, ProgressIsTheShortestFloatText) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.0f, "0.0"}, {0.05f, "0.05"}, {0.15f, "0.15"}, {0.2f, "0.2"}, {0.4f, "0.4"}, {0.95f, "0.95"}, {1.0f, "1.0"},
      {0.6f + 0.1f * 0.5f, "0.65000004"}, {0.6f + 0.1f, "0.70000005"}, {1e-7f, "1e-07"},
      {std::numeric_limits<float>::quiet_NaN(), "null"}, {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = float_json(c.value).dump();
    EXPECT_EQ(text, c.text);
    if (std::isfinite(c.value)) {
      // The text has to read back as the very same float, which is why exact equality is right
      // here. The null cases are left out because they hold no number.
      EXPECT_EQ(std::strtof(text.c_str(), nullptr), c.value);
    }
  }
}

TEST(Wire, PathsMustBeUtf8) {
  Job j = fresh_job();
  // The bytes 0xff and 0xfe occur nowhere in UTF-8, so this path cannot be put into JSON text and
  // the whole job is refused.
  j.video_path = std::string("/videos/\xff\xfe.mp4");
  auto r = to_json(j);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
  // No job at all is not an error: it is sent as null.
  std::optional<Job> none;
  EXPECT_EQ(to_json(none)->dump(), "null");
  Job k = fresh_job();
  // 0xc3 opens a two-byte sequence, but "(" is no continuation byte. Artifact paths are thus
  // checked like the video path, and one bad job fails the whole list even though the first is
  // fine.
  k.artifacts = {{ArtifactKind::MaskVideo, std::string("/x/\xc3(")}};
  EXPECT_FALSE(to_json(std::vector<Job>{fresh_job(), k}).ok());
}

TEST(Wire, RuntimeStatus) {
  RuntimeStatus st;
  EXPECT_EQ(to_json(st).dump(),
            R"({"comfy_cli_installed":false,"workspace_provisioned":false,"server_running":false,"server_url":null,"comfy_cli_version":null,"device":null,"remote":null})");
  st.server_running = true;
  st.server_url = "http://127.0.0.1:8288";
  st.comfy_cli_version = "1.19.0";
  st.device = "cuda";
  EXPECT_EQ(to_json(st).dump(),
            R"({"comfy_cli_installed":false,"workspace_provisioned":false,"server_running":true,"server_url":"http://127.0.0.1:8288","comfy_cli_version":"1.19.0","device":"cuda","remote":null})");
}

TEST(Wire, EachStatusHasOneNameAndReadsBack) {
  struct Case {
    JobStatus status;
    const char* name;
    bool finished;  // never changes again
  } cases[] = {
      {JobStatus::Queued, "queued", false},       {JobStatus::Processing, "processing", false},
      {JobStatus::Completed, "completed", true},  {JobStatus::Failed, "failed", true},
      {JobStatus::Cancelled, "cancelled", true},  {JobStatus::Interrupted, "interrupted", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_string(c.status), c.name);
    EXPECT_EQ(job_status_from_name(c.name), c.status);
    EXPECT_EQ(is_finished(c.status), c.finished);
  }
  // Matching is exact: a capital, a trailing space, empty text or an unknown word gives no status,
  // not a default one.
  for (const char* name : {"Interrupted", "interrupted ", "", "done"}) EXPECT_FALSE(job_status_from_name(name)) << name;
}

TEST(Engine, OnlyExactNames) {
  EXPECT_EQ(engine_from_name("gvhmr"), Engine::Gvhmr);
  EXPECT_EQ(engine_from_name("sam3dbody"), Engine::Sam3dBody);
  for (const char* name : {"GVHMR", "SAM3DBody", "gvhmr ", "", "sam3d"}) EXPECT_FALSE(engine_from_name(name)) << name;
}

TEST(Utf8, ValidationAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  // Covers valid sequences of two, three and four bytes.
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa5"));
  // In order: a byte UTF-8 never uses, a sequence cut short, an overlong form of "/", a surrogate
  // (U+D800), a value past U+10FFFF, and a continuation byte with no lead.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  // The bad byte alone is replaced by U+FFFD, which is EF BF BD in UTF-8. Its neighbours stay, and
  // valid text passes unchanged.
  EXPECT_EQ(utf8_lossy("ok\xff!"), "ok\xef\xbf\xbd!");
  EXPECT_EQ(utf8_lossy("\xc3\xa9"), "\xc3\xa9");
}

}  // namespace
}  // namespace movelta
