// A workflow run through a ComfyUI server's own API, without comfy-cli: the
// websocket of a client of this run's own is opened first, so that no
// message of the run can be missed, then the prompt is queued (POST
// /prompt) and followed on the websocket to its end. Each message reaches
// the caller as the event comfy-cli's `run --json-stream` prints for it
// (comfy-cli 1.17's WorkflowExecution), the form the job engine reads a
// run's progress in (node_id_from_event, progress_fraction_from_event,
// prompt_id_from_event). The files the prompt wrote are then the server's
// to list (ComfyServer::prompt_outputs).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/result.h"
#include "backend/runtime/comfy_server.h"
#include "backend/runtime/websocket.h"

namespace movelta {

using Json = nlohmann::json;

// How a run ended well: "completed", or "interrupted" when the server
// interrupted the prompt; its prompt, the seconds it took and the nodes the
// server ran, in order.
struct RunResult {
  std::string status;
  std::optional<std::string> prompt_id;
  std::optional<double> elapsed_seconds;
  std::vector<std::string> executed_node_ids;
};

// Called with each event of a run, on the thread that runs it.
using RunEventCallback = std::function<void(Json event)>;

// Readers of a run's events. The node an event is about ("node", "node_id",
// or "node_id" in its "data"), when it names one as a string.
std::optional<std::string> node_id_from_event(const Json& event);
// A progress event's "completed" over its "total", within 0 and 1; none
// without a positive total.
std::optional<float> progress_fraction_from_event(const Json& event);
// The prompt an event is about ("prompt_id", at its top or in its "data"),
// when it names one that is a non-empty string.
std::optional<std::string> prompt_id_from_event(const Json& event);

// What a run that heard nothing from ComfyUI for `idle` ends with: "ComfyUI
// sent nothing for 600 s, the longest silence a run may have. A slow
// machine may need longer: set MOVELTA_RUN_IDLE_TIMEOUT to more seconds."
std::string run_silence_text(std::chrono::milliseconds idle);

// What the messages of one prompt mean, one message at a time: the events
// comfy-cli prints for them, and whether the prompt has ended and how.
// Messages of other prompts, and those that name none (the queue's status),
// bring nothing.
class PromptMessages {
 public:
  enum class End { Running, Success, Error, Interrupted };

  // `server_url` is what the /view URLs of its files start with.
  PromptMessages(Json workflow, std::string prompt_id, std::string server_url);

  // The events of one message ({"type", "data"}) that arrived at `now`:
  //   executing            executing {node, class_type, title, prompt_id}
  //   execution_cached     execution_cached {...} for each node it lists
  //   progress             progress {node, completed, total, prompt_id}, at
  //                        most ten a second for a node but for its last
  //                        step: a report in between is held (the latest
  //                        only), and comes out before the next message of
  //                        another kind, or once due (see due)
  //   executed             executed {node, class_type, title, outputs,
  //                        prompt_id}, then output {url, prompt_id} per file
  //   execution_error      execution_error {prompt_id, details}, its end
  // "executing" a null node ends it well: ComfyUI says so once the prompt's
  // record is in its history (its execution_success comes before that);
  // "execution_interrupted" ends it as interrupted. After its end, nothing.
  std::vector<Json> read(const Json& message, std::chrono::steady_clock::time_point now);

  // When the first held report is due; none when none is held.
  std::optional<std::chrono::steady_clock::time_point> next_due() const;
  // The held reports due at `now`.
  std::vector<Json> due(std::chrono::steady_clock::time_point now);

  End end() const { return end_; }
  // The failure an Error end says, in the words comfy-cli's execution_error
  // is shown in: "<class> (node <id>): <message>", then the node's exception
  // and the end of its traceback (see failure_cause).
  const std::string& failure() const { return failure_; }
  // Every node the server ran (that it said it executes or executed), in
  // order.
  const std::vector<std::string>& executed_node_ids() const { return executed_; }

 private:
  Json event(const char* type, const std::string& node) const;
  void ran(const std::string& node);

  Json workflow_;
  std::string prompt_id_;
  std::string server_url_;
  End end_ = End::Running;
  std::string failure_;
  std::vector<std::string> executed_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_progress_;
  std::map<std::string, Json> held_progress_;
};

// The "queued" event comfy-cli prints once a prompt is queued: its id, the
// client's, the nodes refused meanwhile and every node of the workflow.
Json queued_event(const Json& workflow, const QueuedPrompt& queued, const std::string& client_id);

// Ends a run from another thread at once: the wait on the websocket wakes,
// and the run takes its prompt off the server (see ComfyServer::
// cancel_prompt) before it ends with an error. A stop asked before the
// prompt is queued keeps it from being queued.
class PromptStop {
 public:
  // From any thread, any number of times.
  void request() { signal_.raise(); }
  bool requested() const { return signal_.raised(); }
  // The prompt the run queued, once it did.
  std::optional<std::string> prompt_id() const;

  // For run_prompt: what its waits watch, and the prompt it queued.
  const StopSignal& signal() const { return signal_; }
  void queued(const std::string& prompt_id);

 private:
  StopSignal signal_;
  mutable std::mutex mutex_;
  std::optional<std::string> prompt_;
};

struct PromptRunLimits {
  // The longest the server may say nothing while the prompt runs; a longer
  // silence ends the run with an error saying so (run_silence_text), and
  // the prompt is taken off the server, so that the next does not wait
  // behind it.
  std::chrono::milliseconds idle{std::chrono::minutes(10)};
  // How long a websocket is kept between runs. Its opening costs about as
  // much as a small prompt's run (ComfyUI's handshake takes half a
  // millisecond), but one nobody reads fills with what the server tells
  // every client, and a full one would hold up the server's messages to
  // all of them: one idle longer than this is closed before the next run.
  std::chrono::milliseconds keep_socket{std::chrono::seconds(30)};
  WebSocketLimits websocket;
};

// Runs prompts on one server, one at a time (the calls are not to overlap),
// over a websocket kept open from one run to the next while it answers (a
// ping before each) and has not idled past keep_socket; any failed run
// leaves the next a websocket of its own.
class PromptRunner {
 public:
  explicit PromptRunner(ComfyServer server, PromptRunLimits limits = {});
  ~PromptRunner();
  PromptRunner(const PromptRunner&) = delete;
  PromptRunner& operator=(const PromptRunner&) = delete;

  // Runs a workflow (API form) to its end; every event reaches on_event on
  // this thread. The result is comfy-cli's: status "completed" (or
  // "interrupted", when the server interrupted the prompt), its prompt, the
  // seconds it took and the nodes it ran. A refused graph, a node's
  // failure, a silence, a lost connection and a stop are errors.
  Result<RunResult> run(const Json& workflow, const RunEventCallback& on_event, PromptStop* stop = nullptr);

  const ComfyServer& server() const { return server_; }

 private:
  // The websocket for the next prompt: the one kept, or a new one that the
  // server has greeted.
  Status open(const StopSignal* stop);
  Result<RunResult> follow(const Json& workflow, const RunEventCallback& on_event, PromptStop* stop);

  ComfyServer server_;
  PromptRunLimits limits_;
  std::optional<WebSocket> socket_;
  std::string client_id_;
  std::chrono::steady_clock::time_point idle_since_;
};

// One run on a websocket of its own (PromptRunner::run).
Result<RunResult> run_prompt(const ComfyServer& server, const Json& workflow, const PromptRunLimits& limits,
                             const RunEventCallback& on_event, PromptStop* stop = nullptr);

}  // namespace movelta
