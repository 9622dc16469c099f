// Prompts run through a real ComfyUI's own API and websocket, without
// comfy-cli: a ComfyUI started here on a port of its own (CPU only, its own
// folders), with a node pack this test writes: a node that reports steps,
// one that raises.
//
// MOVELTA_REALRT_DIR names a runtime assembled by ../shared/realrt/assemble;
// without it every test here is skipped.
#include "backend/runtime/comfy_run.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/test_support.h"
#include "tests/support/realrt_dir.h"

namespace movelta {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::TempDir;
using testing::write_file;

// One ComfyUI process serves the whole suite: each test sends it graphs through run_prompt or a
// PromptRunner and compares the events, the result or the error text with fixed values. The pack
// below is written into the server's custom_nodes folder before the start, because ComfyUI loads
// node packs as it starts. The tests share the server's node cache and output folder, so a graph
// that repeats an earlier one may be served from the cache and a reused filename prefix counts on
// from the earlier files. That is why colours and prefixes differ from test to test.
constexpr const char* kProbePack = R"py(
import comfy.utils


class MoveltaCountSteps:
    """Passes its images on after `steps` steps of a progress bar."""

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"images": ("IMAGE",), "steps": ("INT", {"default": 3, "min": 1, "max": 100})}}

    RETURN_TYPES = ("IMAGE",)
    FUNCTION = "run"
    CATEGORY = "movelta/test"

    def run(self, images, steps):
        bar = comfy.utils.ProgressBar(steps)
        for _ in range(steps):
            bar.update(1)
        return (images,)


class MoveltaFail:
    """Raises with its message."""

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"images": ("IMAGE",), "message": ("STRING", {"default": "boom"})}}

    RETURN_TYPES = ("IMAGE",)
    FUNCTION = "run"
    CATEGORY = "movelta/test"

    def run(self, images, message):
        raise RuntimeError(message)


NODE_CLASS_MAPPINGS = {"MoveltaCountSteps": MoveltaCountSteps, "MoveltaFail": MoveltaFail}
)py";

Json empty_image(int color) {
  return {{"class_type", "EmptyImage"}, {"inputs", {{"width", 64}, {"height", 48}, {"batch_size", 1}, {"color", color}}}};
}
// {from, 0} is a link in ComfyUI's API form: the id of the source node, then the index of its
// output.
Json save_image(const char* from, const char* prefix) {
  return {{"class_type", "SaveImage"}, {"inputs", {{"images", {from, 0}}, {"filename_prefix", prefix}}}};
}

class RealComfyRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir = testing::realrt_dir();
    // suite_ stays null here, which SetUp takes as the sign to skip.
    if (!dir) return;
    const fs::path repo = *dir / "ComfyUI";
    suite_ = new TempDir();
    const fs::path base = suite_->path() / "base";
    write_file(base / "custom_nodes" / "movelta_run_probe" / "__init__.py", kProbePack);
    fs::create_directories(suite_->path() / "home");
    const std::uint16_t port = testing::free_port();
    Command comfyui = testing::comfyui_command(repo, base, port);
    // Whatever ComfyUI or its libraries keep below HOME goes to the suite's folder, not to the
    // home of whoever runs the tests.
    comfyui.set_env("HOME", (suite_->path() / "home").string());
    server_ = new testing::ServerProcess();
    // Empty on success; otherwise the text is kept, and SetUp fails every test with it.
    setup_error_ = server_->start(comfyui, suite_->path() / "comfyui.log", port, "/system_stats");
  }

  static void TearDownTestSuite() {
    // The server goes before the folder, which holds its log and its base directory. After a
    // skipped suite both pointers are null and delete does nothing.
    delete server_;
    delete suite_;
    server_ = nullptr;
    suite_ = nullptr;
  }

  void SetUp() override {
    if (!suite_) GTEST_SKIP() << "MOVELTA_REALRT_DIR is not set: no real runtime to test against";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  // Relies on SetUp having ended the test already when no server was started: server_ is null
  // then.
  static ComfyServer server() { return ComfyServer(parse_comfy_server_url(server_->url).value()); }

  struct Run {
    Result<RunResult> result = BackendError::other("not run");
    std::vector<Json> events;
  };
  static Run run(const Json& graph) {
    Run r;
    PromptRunLimits limits;
    // The limit is on silence between messages, not on the length of the whole run.
    limits.idle = 2min;
    r.result = run_prompt(server(), graph, limits, [&](Json event) { r.events.push_back(std::move(event)); });
    return r;
  }

  static inline TempDir* suite_ = nullptr;
  static inline testing::ServerProcess* server_ = nullptr;
  static inline std::string setup_error_;
};

TEST_F(RealComfyRun, APromptRunsToItsEndWithItsEventsThenItsOutputsAreListed) {
  // ComfyUI runs only what an output node needs. SaveImage is that node, and the chain behind it
  // brings in the other two in the order 1, 2, 3.
  const Json graph = {{"1", empty_image(0x00FF00)},
                      {"2", {{"class_type", "MoveltaCountSteps"}, {"inputs", {{"images", {"1", 0}}, {"steps", 3}}}}},
                      {"3", save_image("2", "run")}};
  Run r = run(graph);
  ASSERT_TRUE(r.result.ok()) << r.result.error().to_string();
  EXPECT_EQ(r.result->status, "completed");
  ASSERT_TRUE(r.result->prompt_id.has_value());
  const std::string id = *r.result->prompt_id;
  EXPECT_THAT(r.result->executed_node_ids, ElementsAre("1", "2", "3"));

  // Each node as comfy-cli would print it; of the steps, the first and the
  // last at least (the rest may come too fast to be passed on).
  std::vector<std::string> nodes_run;
  std::vector<Json> steps;
  std::vector<Json> files;
  for (const Json& e : r.events) {
    EXPECT_EQ(prompt_id_from_event(e), id) << e.dump();
    if (e["type"] == "executing") nodes_run.push_back(*node_id_from_event(e));
    if (e["type"] == "progress") steps.push_back(e);
    // A later "executed" event replaces the list, so what remains is the output of the last node
    // that reported any.
    if (e["type"] == "executed") files = e["outputs"];
  }
  EXPECT_EQ(r.events.front()["type"], "queued");
  EXPECT_THAT(nodes_run, ElementsAre("1", "2", "3"));
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.front()["node"], "2");
  // With steps at 3 the bar reports 1/3, 2/3 and 3/3. Only the middle report may be missing, so
  // the first and the last can be compared exactly.
  EXPECT_EQ(progress_fraction_from_event(steps.front()), 1.0f / 3);
  EXPECT_EQ(progress_fraction_from_event(steps.back()), 1.0f);
  ASSERT_EQ(files.size(), 1u);
  // SaveImage numbers its files per prefix from 00001, so this name holds only while no other test
  // here saves under "run".
  EXPECT_EQ(files[0]["filename"], "run_00001_.png");
  EXPECT_EQ(r.events.back()["type"], "output");

  // A new client with no memory of the run: the list comes from the server's own record of the
  // prompt.
  auto outputs = server().prompt_outputs(id);
  ASSERT_TRUE(outputs.ok()) << outputs.error().to_string();
  EXPECT_THAT(*outputs, ElementsAre(ComfyOutputFile{"3", "images", "run_00001_.png", "", "output"}));
}

TEST_F(RealComfyRun, ARunnersNextPromptGoesOnTheWebsocketItKept) {
  PromptRunner runner(server());
  std::vector<std::string> clients;
  // Two colours make two different graphs, so the second prompt has nodes to run and is not
  // answered from the cache.
  for (int color : {0x101010, 0x202020}) {
    SCOPED_TRACE(color);
    std::string client;
    auto result = runner.run({{"1", empty_image(color)}, {"2", save_image("1", "kept")}}, [&](Json e) {
      if (e["type"] == "queued") client = e["client_id"];
    });
    // A failure returns from the test here, so both entries of clients exist when they are
    // compared below.
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(result->status, "completed");
    clients.push_back(client);
  }
  EXPECT_EQ(clients[0], clients[1]) << "the server answered the ping, and the socket was kept";
}

// The first graph is refused when it is queued, before any node runs; the second is accepted and
// fails at node 2. Both reach the caller as the text of the result's error.
TEST_F(RealComfyRun, ARefusedGraphAndAFailedNodeNameTheirNode) {
  struct Case {
    const char* what;
    Json graph;
    // The failure's first lines, and its last.
    std::vector<std::string> head;
    std::string last;
  } cases[] = {
      {"an input missing",
       {{"1", empty_image(0)}, {"2", {{"class_type", "SaveImage"}, {"inputs", {{"filename_prefix", "x"}}}}}},
       {"Workflow has 1 validation error(s)"},
       "node 2 (SaveImage): Required input is missing: images"},
      {"a node that raises: its words, its exception, the end of its traceback",
       {{"1", empty_image(0x0000FF)},
        {"2", {{"class_type", "MoveltaFail"}, {"inputs", {{"images", {"1", 0}}, {"message", "no person here"}}}}},
        {"3", save_image("2", "failed")}},
       {"MoveltaFail (node 2): no person here", "node 2 (MoveltaFail): RuntimeError: no person here"},
       "    raise RuntimeError(message)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Run r = run(c.graph);
    ASSERT_FALSE(r.result.ok());
    std::vector<std::string> lines;
    std::istringstream text(r.result.error().to_string());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // Strictly more lines than the head: the range below stays within the vector, and the last
    // line is not one of the head's. The lines between, such as the paths of the traceback, are
    // not compared.
    ASSERT_GT(lines.size(), c.head.size()) << r.result.error().to_string();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.head.size()), c.head);
    // For the raising node this is a source line of kProbePack. Python strips its indentation and
    // prints it four spaces deep, so rewording that line in the pack breaks the test.
    EXPECT_EQ(lines.back(), c.last);
  }
}

}  // namespace
}  // namespace movelta
