// What a reply or a download from a server elsewhere may cost: bounded in
// size and in time, whatever the server sends.
#include "backend/runtime/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "backend/core/process.h"
#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using namespace std::chrono_literals;
using testing::FakeTools;
namespace fs = std::filesystem;

// The server double, its files under `base`/, answering as `script` says.
std::unique_ptr<testing::ServerProcess> serve(const FakeTools& fakes, const fs::path& base, const testing::Json& script) {
  // The script and the output folder are in place before the server starts, so its first request
  // already finds them.
  fakes.script("comfyui_server", script);
  fs::create_directories(base / "output");
  // The server's log and files lie under the fakes' folder, so callers declare the fakes first:
  // locals are destroyed in reverse order, and the server goes before them.
  auto server = std::make_unique<testing::ServerProcess>();
  const std::uint16_t port = testing::free_port();
  Command cmd(FakeTools::tool("comfyui_server").string(),
              {"--port", std::to_string(port), "--", "--base-directory", base.string()});
  // An empty text means the start succeeded. A failure is recorded without stopping the test, so
  // the server is returned either way.
  EXPECT_EQ(server->start(cmd, fakes.dir() / "server.log", port, "/object_info"), "");
  return server;
}

TEST(HttpLimits, AReplyLongerThanItsLimitIsAnErrorNotKeptWhole) {
  // The audit's server sent 4.2 GB in 5 s, all of it kept in memory.
  FakeTools fakes;
  auto server = serve(fakes, fakes.dir() / "base", {{"endless", {"/system_stats"}}});
  const std::string stats = server->url + "/system_stats";
  // The limit is 1 << 20 = 1048576 bytes, which the error gives as 1 MB; the 60 s leave room for
  // the size to end the request before the time does.
  auto endless = http_get(stats, 60s, 1 << 20);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().to_string(), stats + " answered with more than 1 MB, more than any answer of ComfyUI's API");
  auto capped = http_get(stats, 60s);
  ASSERT_FALSE(capped.ok()) << "the default limit holds too";
  EXPECT_NE(capped.error().to_string().find("more than 64 MB"), std::string::npos) << capped.error().to_string();
  // The script makes just /system_stats endless, so the same server and the same limit must let
  // this ordinary reply through.
  auto info = http_get(server->url + "/object_info", 60s, 1 << 20);
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  EXPECT_EQ(info->status, 200) << "a reply within its limit is whole";
  EXPECT_NE(info->body.find("SMPLToGLB"), std::string::npos);
}

TEST(HttpLimits, ADownloadEndsWhenItIsTooLargeTooSlowOrTooLong) {
  // A server sending a byte a second kept a download going for ever.
  DownloadLimits small;
  small.most_bytes = 4096;
  DownloadLimits quick;
  quick.stall_timeout = 1s;
  DownloadLimits brief;
  brief.deadline = 1500ms;
  struct Case {
    const char* what;
    testing::Json script;
    DownloadLimits limits;
    std::string error;  // the start of the error's text after "cannot download <url>: "
  } cases[] = {
      {"larger than the limit, its length told first", testing::Json::object(), small,
       "the file is larger than 4096 bytes, more than any result"},
      {"larger than the limit, its length never told", {{"endless", {"/view"}}}, small,
       "the file is larger than 4096 bytes, more than any result"},
      {"a trickle", {{"trickle", {"/view"}}}, quick, "Operation too slow"},
      {"moving, but past the deadline", {{"trickle", {"/view"}}}, brief, "Operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTools fakes;
    // At 5000 bytes the file is 904 over the 4096 of the small limit, enough for the first row to
    // be refused.
    testing::write_file(fakes.dir() / "base" / "output" / "big.glb", std::string(5000, 'g'));
    auto server = serve(fakes, fakes.dir() / "base", c.script);
    const std::string url = server->url + "/view?filename=big.glb&subfolder=&type=output";
    const fs::path into = fakes.dir() / "into.glb";
    auto got = http_get_to_file(url, into, c.limits);
    ASSERT_FALSE(got.ok());
    // Searching backwards from position 0 makes this a prefix test: whatever the error says after
    // the expected words is not compared.
    EXPECT_EQ(got.error().to_string().rfind("cannot download " + url + ": " + c.error, 0), 0u)
        << got.error().to_string();
    EXPECT_FALSE(fs::exists(into)) << "nothing half-written stays";
    // Looking for the name anywhere in each entry also catches a partial file kept beside the
    // target under a longer name, such as into.glb.part.
    for (const auto& e : fs::directory_iterator(fakes.dir())) {
      EXPECT_EQ(e.path().filename().string().find("into.glb"), std::string::npos) << e.path();
    }
  }
  // The same 5000 bytes under the default limits must arrive, which shows that the refusals above
  // come from the limits and not from the file or the server.
  FakeTools fakes;
  testing::write_file(fakes.dir() / "base" / "output" / "big.glb", std::string(5000, 'g'));
  auto server = serve(fakes, fakes.dir() / "base", testing::Json::object());
  auto whole = http_get_to_file(server->url + "/view?filename=big.glb&subfolder=&type=output", fakes.dir() / "whole.glb");
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  EXPECT_EQ(fs::file_size(fakes.dir() / "whole.glb"), 5000u) << "a file within the limits comes whole";
}

}  // namespace
}  // namespace movelta
