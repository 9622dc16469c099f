// Shared plumbing of the doubles of outside programs.
//
// Every double reads its script from $MOVELTA_FAKE_DIR/<tool>.json (absent:
// behave as the real tool does on success) and appends one JSON line per
// invocation to $MOVELTA_FAKE_DIR/log.jsonl:
//   {"tool": "comfy", "argv": [...], "cwd": "...", "env": {"PATH": ..., ...}}
// where "env" holds the variables tests care about (null when unset).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake {

using Json = nlohmann::json;

// $MOVELTA_FAKE_DIR, or "" when unset.
std::string fake_dir();
// Logs this invocation and returns its 0-based index among this tool's calls.
int log_invocation(const std::string& tool, int argc, char** argv);
// The same for a call a double takes otherwise (the server double's
// prompts, logged as its "prompt" calls).
int log_call(const std::string& tool, const std::vector<std::string>& args);
// The script of a tool ({} when there is none).
Json script(const std::string& tool);
// The entry for the index-th call: script["calls"][index] when present, else
// the last entry of "calls", else the script itself.
Json script_for_call(const Json& script, int index);

// Common per-call behaviour keys, applied by run_common():
//   "delay_ms": sleep before anything else
//   "stderr": [lines] written to stderr ("\n" endings; "stderr_raw": text as is)
//   "stdout_raw": text written to stdout as is
//   "exit": exit code; "signal": signal number to kill itself with
void sleep_ms(long ms);
// Logs this invocation and returns its call entry (always an object).
Json begin_call(const std::string& tool, int argc, char** argv);
// Merges into the call the entry of its "urls" map whose key ends `url`.
void apply_url_entry(Json& call, const std::string& url);
// Applies "delay_ms" and the stderr lines, then ends the process when the
// call asks for a failure ("signal", or a non-zero "exit").
void run_common(const Json& call);
// The folder of this program, through any symbolic link it was started by.
std::string self_dir(const std::string& argv0);
void write_all(int fd, const std::string& data);
// Ends the process as the call entry says (signal or exit code, default 0).
[[noreturn]] void finish(const Json& call, int default_exit = 0);

// "48690a" -> "Hi\n": bytes that a JSON script cannot hold as text.
std::string from_hex(const std::string& hex);
// The nodes of a workflow (API form) as comfy-cli lists them when a prompt
// is queued: numeric ids ascending, then the rest.
std::vector<std::pair<std::string, Json>> workflow_nodes(const Json& workflow);
// Whether a node class is an output node (OUTPUT_NODE = True) of Movelta's
// workflows or of ComfyUI's core: ComfyUI runs what they need.
bool is_output_class(const std::string& class_type);
// The order ComfyUI 0.3.64 runs a workflow's nodes in (comfy_execution/
// graph.py, ExecutionList): each output node and what it needs is added
// depth first, a node's linked inputs pushed in the order of its input
// names and taken from the top; then, among the nodes whose inputs are all
// done, ComfyUI picks an output node first, else one that an output node
// waits on, else one two links from an output node, else the first added.
// Output nodes are taken by id (ComfyUI keeps them in a set). A workflow
// without output nodes (which ComfyUI refuses) runs every node that nothing
// takes input from as one.
std::vector<std::string> execution_order(const Json& workflow);

}  // namespace fake
