// The client of a ComfyUI server that runs elsewhere, against a real ComfyUI
// started here on a port of its own (CPU only, core nodes, its own folders).
//
// MOVELTA_REALRT_DIR names a runtime assembled by ../shared/realrt/assemble;
// without it every test here is skipped.
#include "backend/runtime/comfy_server.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/runtime/http.h"
#include "backend/core/process.h"
#include "tests/support/server_process.h"
#include "tests/support/test_support.h"
#include "tests/support/realrt_dir.h"

namespace movelta {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs one ComfyUI for the suite and checks what ComfyServer reads from it, the files it downloads
// and the wording of its errors. Graphs are queued by plain HTTP requests rather than by the
// client under test; the client then reads the results by prompt id. The tests share the server
// and its base folder, whose output directory is also read directly to compare downloads byte for
// byte. The last test stands outside the fixture and talks to a small Python web server, so it
// also runs without a runtime.
class RealComfyServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir = testing::realrt_dir();
    // With suite_ left null, SetUp skips each test before server_ is used.
    if (!dir) return;
    const fs::path repo = *dir / "ComfyUI";
    suite_ = new TempDir();
    base_ = suite_->path() / "base";
    fs::create_directories(base_ / "custom_nodes");
    fs::create_directories(suite_->path() / "home");
    // Its own folders (no custom nodes, a database in memory), the upload
    // limit the test reads back.
    const std::uint16_t port = testing::free_port();
    Command comfyui = testing::comfyui_command(repo, base_, port, {"--max-upload-size", "7"});
    comfyui.set_env("HOME", (suite_->path() / "home").string());
    server_ = new testing::ServerProcess();
    // A failed start is not reported here; its text makes SetUp fail every test.
    setup_error_ = server_->start(comfyui, suite_->path() / "comfyui.log", port, "/system_stats");
  }

  static void TearDownTestSuite() {
    // The server goes first, as its log and base folder lie in the suite's directory.
    delete server_;
    delete suite_;
    server_ = nullptr;
    suite_ = nullptr;
  }

  void SetUp() override {
    if (!suite_) GTEST_SKIP() << "MOVELTA_REALRT_DIR is not set: no real runtime to test against";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  // The added slash must be dropped by the parser: the errors expected below name server_->url
  // without it.
  static ComfyServer server() { return ComfyServer(parse_comfy_server_url(server_->url + "/").value()); }

  // Queues a graph in API form and waits until the server keeps its record.
  static std::string run_prompt(const Json& graph) {
    const Json body = {{"prompt", graph}, {"client_id", "movelta"}};
    auto queued = http_post_json(server_->url + "/prompt", body.dump(), 30s);
    // EXPECT, not ASSERT: gtest's fatal assertions need a function that returns void. Failures
    // therefore give back an empty id, which the caller checks.
    EXPECT_TRUE(queued.ok() && queued->status == 200) << (queued ? queued->body : queued.error().to_string());
    if (!queued || queued->status != 200) return {};
    std::string id = Json::parse(queued->body)["prompt_id"].get<std::string>();
    for (;;) {
      auto history = http_get(server_->url + "/history/" + id, 30s);
      if (!history) {
        ADD_FAILURE() << history.error().to_string();
        return {};
      }
      // ComfyUI answers an empty object for a prompt that has not ended, so status 200 alone does
      // not mean that the record is there.
      if (history->status == 200 && !Json::parse(history->body).empty()) return id;
      std::this_thread::sleep_for(100ms);
    }
  }

  static inline TempDir* suite_ = nullptr;
  static inline testing::ServerProcess* server_ = nullptr;
  static inline fs::path base_;
  static inline std::string setup_error_;
};

TEST_F(RealComfyServer, SystemStatsNameTheDeviceAndTheUploadLimit) {
  auto stats = server().system_stats();
  ASSERT_TRUE(stats.ok()) << stats.error().to_string();
  EXPECT_EQ(stats->device, "cpu");
  // The flag counts in MiB: 7 becomes 7 * 1024 * 1024 = 7,340,032 bytes.
  EXPECT_EQ(stats->max_upload_bytes, 7u * 1024 * 1024);
}

TEST_F(RealComfyServer, NodeClassesAndTheAbsentOnes) {
  ComfyServer comfy = server();
  auto classes = comfy.node_classes();
  ASSERT_TRUE(classes.ok()) << classes.error().to_string();
  for (const char* core : {"LoadImage", "SaveImage", "EmptyImage"}) EXPECT_TRUE(classes->contains(core)) << core;
  // Two core classes are mixed with two that come from node packs, which this server does not
  // have. Only the absent two may be named.
  auto missing = comfy.require_node_classes(*classes, {"SaveImage", "GVHMRInference", "LoadImage", "SMPLToGLB"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "the server at " + server_->url + " lacks nodes: GVHMRInference, SMPLToGLB");
}

TEST_F(RealComfyServer, APromptsFilesAreListedAndFetchedWhole) {
  // Node 10 after node 2; one file in a subfolder whose name needs escaping.
  auto empty_image = [](int width, int height, int batch, int color) {
    return Json{{"class_type", "EmptyImage"},
                {"inputs", {{"width", width}, {"height", height}, {"batch_size", batch}, {"color", color}}}};
  };
  // SaveImage takes what stands before the slash of a prefix as a subfolder: "my shots/red" is
  // saved as red_00001_.png in "my shots".
  auto save_image = [](const char* from, const char* prefix) {
    return Json{{"class_type", "SaveImage"}, {"inputs", {{"images", {from, 0}}, {"filename_prefix", prefix}}}};
  };
  // Two separate chains, each ending in an output node. The batch of 2 makes node 2 save two
  // files, node 10 one.
  const Json graph = {{"1", empty_image(64, 48, 2, 0xFF0000)},
                      {"2", save_image("1", "my shots/red")},
                      {"3", empty_image(32, 32, 1, 0x0000FF)},
                      {"10", save_image("3", "blue&green")}};
  const std::string id = run_prompt(graph);
  ASSERT_FALSE(id.empty());
  ComfyServer comfy = server();
  auto outputs = comfy.prompt_outputs(id);
  ASSERT_TRUE(outputs.ok()) << outputs.error().to_string();
  // Nodes are expected in the order of their numbers. As text "10" sorts before "2", so a list in
  // the order of JSON object keys would fail here.
  const std::vector<ComfyOutputFile> expected = {
      {"2", "images", "red_00001_.png", "my shots", "output"},
      {"2", "images", "red_00002_.png", "my shots", "output"},
      {"10", "images", "blue&green_00001_.png", "", "output"},
  };
  ASSERT_EQ(*outputs, expected);

  TempDir downloads;
  for (const auto& file : *outputs) {
    SCOPED_TRACE(file.filename);
    // The subfolder is dropped, which works because the three file names differ.
    const fs::path destination = downloads / file.filename;
    // The names must be escaped in the query: a bare & in "blue&green_00001_.png" would end the
    // filename at "blue".
    auto fetched = comfy.download(file, destination);
    ASSERT_TRUE(fetched.ok()) << fetched.error().to_string();
    const std::string written = read_file(base_ / "output" / file.subfolder / file.filename);
    // Shows that the server's own file is a PNG, so the comparison below cannot pass on two empty
    // strings.
    EXPECT_THAT(written, StartsWith("\x89PNG"));
    EXPECT_EQ(read_file(destination), written);
  }
  std::vector<std::string> names;
  // Lists the whole folder: a leftover of any download would appear as a fourth name.
  for (const auto& e : fs::directory_iterator(downloads.path())) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("red_00001_.png", "red_00002_.png", "blue&green_00001_.png"))
      << "no temporary file is left";
}

TEST_F(RealComfyServer, FailuresNameTheServerAndTheCause) {
  ComfyServer comfy = server();
  const std::string url = server_->url;

  // ComfyUI answers an unknown id with an empty object, just as it does for an unfinished prompt.
  // The client cannot tell the cases apart, so its message names them all.
  auto unknown = comfy.prompt_outputs("no-such-prompt");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(), "the ComfyUI server at " + url +
                                             " has no record of prompt no-such-prompt: it is unknown there, "
                                             "unfinished, or its history was cleared");

  TempDir downloads;
  auto absent = comfy.download({"9", "images", "nothing here.png", "", "output"}, downloads / "x.png");
  ASSERT_FALSE(absent.ok());
  // The space is sent as %20, and the empty subfolder stays in the query.
  EXPECT_EQ(absent.error().to_string(), "the ComfyUI server at " + url +
                                            " answered GET /view?filename=nothing%20here.png&subfolder=&type=output "
                                            "with HTTP 404");
  EXPECT_TRUE(fs::is_empty(downloads.path())) << "no file, not even a temporary one";

  // An answer's body names the cause: here aiohttp's own page for a route
  // the server lacks.
  ComfyServer elsewhere({url + "/nowhere", "127.0.0.1", comfy.address.port});
  // The request goes to /nowhere/system_stats: the address was filled in by hand, and its path
  // comes before the client's own route.
  auto not_found = elsewhere.system_stats();
  ASSERT_FALSE(not_found.ok());
  EXPECT_EQ(not_found.error().to_string(),
            "the ComfyUI server at " + url + "/nowhere answered GET /system_stats with HTTP 404: 404: Not Found");

  // Nothing listens on this port.
  const std::uint16_t closed = testing::free_port();
  ComfyServer gone(parse_comfy_server_url("http://127.0.0.1:" + std::to_string(closed)).value());
  const std::string gone_url = "http://127.0.0.1:" + std::to_string(closed);
  auto unreachable = gone.system_stats();
  ASSERT_FALSE(unreachable.ok());
  // Only the beginning and curl's phrase for a refused connection are compared; the rest of the
  // text is left open.
  EXPECT_THAT(unreachable.error().to_string(), StartsWith("cannot reach " + gone_url + "/system_stats: "));
  EXPECT_THAT(unreachable.error().to_string(), HasSubstr("Couldn't connect to server"));
  auto no_download = gone.download({"9", "images", "a.png", "", "output"}, downloads / "a.png");
  ASSERT_FALSE(no_download.ok());
  EXPECT_THAT(no_download.error().to_string(),
              StartsWith("cannot download " + gone_url + "/view?filename=a.png&subfolder=&type=output: "));
  // Covers both failed downloads, the 404 above and the unreachable server.
  EXPECT_TRUE(fs::is_empty(downloads.path()));
}

// A web server that is no ComfyUI, serving files named like its routes (no
// ComfyUI needed).
TEST(ComfyServerAnswers, AnAnswerThatIsNoJsonIsNamed) {
  TempDir site;
  // The two files fail in different ways: this one is no JSON at all, the next is valid JSON but
  // an array where an object is needed.
  write_file(site / "system_stats", "<html>a login page</html>\n");
  write_file(site / "object_info", "[\"LoadImage\"]");
  const std::uint16_t port = testing::free_port();
  // Declared after site, so it is destroyed before the folder that it serves.
  testing::ServerProcess web;
  Command http_server("/usr/bin/python3", {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)});
  // http.server serves its working directory, so /system_stats and /object_info are answered with
  // the files above.
  http_server.cwd = site.path();
  ASSERT_EQ(web.start(http_server, site / "server.log", port, "/object_info"), "");

  ComfyServer other(parse_comfy_server_url(web.url).value());
  auto stats = other.system_stats();
  ASSERT_FALSE(stats.ok());
  // The match stops at the bracket, since the reason that follows is not fixed here.
  EXPECT_THAT(stats.error().to_string(),
              StartsWith("the ComfyUI server at " + web.url + " answered GET /system_stats with no valid JSON ("));
  auto classes = other.node_classes();
  ASSERT_FALSE(classes.ok());
  EXPECT_EQ(classes.error().to_string(),
            "the ComfyUI server at " + web.url + " answered GET /object_info with no JSON object");
}

}  // namespace
}  // namespace movelta
