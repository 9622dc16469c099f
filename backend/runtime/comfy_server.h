// The HTTP API of a ComfyUI server that may run on another machine (a GPU
// box reached through an SSH tunnel): what it runs on, which nodes it has,
// which files a prompt wrote, and those files themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/server_address.h"
#include "backend/runtime/http.h"
#include "backend/core/json_reader.h"
#include "backend/core/result.h"

namespace movelta {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct ComfyServerStats {
  // What the server computes on, short enough for a status line: "cpu",
  // "cuda 24 GB".
  std::string device;
  // The largest upload the server takes (its --max-upload-size).
  std::uint64_t max_upload_bytes = 0;
};

// One file a prompt's node reported, as /view takes it back.
struct ComfyOutputFile {
  std::string node_id;
  // The list it came in: "images", "gifs", "3d", "audio"...
  std::string kind;
  std::string filename;
  std::string subfolder;
  // "output", "temp" or "input": the server folder it is in.
  std::string type;

  bool operator==(const ComfyOutputFile&) const = default;
};

// A prompt the server took into its queue.
struct QueuedPrompt {
  std::string prompt_id;
  // The nodes it refused while it took the rest (the node_errors of its
  // answer), in comfy-cli's form: one record a node, with its "node_id".
  Json warnings = Json::array();
};

// Node ids in the order a person reads them: runs of digits by their value
// ("9" before "10", "5:3" before "5:10"), anything else by its characters.
bool node_id_less(std::string_view a, std::string_view b);

// ComfyUI's node_errors (an object keyed by node id) as comfy-cli lists
// them: one record a node, its "node_id" among its members, in node order.
Json node_errors_list(const Json& node_errors);

// Readers of the server's answers, apart from the transport.
// GET /system_stats.
Read<ComfyServerStats> read_system_stats(const Json& stats);
// GET /history/{prompt_id}: the files of every node, in node id order (by
// number where ids are numbers, "10" after "9"), each node's kinds in name
// order, each list in its own order. Entries that are no file (the "text"
// or "animated" flags some nodes report) are left out; the paths of a
// "result" list (Preview3D's model) are files of the output folder.
Read<std::vector<ComfyOutputFile>> read_prompt_outputs(const Json& history, const std::string& prompt_id);

class ComfyServer {
 public:
  explicit ComfyServer(ComfyServerAddress address) : address(std::move(address)) {}

  ComfyServerAddress address;
  // The wait for a JSON answer (object_info is several MB through a tunnel).
  std::chrono::milliseconds timeout{60'000};
  // What a download may take: it lasts as long as it moves, up to a
  // deadline and a size.
  DownloadLimits download_limits;

  Result<ComfyServerStats> system_stats() const;
  // The class names of every node the server can run.
  Result<std::set<std::string>> node_classes() const;
  // Success when `available` holds every class in `required`; else an error
  // naming the absent ones in the order required.
  Status require_node_classes(const std::set<std::string>& available,
                              const std::vector<std::string>& required) const;
  // The files a prompt's nodes wrote. A prompt the server has no history of
  // (unknown, unfinished, or cleared) is an error, not an empty list: the
  // caller asks once the prompt ran, so an absent record is a fault.
  Result<std::vector<ComfyOutputFile>> prompt_outputs(const std::string& prompt_id) const;
  // Sends a file into the server's input folder (POST /upload/image, the
  // file streamed from disk), replacing one of the same name; the name the
  // server gave it, which workflows load it by.
  Result<std::string> upload(const fs::path& file) const;
  // Whether the prompt is the one the server is running now (GET /queue's
  // "queue_running"); false when the server does not say.
  bool is_running(const std::string& prompt_id) const;
  // Fetches a file to `destination`, which appears whole or not at all.
  Status download(const ComfyOutputFile& file, const fs::path& destination) const;
  // Queues a workflow (API form) for the client that `client_id` names
  // (POST /prompt), whose websocket then hears of its run. A graph the
  // server refuses for its nodes is an error in the words comfy-cli's are
  // shown in: "Workflow has N validation error(s)", then each rejected node
  // and why (see failure_cause); any other refusal names the server's cause.
  Result<QueuedPrompt> queue_prompt(const Json& workflow, const std::string& client_id) const;
  // Takes a prompt off the server: out of its queue, and interrupted when it
  // is the one running. Best effort; nothing is reported.
  void cancel_prompt(const std::string& prompt_id) const;

 private:
  Result<Json> get_json(const std::string& path) const;
  // "the ComfyUI server at URL answered GET /x with <what>".
  BackendError answered(const std::string& request, const std::string& what) const;
  // The same for an HTTP status other than 200, with its body's first line.
  BackendError refused(const std::string& request, const HttpResponse& response) const;
};

}  // namespace movelta
