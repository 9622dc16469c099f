#include "backend/jobs/failure_headline.h"

#include <vector>

#include "backend/provisioning/body_models.h"

namespace movelta {

namespace {

constexpr auto npos = std::string_view::npos;

// A headline says one line; a longer one is cut.
constexpr std::size_t kMostHeadlineBytes = 300;

// What a recogniser makes of the text that holds its needle, and of the line
// it is on; none when the text is not what it knows after all.
using Tell = std::optional<FailureHeadline> (*)(std::string_view text, std::string_view line);

struct Recogniser {
  std::string needle;    // what the cause is known by
  std::string headline;  // empty: `tell` says it
  std::string hint;      // empty: none, unless `tell` gives one
  Tell tell = nullptr;
};

// A line as the cause says it, without the "stderr: " a failure of comfy-cli
// puts before the text of a nested one.
std::string_view unwrapped(std::string_view line) {
  while (line.starts_with("stderr: ")) line.remove_prefix(8);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

std::string_view line_at(std::string_view text, std::size_t at) {
  std::size_t start = at == 0 ? npos : text.rfind('\n', at - 1);
  start = start == npos ? 0 : start + 1;
  std::size_t end = text.find('\n', at);
  if (end == npos) end = text.size();
  return unwrapped(text.substr(start, end - start));
}

// Lines that only say in what a failure happened, around what it was.
bool is_wrapper(std::string_view line) {
  return line.empty() || line.starts_with("comfy-cli command failed: ") ||
         (line.starts_with("Workflow has ") && line.find(" validation error(s)") != npos);
}

std::string innermost_line(std::string_view text) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == npos) end = text.size();
    std::string_view line = unwrapped(text.substr(start, end - start));
    if (!is_wrapper(line)) return std::string(line);
    start = end + 1;
  }
  return "the job failed without saying why";
}

std::string shortened(std::string line) {
  if (line.size() <= kMostHeadlineBytes) return line;
  std::size_t cut = kMostHeadlineBytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  line.resize(cut);
  return line + "…";
}

// The text between `before` and the first `after` that follows it, on the line.
std::optional<std::string_view> between(std::string_view line, std::string_view before, std::string_view after) {
  std::size_t start = line.find(before);
  if (start == npos) return std::nullopt;
  start += before.size();
  std::size_t end = line.find(after, start);
  if (end == npos || end == start) return std::nullopt;
  return line.substr(start, end - start);
}

std::optional<FailureHeadline> said(std::string headline) { return FailureHeadline{std::move(headline), std::nullopt}; }

// Movelta's own refusals, "<what>: <what to do>": the advice is the hint.
std::optional<FailureHeadline> advice_after_colon(std::string_view, std::string_view line) {
  const std::size_t colon = line.rfind(": ");
  if (colon == npos) return std::nullopt;
  return FailureHeadline{std::string(line.substr(0, colon)), std::string(line.substr(colon + 2))};
}

// "the runtime lacks nodes: A, B (run the runtime install again)", "the
// server at U lacks nodes: A, B".
std::optional<FailureHeadline> lacking_nodes(std::string_view, std::string_view line) {
  std::string text(line);
  std::optional<std::string> hint;
  if (const std::size_t open = text.rfind(" ("); open != npos && text.ends_with(")")) {
    hint = text.substr(open + 2, text.size() - open - 3);
    text.resize(open);
  }
  const std::size_t at = text.find("lacks nodes: ");
  text.replace(at, 13, "lacks the nodes ");
  return FailureHeadline{text, hint};
}

// comfy-cli's own check of a workflow against the server's nodes, one line a
// node: "node 4: class_type 'GVHMRInference' not found in object_info".
std::optional<FailureHeadline> classes_not_found(std::string_view text, std::string_view) {
  std::string names;
  for (std::size_t at = 0; (at = text.find("class_type '", at)) != npos;) {
    at += 12;
    const std::size_t end = text.find("' not found in object_info", at);
    if (end == npos || text.substr(at, end - at).find('\n') != npos) continue;
    names += (names.empty() ? "" : ", ") + std::string(text.substr(at, end - at));
  }
  if (names.empty()) return std::nullopt;
  return said("the ComfyUI server lacks the nodes " + names);
}

// A model file a node's input names that the server does not have:
// "node 6: 'sam_3d_body_dinov3_bf16.safetensors' is unavailable", or ComfyUI's
// "Value not in list: model_file: 'x.safetensors' not in [...]".
std::optional<FailureHeadline> missing_model_file(std::string_view, std::string_view line) {
  std::size_t end = line.find("' is unavailable");
  if (end == npos) end = line.find("' not in ");
  if (end == npos || end == 0) return std::nullopt;
  const std::size_t start = line.rfind('\'', end - 1);
  if (start == npos) return std::nullopt;
  const std::string_view name = line.substr(start + 1, end - start - 1);
  if (name.find('.') == npos || name.find(' ') != npos) return std::nullopt;
  return said("the model file " + std::string(name) + " is missing");
}

// "cannot reach http://127.0.0.1:9188/system_stats: ...": the server's
// host and port.
std::optional<FailureHeadline> unreachable_url(std::string_view, std::string_view line) {
  line = line.substr(line.find("cannot reach "));
  auto url = between(line, "://", "/");
  if (!url) url = between(line, "://", ": ");
  if (!url) return std::nullopt;
  return said("could not reach " + std::string(*url));
}

// curl's words: "Failed to connect to 127.0.0.1 port 9188 after 0 ms: ...".
std::optional<FailureHeadline> unreachable_host_port(std::string_view, std::string_view line) {
  auto host = between(line, "Failed to connect to ", " port ");
  if (!host) return std::nullopt;
  auto port = between(line.substr(line.find(" port ")), " port ", " ");
  // An IPv6 address goes in brackets before its port, as in a URL.
  const std::string address = host->find(':') != npos ? "[" + std::string(*host) + "]" : std::string(*host);
  return said("could not reach " + address + (port ? ":" + std::string(*port) : ""));
}

// comfy-cli's: "ComfyUI not running on specified address (127.0.0.1:9188)".
std::optional<FailureHeadline> unreachable_address(std::string_view, std::string_view line) {
  auto address = between(line, "address (", ")");
  if (!address) return std::nullopt;
  return said("could not reach " + std::string(*address));
}

// comfy-cli's: "Failed to fetch /object_info from 127.0.0.1:9188: ...".
std::optional<FailureHeadline> unreachable_object_info(std::string_view, std::string_view line) {
  auto address = between(line, "/object_info from ", ": ");
  if (!address) return std::nullopt;
  return said("could not reach " + std::string(*address));
}

// "the ComfyUI server at U stopped answering during this job, so ...".
std::optional<FailureHeadline> stopped_answering(std::string_view, std::string_view line) {
  const std::size_t end = line.find(" during this job");
  if (end == npos) return std::nullopt;
  return said(std::string(line.substr(0, end)));
}

// "ComfyUI sent nothing for 600 s, the longest silence a run may have. A slow
// machine may need longer: set MOVELTA_RUN_IDLE_TIMEOUT to more seconds."
std::optional<FailureHeadline> silent_run(std::string_view, std::string_view line) {
  const std::size_t comma = line.find(", ");
  const std::size_t advice = line.find(". ");
  if (comma == npos || advice == npos) return std::nullopt;
  std::string hint(line.substr(advice + 2));
  if (hint.ends_with(".")) hint.pop_back();
  if (!hint.empty() && hint[0] >= 'A' && hint[0] <= 'Z') hint[0] = static_cast<char>(hint[0] - 'A' + 'a');
  return FailureHeadline{std::string(line.substr(0, comma)), hint};
}

// A failed launch ends with the end of the server's log: its last line says
// why ("AssertionError: Torch not compiled with CUDA enabled").
std::optional<FailureHeadline> failed_launch(std::string_view text, std::string_view line) {
  std::string_view last;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == npos) end = text.size();
    if (auto l = unwrapped(text.substr(start, end - start)); !l.empty()) last = l;
    start = end + 1;
  }
  if (last.empty() || last == line) return said("ComfyUI could not start");
  return said("ComfyUI could not start: " + std::string(last));
}

// comfy-cli ended by a signal it was not sent by this program's quit (which
// interrupts a job instead): "exit code signal: 9 (SIGKILL)".
std::optional<FailureHeadline> ended_by_signal(std::string_view, std::string_view line) {
  auto name = between(line, "(", ")");
  auto number = between(line, "signal: ", " ");
  std::string which = name ? std::string(*name) : number ? "signal " + std::string(*number) : "a signal";
  std::optional<std::string> hint;
  if (which == "SIGKILL") hint = "the system ends programs so when it runs out of memory: try a shorter video";
  return FailureHeadline{"comfy-cli was ended by " + which, hint};
}

// "exit code exit status: 2": comfy-cli failed and printed no envelope.
std::optional<FailureHeadline> silent_exit(std::string_view, std::string_view line) {
  const std::size_t at = line.find("exit status: ");
  if (at == npos) return std::nullopt;
  return said("comfy-cli failed without saying why (" + std::string(line.substr(at)) + ")");
}

const std::vector<Recogniser>& recognisers() {
  // Made once and never destroyed: a job's worker may still read it while
  // the program exits.
  static const std::vector<Recogniser>* const table = [] {
    const std::string kTryAnotherVideo = "try a video where the whole person is in view, or the other engine";
    const std::string kUseLessMemory = "try a shorter video, or one of a lower resolution";
    const std::string kCheckTheServer =
        "check that the ComfyUI server is running, and the SSH tunnel to it if it is elsewhere";
    const std::string kInstallAgain = "run the runtime install again";
    const std::string kInstallRuntime = "install it: Install runtime in the window, or movelta-cli runtime install";
    const std::string kServerNodes = "install the node packs Movelta's workflows use on that server";
    const std::string kAnyServerNodes =
        "install the node packs that provide them (for this machine's runtime: run the runtime install again)";
    const std::string kAddBodyModel =
        "add it with Add body models… (or movelta-cli runtime add-body-model FILE); it is free for registered users "
        "at " + std::string(kBodyModelSite);
    // Most specific first: a GVHMR failure's text holds the node that noticed
    // ("npz_path is required") before the cause the log gave ("CUDA out of
    // memory"); a record that could not be kept, the disk that is full.
    return new std::vector<Recogniser>{
        // A batch whose servers have all left: each line gives one's cause.
        {"no ComfyUI server is left for this job", "no ComfyUI server is left for this job",
         "check the servers and their SSH tunnels, then run the jobs again"},
        // ComfyUI's SAM 3D Body GLB writer (BuildPoseFile) when SAM3 tracked no
        // one in any frame.
        {"no valid tracks in pose_data", "no person was detected in any frame of the video", kTryAnotherVideo},
        // torch's out-of-memory errors, for NVIDIA, AMD, Apple GPUs and the CPU.
        {"CUDA out of memory", "the graphics card ran out of memory (CUDA out of memory)", kUseLessMemory},
        {"HIP out of memory", "the graphics card ran out of memory (HIP out of memory)", kUseLessMemory},
        {"MPS backend out of memory", "the Apple GPU ran out of memory (MPS backend out of memory)", kUseLessMemory},
        {"DefaultCPUAllocator: can't allocate memory", "the computer ran out of memory", kUseLessMemory},
        {"No space left on device", "the disk is full (No space left on device)",
         "free some space on the disk, then run the job again"},
        // Movelta's own refusals, each saying what to do after its cause.
        {" MB, more than the ", "", "", advice_after_colon},
        {"GVHMR does not run on a remote ComfyUI server", "", "", advice_after_colon},
        // A server's refusal of an upload over its --max-upload-size.
        {"HTTP 413", "the server refused the video as too large (HTTP 413)",
         "shorten it, or start the server with a larger --max-upload-size"},
        // GVHMR's body model: Movelta's check, then the nodes' own words.
        {"needs the SMPL-X body model, which is not installed",
         "GVHMR needs the SMPL-X body model, which is not installed",
         kAddBodyModel},
        {"SMPLX model not found", "the SMPL-X body model is not installed", kAddBodyModel},
        {"SMPL Body Models Not Found", "the SMPL-X body model is not installed", kAddBodyModel},
        // Nodes and model files the runtime or server lacks.
        {"lacks nodes: ", "", kServerNodes, lacking_nodes},
        {"not found in object_info", "", kAnyServerNodes, classes_not_found},
        {"' is unavailable", "", kInstallAgain, missing_model_file},
        {"' not in ", "", kInstallAgain, missing_model_file},
        {"Not all required models are available", "the runtime lacks model files", kInstallAgain},
        {"ComfyUI sent nothing for ", "", "", silent_run},
        // Servers that do not answer: the address first, where a text gives it.
        {"cannot reach http", "", kCheckTheServer, unreachable_url},
        {"Failed to connect to ", "", kCheckTheServer, unreachable_host_port},
        {"ComfyUI not running on specified address (", "", kCheckTheServer, unreachable_address},
        {"Failed to fetch /object_info from ", "", kCheckTheServer, unreachable_object_info},
        {"stopped answering during this job", "", kCheckTheServer, stopped_answering},
        {"Lost connection to ComfyUI server", "the connection to the ComfyUI server was lost", kCheckTheServer},
        {"Connection refused", "could not reach the ComfyUI server (connection refused)", kCheckTheServer},
        {"failed to launch ComfyUI", "", "", failed_launch},
        {"runtime is not provisioned yet", "the runtime is not installed yet", kInstallRuntime},
        {"comfy-cli is not installed or not found at ", "comfy-cli is not installed", kInstallRuntime},
        {"exit code signal: ", "", "", ended_by_signal},
        {"exit code exit status: ", "", "", silent_exit},
    };
  }();
  return *table;
}

}  // namespace

FailureHeadline failure_headline(std::string_view message) {
  for (const Recogniser& r : recognisers()) {
    const std::size_t at = message.find(r.needle);
    if (at == npos) continue;
    std::optional<FailureHeadline> told =
        r.tell ? r.tell(message, line_at(message, at)) : FailureHeadline{r.headline, std::nullopt};
    if (!told) continue;
    if (!told->hint && !r.hint.empty()) told->hint = r.hint;
    told->headline = shortened(std::move(told->headline));
    return std::move(*told);
  }
  return {shortened(innermost_line(message)), std::nullopt};
}

void headline_failure(Job& job) {
  if (job.status != JobStatus::Failed) {
    job.headline.reset();
    job.hint.reset();
    return;
  }
  FailureHeadline told = failure_headline(job.message);
  job.headline = std::move(told.headline);
  job.hint = std::move(told.hint);
}

}  // namespace movelta
