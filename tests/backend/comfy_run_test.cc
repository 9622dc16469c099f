// A workflow run through ComfyUI's own API: what its messages mean, and
// runs against the ComfyUI server double, as a server should answer and as
// a hostile one might. tests/realrt/comfy_run_realrt_test.cc runs a real one.
#include "backend/runtime/comfy_run.h"

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// Two nodes joined by a link: {"1", 0} is output 0 of node 1. Only node 2 has a title of its own,
// so the tests also see what stands in for a missing title, which is the class name.
const Json kWorkflow = {
    {"1", {{"class_type", "EmptyImage"}, {"inputs", {{"width", 64}, {"height", 48}, {"batch_size", 1}, {"color", 0}}}}},
    {"2",
     {{"class_type", "SaveImage"},
      {"_meta", {{"title", "Save the frame"}}},
      {"inputs", {{"images", {"1", 0}}, {"filename_prefix", "frame"}}}}},
};

// Wraps data in the envelope of ComfyUI's websocket messages, with the type beside it.
Json message(const char* type, Json data) { return {{"type", type}, {"data", std::move(data)}}; }

// An event as comfy-cli 1.17 prints it for a node of kWorkflow.
Json node_event(const char* type, const std::string& node, const char* prompt = "p") {
  // Any id other than "2" is described as node 1, since kWorkflow has just these two.
  const bool save = node == "2";
  return {{"schema", "event/1"}, {"type", type}, {"node", node}, {"title", save ? "Save the frame" : "EmptyImage"},
          {"class_type", save ? "SaveImage" : "EmptyImage"}, {"prompt_id", prompt}};
}

// The event says completed and total where ComfyUI's message says value and max. The prompt is
// fixed to "p", the one the readers below follow.
Json progress_event(const char* node, int completed, int total) {
  return {{"schema", "event/1"}, {"type", "progress"}, {"node", node}, {"completed", completed},
          {"total", total}, {"prompt_id", "p"}};
}

// --- event readers --------------------------------------------------------

TEST(EventReaders, NodeId) {
  // The places are tried in order: node, node_id, then data.node_id. Only a string counts as an
  // id. A number or null is passed over and the next place is tried, so {"node":5,"node_id":"6"}
  // gives "6" while {"node":5} alone gives nothing.
  struct Case {
    const char* event;
    std::optional<std::string> node;
  } cases[] = {
      {R"({"type":"executing","node":"5"})", "5"},
      {R"({"node_id":"6"})", "6"},
      {R"({"data":{"node_id":"7"}})", "7"},
      {R"({"node":5,"node_id":"6"})", "6"},
      {R"({"node":null,"node_id":6,"data":{"node_id":"7"}})", "7"},
      {R"({"node":5})", std::nullopt},
      {R"({"data":{"node_id":7}})", std::nullopt},
      {R"({"data":"7"})", std::nullopt},
      {R"(["5"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(node_id_from_event(Json::parse(c.event)), c.node);
  }
}

// The fraction is completed / total, held within 0 and 1: 3 of 4 gives 0.75, 9 of 4 gives 1 and -3
// of 4 gives 0. Without two numbers at the top level and a total above zero there is no fraction,
// which differs from a fraction of 0.
TEST(EventReaders, ProgressFraction) {
  struct Case {
    const char* event;
    std::optional<float> fraction;
  } cases[] = {
      {R"({"node":"5","completed":3,"total":4})", 0.75f},
      {R"({"completed":0.5,"total":2.0})", 0.25f},
      {R"({"completed":9,"total":4})", 1.0f},
      {R"({"completed":-3,"total":4})", 0.0f},
      {R"({"completed":1,"total":0})", std::nullopt},
      {R"({"completed":1,"total":-2})", std::nullopt},
      {R"({"completed":"1","total":2})", std::nullopt},
      {R"({"completed":1})", std::nullopt},
      {R"({"data":{"completed":1,"total":2}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // Exact comparison works here because 0.75 and 0.25 have exact binary forms.
    EXPECT_EQ(progress_fraction_from_event(Json::parse(c.event)), c.fraction);
  }
}

// The run's idle limit: what happened, and how to give a run more time.
TEST(RunSilenceText, SaysHowLongAndHowToGiveARunLonger) {
  struct Case {
    std::chrono::milliseconds idle;
    // Seconds are rounded to one decimal and a trailing zero is dropped: 1500 ms reads "1.5",
    // while 2960 ms is 2.96 s, rounds to 3.0 and reads "3".
    const char* seconds;
  } cases[] = {{std::chrono::minutes(10), "600"}, {std::chrono::milliseconds(1500), "1.5"},
               {std::chrono::milliseconds(200), "0.2"}, {std::chrono::milliseconds(2960), "3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(run_silence_text(c.idle),
              std::string("ComfyUI sent nothing for ") + c.seconds +
                  " s, the longest silence a run may have. A slow machine may need longer: "
                  "set MOVELTA_RUN_IDLE_TIMEOUT to more seconds.");
  }
}

// One reader takes all the steps in turn, so the order of the table matters: which reports are
// held, and when the prompt ends, depends on the steps before.
TEST(PromptMessages, EachMessageOfTheRunAsComfyCliPrintsIt) {
  // The names are percent-encoded in the address, with a space as %20 and not as '+'.
  const std::string view = "http://127.0.0.1:9188/view?filename=a%20b.png&subfolder=my%20shots&type=output";
  // The file entry gains the node's id, class and title and its address, beyond what the server's
  // message says of it.
  Json executed = node_event("executed", "2");
  executed["outputs"] = {{{"category", "images"}, {"node_id", "2"}, {"class_type", "SaveImage"},
                          {"title", "Save the frame"}, {"filename", "a b.png"}, {"subfolder", "my shots"},
                          {"type", "output"}, {"url", view}}};
  struct Step {
    const char* what;
    Json message;
    // Milliseconds after the start, handed to read() as its clock. The test needs no sleeps and
    // does not depend on the machine's speed.
    int at_ms;
    std::vector<Json> events;
  } steps[] = {
      {"the queue's status, which names no prompt",
       message("status", {{"status", {{"exec_info", {{"queue_remaining", 1}}}}}, {"sid", "c"}}), 0, {}},
      {"another prompt's message", message("executing", {{"node", "1"}, {"prompt_id", "other"}}), 0, {}},
      {"no JSON object", Json::array({1, 2}), 0, {}},
      {"data that is no object", {{"type", "executing"}, {"data", "1"}}, 0, {}},
      {"a message of a type comfy-cli passes over", message("execution_start", {{"prompt_id", "p"}}), 0, {}},
      {"cached nodes, one event each", message("execution_cached", {{"nodes", {"1", "2"}}, {"prompt_id", "p"}}), 0,
       {node_event("execution_cached", "1"), node_event("execution_cached", "2")}},
      {"executing", message("executing", {{"node", "1"}, {"display_node", "1"}, {"prompt_id", "p"}}), 0,
       {node_event("executing", "1")}},
      {"executing without a node says nothing", message("executing", {{"prompt_id", "p"}}), 0, {}},
      {"a node's first step", message("progress", {{"value", 1}, {"max", 4}, {"prompt_id", "p"}, {"node", "1"}}), 0,
       {progress_event("1", 1, 4)}},
      {"its next within a tenth of a second",
       message("progress", {{"value", 2}, {"max", 4}, {"prompt_id", "p"}, {"node", "1"}}), 50, {}},
      {"its next a tenth later", message("progress", {{"value", 3}, {"max", 4}, {"prompt_id", "p"}, {"node", "1"}}),
       150, {progress_event("1", 3, 4)}},
      {"its last step at once", message("progress", {{"value", 4}, {"max", 4}, {"prompt_id", "p"}, {"node", "1"}}),
       160, {progress_event("1", 4, 4)}},
      {"a node id given as a number", message("executing", {{"node", 2}, {"prompt_id", "p"}}), 170,
       {node_event("executing", "2")}},
      {"executed, with its files (a text is none)",
       message("executed", {{"node", "2"},
                            {"display_node", "2"},
                            {"output", {{"images", {{{"filename", "a b.png"}, {"subfolder", "my shots"},
                                                     {"type", "output"}}}},
                                        {"text", {"not a file"}}}},
                            {"prompt_id", "p"}}),
       180, {executed, {{"schema", "event/1"}, {"type", "output"}, {"url", view}, {"prompt_id", "p"}}}},
      {"execution_success, before the prompt's record is kept",
       message("execution_success", {{"prompt_id", "p"}, {"timestamp", 1}}), 190, {}},
      {"executing no node: the end", message("executing", {{"node", nullptr}, {"prompt_id", "p"}}), 195, {}},
      {"anything after the end", message("executing", {{"node", "1"}, {"prompt_id", "p"}}), 200, {}},
  };
  PromptMessages messages(kWorkflow, "p", "http://127.0.0.1:9188");
  const Clock::time_point start = Clock::now();
  // The progress steps show the limit of one report per tenth of a second. The report at 0 ms
  // passes, the one at 50 ms is held, and the one at 150 ms passes and replaces it, so value 2 is
  // not reported. The last step, 4 of 4, passes at once although only 10 ms have gone by.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(messages.read(step.message, start + std::chrono::milliseconds(step.at_ms)), step.events);
  }
  // The end was set by the message that executes no node. The one read after it gave no event and
  // has not changed the end.
  EXPECT_EQ(messages.end(), PromptMessages::End::Success);
  // Both nodes were told of more than once, first as cached and later as running, yet each id is
  // listed once.
  EXPECT_THAT(messages.executed_node_ids(), ElementsAre("1", "2"));
}

// Follows a held report through both ways out: due(), once its time has come, and read(), when
// another message overtakes it.
TEST(PromptMessages, AHeldReportComesOutWhenDueOrBeforeWhatFollows) {
  // A node that reports fast, then works long without a word, kept the bar
  // at its first report: the ones after it were dropped.
  PromptMessages messages(kWorkflow, "p", "http://127.0.0.1:9188");
  const Clock::time_point start = Clock::now();
  auto step = [](int value) {
    return message("progress", {{"value", value}, {"max", 10}, {"prompt_id", "p"}, {"node", "1"}});
  };
  using Events = std::vector<Json>;
  EXPECT_EQ(messages.read(step(1), start), Events{progress_event("1", 1, 10)});
  // The first report goes straight out, so nothing waits and there is no time to wake up for.
  EXPECT_EQ(messages.next_due(), std::nullopt);
  EXPECT_EQ(messages.read(step(2), start + 10ms), Events{});
  EXPECT_EQ(messages.read(step(3), start + 20ms), Events{});
  // The time counts from the report last let out, at 0 ms, and not from the held one, at 20 ms. A
  // steady flow of reports therefore cannot keep pushing it back.
  EXPECT_EQ(messages.next_due(), start + 100ms);
  // One millisecond early gives nothing; the exact time, checked next, is enough.
  EXPECT_EQ(messages.due(start + 99ms), Events{});
  EXPECT_EQ(messages.due(start + 100ms), Events{progress_event("1", 3, 10)}) << "the latest only";
  EXPECT_EQ(messages.next_due(), std::nullopt);
  // A report that has been let out is gone, however late due() is asked again.
  EXPECT_EQ(messages.due(start + 300ms), Events{});
  // Held again, then let out ahead of the next node's start.
  EXPECT_EQ(messages.read(step(4), start + 150ms), Events{});
  // The held report comes first, so that the progress of node 1 is not told after node 2 has
  // started. It was held at 150 ms because due() had let one out at 100 ms, which began a new
  // tenth of a second.
  EXPECT_EQ(messages.read(message("executing", {{"node", "2"}, {"prompt_id", "p"}}), start + 160ms),
            (Events{progress_event("1", 4, 10), node_event("executing", "2")}));
  EXPECT_EQ(messages.next_due(), std::nullopt);
}

// The job engine reads comfy-cli's events with these; it reads these alike.
TEST(PromptMessages, TheEngineReadsTheEventsAsComfyClis) {
  PromptMessages messages(kWorkflow, "p", "http://127.0.0.1:9188");
  // Uses node 2 so that the id and the fraction, 1 of 4, are read from an event made by the reader
  // and not from one written by hand.
  const auto events = messages.read(message("progress", {{"value", 1}, {"max", 4}, {"prompt_id", "p"}, {"node", "2"}}),
                                    Clock::now());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(node_id_from_event(events[0]), "2");
  EXPECT_EQ(prompt_id_from_event(events[0]), "p");
  EXPECT_EQ(progress_fraction_from_event(events[0]), 0.25f);
  // The queued event lists the workflow's nodes before any of them runs. Node 1 has no title and
  // is given its class name.
  const Json queued = queued_event(kWorkflow, {"p", Json::array()}, "client");
  EXPECT_EQ(prompt_id_from_event(queued), "p");
  EXPECT_EQ(queued["nodes"], Json::parse(R"([{"node_id": "1", "class_type": "EmptyImage", "title": "EmptyImage"},
      {"node_id": "2", "class_type": "SaveImage", "title": "Save the frame"}])"));
}

TEST(PromptMessages, HowAPromptEnds) {
  // The message of a failed node with all its details. Three traceback entries are given so that
  // the shortened text below can be seen to leave the first one out.
  const Json failed = {{"prompt_id", "p"},
                       {"node_id", "2"},
                       {"node_type", "SaveImage"},
                       {"executed", {"1"}},
                       {"exception_message", "boom\n"},
                       {"exception_type", "RuntimeError"},
                       {"traceback",
                        {"  File \"/c/execution.py\", line 1, in run\n    x()\n",
                         "  File \"/c/nodes.py\", line 2, in save\n    raise RuntimeError(\"boom\")\n",
                         "  File \"/c/nodes.py\", line 3, in write\n"}},
                       {"current_inputs", {{"api_key", "secret"}}},
                       {"current_outputs", {"1"}}};
  // The event passes the details on without current_inputs, whose values may be private, such as
  // the key above. The other fields stay as they came.
  Json reported = failed;
  reported.erase("current_inputs");
  struct Case {
    const char* what;
    Json message;
    PromptMessages::End end;
    std::vector<Json> events;
    // What failure() returns: first the node's class, id and message, then the exception with the
    // last two traceback entries, without the line break at the end. It is empty unless the prompt
    // ended in an error.
    std::string failure;
  } cases[] = {
      {"executing no node, ComfyUI's word that it is done and its record kept",
       message("executing", {{"node", nullptr}, {"prompt_id", "p"}}), PromptMessages::End::Success, {}, ""},
      {"execution_success, which comes before the record is kept", message("execution_success", {{"prompt_id", "p"}}),
       PromptMessages::End::Running, {}, ""},
      {"interrupted", message("execution_interrupted", {{"prompt_id", "p"}, {"node_id", "2"}}),
       PromptMessages::End::Interrupted, {}, ""},
      {"a node's failure: its words, then its exception and the end of its traceback, without its inputs",
       message("execution_error", failed), PromptMessages::End::Error,
       {{{"schema", "event/1"}, {"type", "execution_error"}, {"prompt_id", "p"}, {"details", reported}}},
       "SaveImage (node 2): boom\n"
       "node 2 (SaveImage): RuntimeError: boom\n"
       "  File \"/c/nodes.py\", line 2, in save\n"
       "    raise RuntimeError(\"boom\")\n"
       "  File \"/c/nodes.py\", line 3, in write"},
      {"a failure that says nothing", message("execution_error", {{"prompt_id", "p"}}), PromptMessages::End::Error,
       {{{"schema", "event/1"}, {"type", "execution_error"}, {"prompt_id", "p"}, {"details", {{"prompt_id", "p"}}}}},
       "ComfyUI reported an execution error."},
      {"another prompt's end", message("execution_success", {{"prompt_id", "other"}}), PromptMessages::End::Running,
       {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new reader for each case, since the end it reaches belongs to one prompt and would carry
    // over into the next case.
    PromptMessages messages(kWorkflow, "p", "http://127.0.0.1:9188");
    EXPECT_EQ(messages.read(c.message, Clock::now()), c.events);
    EXPECT_EQ(messages.end(), c.end);
    EXPECT_EQ(messages.failure(), c.failure);
  }
}

// Runs against the double, on a port of its own.
class ComfyRunTest : public ::testing::Test {
 protected:
  // An empty string from start() means that the server is up; otherwise the assertion shows the
  // reason. gtest does not run a test's body after a fatal failure in SetUp, so no test runs
  // against a server that is not there.
  void SetUp() override {
    port_ = testing::free_port();
    ASSERT_EQ(server_.start(testing::comfyui_double_command(port_), fakes_.dir() / "server.log", port_,
                            "/system_stats"),
              "");
  }

  // Makes a new client on each call, so a test can ask the server something after a run without
  // sharing any state with that run.
  ComfyServer server() const {
    return ComfyServer(parse_comfy_server_url("http://127.0.0.1:" + std::to_string(port_)).value());
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Needed for error texts, which name the websocket's address and not the server's.
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

  struct Run {
    // Starts as an error, so a result that is not filled in cannot pass for a successful run.
    Result<RunResult> result = BackendError::other("not run");
    std::vector<Json> events;
    std::string prompt_id;  // of the queued event, if any
  };
  // Runs kWorkflow and records all it reports. `also` sees each event while the run is still
  // going, which lets a test act in the middle of it.
  Run run(const PromptRunLimits& limits = {}, PromptStop* stop = nullptr,
          const std::function<void(const Json&)>& also = {}) {
    Run r;
    r.result = run_prompt(server(), kWorkflow, limits, [&](Json event) {
      // Taken from the event and not from the result, because a run that fails has no result to
      // hold the id, and its error text names the prompt.
      if (event["type"] == "queued") r.prompt_id = event["prompt_id"];
      if (also) also(event);
      // Comes last because it moves the event away, after the lines above have read it.
      r.events.push_back(std::move(event));
    }, stop);
    return r;
  }

  // The POSTs the double took, in order.
  std::vector<Json> posts() const { return testing::read_json_lines(fakes_.dir() / "comfyui_server_posts.jsonl"); }
  // What the double's websocket logged under `key` (connected, pong, closed).
  std::vector<Json> ws_log(const char* key) const {
    // The log has one JSON object per line, and the values keep the order in which the double
    // wrote them. A key that was not logged gives an empty list.
    std::vector<Json> values;
    for (const Json& line : testing::read_json_lines(fakes_.dir() / "comfyui_server_ws.jsonl")) {
      if (line.contains(key)) values.push_back(line[key]);
    }
    return values;
  }
  // All the POSTs expected of a run that is given up: the prompt itself, then its removal from the
  // queue, then its interruption. ComfyUI's /queue takes off a prompt that still waits and
  // /interrupt stops one that runs, so the two cover both states. The interruption names the
  // prompt, which keeps it from meaning another one.
  Json cancels_of(const std::string& prompt_id) const {
    return Json::array({{{"path", "/prompt"}, {"body", {{"prompt", kWorkflow}, {"client_id", client_id()}}}},
                        {{"path", "/queue"}, {"body", {{"delete", {prompt_id}}}}},
                        {{"path", "/interrupt"}, {"body", {{"prompt_id", prompt_id}}}}});
  }
  // The client id the run queued its prompt for.
  std::string client_id() const {
    // Read back from the log because the run chooses the id itself. cancels_of thus pins the rest
    // of the request but accepts any client id.
    for (const Json& post : posts()) {
      if (post["path"] == "/prompt") return post["body"]["client_id"];
    }
    return {};
  }

  // Declared before server_, so it is destroyed after it: the double's log and script lie in this
  // folder.
  testing::FakeTools fakes_;
  std::uint16_t port_ = 0;
  testing::ServerProcess server_;
};

TEST_F(ComfyRunTest, APromptRunsToItsEndWithEveryEventThenItsOutputsAreListed) {
  // A ping waits for its pong: a run that left pings unanswered would not
  // start. The prompt's record is kept a while after its execution_success,
  // as ComfyUI keeps it only once its executor is done: a run that ended
  // there would find no outputs.
  const Json image = {{"filename", "frame_00001_.png"}, {"subfolder", ""}, {"type", "output"}};
  // The script sets three things: the file that node 2 is said to have saved, a delay of 300 ms
  // before the prompt's record appears, and a ping whose payload must come back.
  fakes_.script("comfyui_server", {{"prompt", {{"outputs", {{"2", {{"images", {image}}}}}}, {"record_delay_ms", 300}}},
                                   {"ws", {{"ping", "still there?"}}}});
  Run r = run();
  ASSERT_TRUE(r.result.ok()) << r.result.error().to_string();
  // Without the id the comparisons below would only match one empty string with another.
  ASSERT_FALSE(r.prompt_id.empty());
  EXPECT_EQ(r.result->status, "completed");
  EXPECT_EQ(r.result->prompt_id, r.prompt_id);
  EXPECT_THAT(r.result->executed_node_ids, ElementsAre("1", "2"));
  ASSERT_TRUE(r.result->elapsed_seconds.has_value());

  // Each event is folded into one short line of type, node and fraction, so that the whole course
  // of the run can be compared at once, order included.
  std::vector<std::string> seen;
  for (const Json& e : r.events) {
    EXPECT_EQ(prompt_id_from_event(e), r.prompt_id);
    std::string line = e["type"].get<std::string>();
    if (auto node = node_id_from_event(e)) line += " " + *node;
    // to_string gives six decimals, so a half is "0.500000", and the first three characters leave
    // "0.5".
    if (auto fraction = progress_fraction_from_event(e)) line += " " + std::to_string(*fraction).substr(0, 3);
    seen.push_back(line);
  }
  EXPECT_THAT(seen, ElementsAre("queued", "executing 1", "progress 1 0.5", "progress 1 1.0", "executing 2",
                                "progress 2 0.5", "progress 2 1.0", "executed 2", "output"));
  // An empty subfolder stays in the address as an empty parameter.
  EXPECT_EQ(r.events.back()["url"], url() + "/view?filename=frame_00001_.png&subfolder=&type=output");

  // Asked as soon as the run has returned, with no wait or second try: the record must be there by
  // the time run_prompt reports the end.
  auto files = server().prompt_outputs(r.prompt_id);
  ASSERT_TRUE(files.ok()) << files.error().to_string();
  EXPECT_THAT(*files, ElementsAre(ComfyOutputFile{"2", "images", "frame_00001_.png", "", "output"}));
  // The pong has to carry the ping's own payload, as the WebSocket protocol requires.
  EXPECT_EQ(ws_log("pong"), std::vector<Json>{"still there?"});
}

TEST_F(ComfyRunTest, MessagesSentBeforeThePromptIsAnsweredAreHeard) {
  // The whole run, its interruption included, is told before POST /prompt
  // is answered: a run that followed it only then would hear nothing more.
  fakes_.script("comfyui_server", {{"prompt", {{"answer_after_run", true}, {"interrupt_at", "2"}}}});
  // Bounds the wait: if the early messages were missed, the run would end with the silence error
  // after 5 s and the test would fail.
  PromptRunLimits limits;
  limits.idle = 5s;
  Run r = run(limits);
  ASSERT_TRUE(r.result.ok()) << r.result.error().to_string();
  EXPECT_EQ(r.result->status, "interrupted");
  // Node 2 is where the interruption came, so it does not count as executed.
  EXPECT_THAT(r.result->executed_node_ids, ElementsAre("1"));
}

// Each case checks two things: the exact error text, and which POSTs reached the server. The
// second tells whether a prompt was left there that nobody follows.
TEST_F(ComfyRunTest, AFailedRunSaysWhyAndLeavesNoPromptBehind) {
  // Validation errors in the form in which ComfyUI answers /prompt, keyed by node id. The expected
  // text takes the message and the details of each.
  const Json missing_images = {{"errors", {{{"type", "required_input_missing"}, {"message", "Required input is missing"},
                                            {"details", "images"}, {"extra_info", {{"input_name", "images"}}}}}},
                               {"dependent_outputs", {"10"}},
                               {"class_type", "SaveImage"}};
  const Json bad_width = {{"errors", {{{"type", "value_smaller_than_min"},
                                       {"message", "Value -1 smaller than min of 1"}, {"details", "width"}}}},
                          {"dependent_outputs", {"10"}},
                          {"class_type", "EmptyImage"}};
  // In the first case the ids are ordered as numbers, 2 before 10, where a comparison of strings
  // would put "10" first. In the case of the failing server only the first line of the body is
  // quoted. The ten minutes of idle time in most cases are far longer than the test should take,
  // so those runs must end for their own reason and not through silence.
  struct Case {
    const char* what;
    Json script;
    std::chrono::milliseconds idle;
    // {url}, {ws} and {prompt} stand for the server's URL, its websocket's
    // and the prompt's id.
    std::string error;
    // What reached the server: nothing, the prompt alone, or the prompt and
    // then its cancel (POST /queue, POST /interrupt).
    enum { kNothing, kPrompt, kPromptAndCancel } posted;
  } cases[] = {
      {"a graph refused for its nodes, named in node order",
       {{"prompt", {{"node_errors", {{"10", missing_images}, {"2", bad_width}}}}}}, 10min,
       "Workflow has 2 validation error(s)\n"
       "node 2 (EmptyImage): Value -1 smaller than min of 1: width\n"
       "node 10 (SaveImage): Required input is missing: images",
       Case::kPrompt},
      {"a graph refused whole", {{"missing_nodes", {"SaveImage"}}}, 10min,
       "the ComfyUI server at {url} answered POST /prompt with HTTP 400: Cannot execute because node SaveImage does "
       "not exist.: Node ID '#2'",
       Case::kPrompt},
      {"a server that fails", {{"prompt", {{"status", 500}, {"body", "Internal Server Error\nmore"}}}}, 10min,
       "the ComfyUI server at {url} answered POST /prompt with HTTP 500: Internal Server Error",
       Case::kPrompt},
      {"a node that fails",
       {{"prompt", {{"execution_error", {{"node", "2"}, {"exception_type", "OSError"},
                                         {"exception_message", "No space left on device"},
                                         {"traceback", {"  File \"/c/nodes.py\", line 9, in save\n"}}}}}}},
       10min,
       "SaveImage (node 2): No space left on device\n"
       "node 2 (SaveImage): OSError: No space left on device\n"
       "  File \"/c/nodes.py\", line 9, in save",
       Case::kPrompt},
      {"no websocket handshake", {{"ws", {{"handshake", "none"}}}}, 10min,
       "the server at {ws} did not take the WebSocket: it answered `HTTP/1.1 200 OK`", Case::kNothing},
      {"no greeting on the websocket, so no word that the server hears it", {{"ws", {{"greet", false}}}}, 10min,
       "the ComfyUI server at {url} took the websocket {ws} but sent it no status: it is no ComfyUI, or a stalled one",
       Case::kNothing},
      {"a close mid-run", {{"ws", {{"end_after", 3}, {"end", "close"}}}}, 10min,
       "the server at {ws} closed the WebSocket (code 1001) before prompt {prompt} ended", Case::kPromptAndCancel},
      {"a connection dropped mid-run", {{"ws", {{"end_after", 3}, {"end", "drop"}}}}, 10min,
       "the server at {ws} dropped the WebSocket connection before prompt {prompt} ended", Case::kPromptAndCancel},
      {"garbage", {{"ws", {{"send_hex", "deadbeef"}}}}, 10min,
       "the server at {ws} broke the WebSocket protocol before prompt {prompt} ended", Case::kPromptAndCancel},
      {"a silence longer than the idle limit", {{"ws", {{"end_after", 3}, {"end", "silent"}}}}, 200ms,
       run_silence_text(200ms), Case::kPromptAndCancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is appended to across runs, so it is cleared for the count to cover this case alone.
    fs::remove(fakes_.dir() / "comfyui_server_posts.jsonl");
    fakes_.script("comfyui_server", c.script);
    PromptRunLimits limits;
    limits.idle = c.idle;
    // The case without a greeting has an idle limit of ten minutes, so connecting gets a short
    // limit of its own.
    limits.websocket.connect_timeout = 2s;
    Run r = run(limits);
    ASSERT_FALSE(r.result.ok());
    std::string expected = c.error;
    // The port and the prompt's id are known only once the run is over, so they are filled in
    // here. Where no prompt was queued the id is empty, and those texts do not use {prompt}.
    for (auto [key, value] : {std::pair<std::string, std::string>{"{url}", url()}, {"{ws}", ws_url()},
                              {"{prompt}", r.prompt_id}}) {
      // Replaces every occurrence by searching again from the start. This ends because none of the
      // values contains its own key.
      for (size_t at; (at = expected.find(key)) != std::string::npos;) expected.replace(at, key.size(), value);
    }
    EXPECT_EQ(r.result.error().to_string(), expected);
    std::vector<std::string> paths;
    for (const Json& post : posts()) paths.push_back(post["path"]);
    switch (c.posted) {
      case Case::kNothing:
        EXPECT_TRUE(paths.empty()) << "no prompt is queued before its websocket is heard";
        break;
      case Case::kPrompt:
        EXPECT_THAT(paths, ElementsAre("/prompt")) << "a prompt that ended is not to be taken off";
        break;
      case Case::kPromptAndCancel:
        // An empty id would make the expected cancel name no prompt, so the comparison needs a
        // real one.
        ASSERT_FALSE(r.prompt_id.empty());
        EXPECT_EQ(Json(posts()), cancels_of(r.prompt_id));
        break;
    }
  }
}

// Runs the workflow twice through one runner and counts the websockets the double saw: one if the
// first was used again, two if a new one was needed. Both runs must complete either way, so a lost
// socket may cost a reconnection but not a run.
TEST_F(ComfyRunTest, ARunnerKeepsItsWebsocketForTheNextRunWhileItAnswers) {
  // The run of kWorkflow tells its client 12 messages, `executing` no node
  // the last.
  struct Case {
    const char* what;
    // The double's websocket script. Ending after 12 messages lets the first run finish and leaves
    // the second to find the socket dropped or silent.
    Json ws;
    // How long an idle websocket may be kept. With 0 ms it is already too old when the second run
    // begins.
    std::chrono::milliseconds keep;
    std::size_t connections;
  } cases[] = {
      {"kept from one run to the next", Json::object(), 30s, 1},
      {"not kept once idle past keep_socket", Json::object(), 0ms, 2},
      {"dropped by the server after the first run", {{"end_after", 12}, {"end", "drop"}}, 30s, 2},
      {"answering nothing after the first run, not even a ping", {{"end_after", 12}, {"end", "silent"}}, 30s, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both logs are cleared, as the connections and the client ids are counted for each case.
    fs::remove(fakes_.dir() / "comfyui_server_ws.jsonl");
    fs::remove(fakes_.dir() / "comfyui_server_posts.jsonl");
    fakes_.script("comfyui_server", {{"ws", c.ws}, {"prompt", Json::object()}});
    PromptRunLimits limits;
    limits.keep_socket = c.keep;
    limits.websocket.connect_timeout = 300ms;
    // One runner for both runs, since the websocket kept between them belongs to it.
    PromptRunner runner(server(), limits);
    for (int run = 0; run < 2; ++run) {
      auto result = runner.run(kWorkflow, [](Json) {});
      ASSERT_TRUE(result.ok()) << run << ": " << result.error().to_string();
      EXPECT_EQ(result->status, "completed");
    }
    EXPECT_EQ(ws_log("connected").size(), c.connections);
    // A set, so that two prompts queued under the same client id count once. ComfyUI sends a
    // prompt's messages to the client id it was queued with. A socket used again must therefore
    // keep its id, and a new socket comes with a new one.
    std::set<std::string> clients;
    for (const Json& post : posts()) clients.insert(post["body"]["client_id"].get<std::string>());
    EXPECT_EQ(clients.size(), c.connections) << "each prompt is queued for the websocket that follows it";
  }
}

// Covers a stop at two moments: in the middle of a run, where the prompt has to be cancelled on
// the server, and before a run, where there is nothing to cancel yet.
TEST_F(ComfyRunTest, AStopFromAnotherThreadEndsTheRunAndTakesItsPromptOffTheServer) {
  // Node 1 runs until it is interrupted: only the stop ends this run.
  fakes_.script("comfyui_server", {{"prompt", {{"hold", {{"node", "1"}, {"file", (fakes_.dir() / "never").string()}}}}}});
  PromptStop stop;
  std::promise<void> running;
  // Waits until a node is known to be running before it asks for the stop. Otherwise the stop
  // could come before the prompt is queued, which is the other case below.
  std::thread stopper([&] {
    running.get_future().wait();
    stop.request();
  });
  Run r = run({}, &stop, [&](const Json& e) {
    // A promise can be set once only, and a second set_value would throw. Node 1 is held, so there
    // is just one executing event.
    if (e["type"] == "executing") running.set_value();
  });
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that was not joined ends the whole program.
  stopper.join();
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().to_string(), "the run of prompt " + r.prompt_id + " was stopped");
  // The stop object has learnt the prompt's id from the run, so its owner can tell which prompt
  // was stopped.
  EXPECT_EQ(stop.prompt_id(), r.prompt_id);
  EXPECT_EQ(Json(posts()), cancels_of(r.prompt_id));

  // A stop asked before the run: nothing reaches the server.
  fs::remove(fakes_.dir() / "comfyui_server_posts.jsonl");
  // Requested before run() is called, so the run finds it already set when it begins.
  PromptStop early;
  early.request();
  Run none = run({}, &early);
  ASSERT_FALSE(none.result.ok());
  EXPECT_EQ(none.result.error().to_string(), "the run was stopped before its prompt was queued");
  // Not even a queued event is reported, as no prompt was queued.
  EXPECT_TRUE(none.events.empty());
  // The log was removed above, and the double writes it when a POST arrives, so a missing file
  // means that there was none.
  EXPECT_FALSE(fs::exists(fakes_.dir() / "comfyui_server_posts.jsonl"));
}

}  // namespace
}  // namespace movelta
