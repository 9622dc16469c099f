// Double of comfy-cli (the `comfy` tool), speaking its JSON contract: global
// options before the command word, one envelope per single-shot command, and
// for `run --json-stream` one JSON value per line (events, then the envelope).
//
// Without a script every command behaves like the real tool succeeding. The
// script $MOVELTA_FAKE_DIR/comfy.json has one section per command word
// ("install", "model", "launch", "stop", "upload", "run"); a section is one
// call entry, or {"calls": [first, second, ...]} counted per command (the last
// entry repeats). tests/fakes/README.md lists every key of a call entry.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_common.h"

namespace fs = std::filesystem;
using fake::Json;

namespace {

constexpr const char* kVersion = "1.19.0";

struct Invocation {
  bool skip_prompt = false;
  bool json = false;
  bool json_stream = false;
  std::string where;
  std::string workspace;
  std::vector<std::string> words;  // the command word and everything after it
};

Invocation parse_globals(int argc, char** argv) {
  Invocation inv;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--skip-prompt") inv.skip_prompt = true;
    else if (a == "--where" && i + 1 < argc) inv.where = argv[++i];
    else if (a == "--json") inv.json = true;
    else if (a == "--json-stream") inv.json_stream = true;
    else if (a == "--workspace" && i + 1 < argc) inv.workspace = argv[++i];
    else if (a.rfind("--workspace=", 0) == 0) inv.workspace = a.substr(12);
    else break;
  }
  for (; i < argc; ++i) inv.words.push_back(argv[i]);
  if (inv.workspace.empty()) inv.workspace = fs::current_path().string();
  return inv;
}

// The value after an option among the command's words ("" when absent).
std::string option(const Invocation& inv, const std::string& name) {
  for (size_t i = 0; i + 1 < inv.words.size(); ++i) {
    if (inv.words[i] == name) return inv.words[i + 1];
  }
  return "";
}

// The ComfyUI tree inside a workspace, as comfy-cli finds it.
fs::path repo_dir(const std::string& workspace) {
  fs::path ws(workspace);
  std::error_code ec;
  if (fs::is_regular_file(ws / "main.py", ec)) return ws;
  return ws / "ComfyUI";
}

// The 0-based index of this call among the logged calls of the same command
// word (the log already holds this call).
int call_index_for(const std::string& word) {
  std::ifstream in(fake::fake_dir() + "/log.jsonl");
  std::string line;
  int count = 0;
  long me = static_cast<long>(::getpid());
  while (std::getline(in, line)) {
    Json e = Json::parse(line, nullptr, false);
    if (!e.is_object() || e.value("tool", "") != "comfy") continue;
    if (e.value("pid", 0L) == me) return count;
    std::vector<std::string> argv = e.value("argv", std::vector<std::string>{});
    size_t i = 0;
    while (i < argv.size()) {
      if (argv[i] == "--workspace" || argv[i] == "--where") i += 2;
      else if (argv[i] == "--skip-prompt" || argv[i] == "--json" || argv[i] == "--json-stream") i += 1;
      else break;
    }
    if (i < argv.size() && argv[i] == word) ++count;
  }
  return count;
}

std::string host_of(const Invocation& inv) {
  std::string h = option(inv, "--host");
  if (h.empty()) h = option(inv, "--listen");
  return h.empty() ? "127.0.0.1" : h;
}

long port_of(const Invocation& inv) {
  std::string p = option(inv, "--port");
  return p.empty() ? 8188 : std::atol(p.c_str());
}

// The envelope for a call: success with `data` (replaced by the entry's
// "data", patched by its "data_merge"), or failure from "ok": false and "error".
Json envelope_for(const Json& call, const std::string& command, const Invocation& inv, Json data) {
  if (call.contains("envelope")) return call["envelope"];
  if (call.contains("data")) data = call["data"];
  if (call.contains("data_merge") && data.is_object()) data.merge_patch(call["data_merge"]);
  bool ok = call.value("ok", true);
  Json env = Json::object();
  env["schema"] = "envelope/1";
  env["type"] = "envelope";
  env["ok"] = ok;
  env["command"] = call.value("command", command);
  env["version"] = kVersion;
  env["where"] = inv.workspace;
  if (ok) {
    env["data"] = data;
    env["error"] = nullptr;
  } else {
    Json err = {{"code", "failed"}, {"message", "comfy " + command + " failed"}, {"hint", nullptr},
                {"details", Json::object()}};
    if (call.contains("error") && call["error"].is_object()) err.merge_patch(call["error"]);
    env["data"] = nullptr;
    env["error"] = err;
  }
  return env;
}

int default_exit(const Json& call) { return call.value("ok", true) ? 0 : 1; }

// "48690a" -> "Hi\n": bytes that a JSON script cannot hold as text.
std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// An item of a scripted "stdout" list: a string is one raw line; {"$hex": ".."}
// raw bytes; {"$sleep_ms": N} a pause; {"$touch": path} a file made;
// {"$wait_for": path} a wait for a file; {"$server_log": line} a line the
// server writes to its log; {"$envelope": {...}} an envelope built like a
// call entry's; anything else one compact JSON line.
void write_item(const Json& item, const std::string& command, const Invocation& inv, const Json& data) {
  if (item.is_object() && item.contains("$server_log")) {
    // Where the real tool sends a background server's output:
    // <repo>/user/comfyui_<port>.log, a line at a time.
    const fs::path log = repo_dir(inv.workspace) / "user" / ("comfyui_" + std::to_string(port_of(inv)) + ".log");
    fs::create_directories(log.parent_path());
    std::ofstream(log, std::ios::app) << item["$server_log"].get<std::string>() << "\n" << std::flush;
  } else if (item.is_string()) {
    fake::write_all(1, item.get<std::string>() + "\n");
  } else if (item.is_object() && item.contains("$hex")) {
    fake::write_all(1, from_hex(item["$hex"].get<std::string>()));
  } else if (item.is_object() && item.contains("$sleep_ms")) {
    fake::sleep_ms(item["$sleep_ms"].get<long>());
  } else if (item.is_object() && item.contains("$touch")) {
    std::ofstream(item["$touch"].get<std::string>());
  } else if (item.is_object() && item.contains("$wait_for")) {
    // Two minutes at most, as the run's own "wait_for".
    const std::string awaited = item["$wait_for"].get<std::string>();
    std::error_code ec;
    for (int i = 0; i < 1200 && !fs::exists(awaited, ec); ++i) fake::sleep_ms(100);
  } else if (item.is_object() && item.contains("$envelope")) {
    fake::write_all(1, envelope_for(item["$envelope"], command, inv, data).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  } else {
    fake::write_all(1, item.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  }
}

// Writes the stdout of a single-shot command: "stdout_raw" as is, a
// "stdout" list, nothing with "no_envelope", else the envelope.
void write_single_shot(const Json& call, const std::string& command, const Invocation& inv, const Json& data) {
  if (call.contains("stdout_raw")) {
    fake::write_all(1, call["stdout_raw"].get<std::string>());
  } else if (call.contains("stdout_hex")) {
    fake::write_all(1, from_hex(call["stdout_hex"].get<std::string>()));
  } else if (call.contains("stdout")) {
    for (const auto& item : call["stdout"]) write_item(item, command, inv, data);
  } else if (!call.value("no_envelope", false)) {
    if (inv.json || inv.json_stream) {
      fake::write_all(1, envelope_for(call, command, inv, data).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    } else {
      fake::write_all(1, std::string(call.value("ok", true) ? "done: " : "failed: ") + command + "\n");
    }
  }
}

void write_stderr(const Json& call) {
  if (call.contains("stderr")) {
    for (const auto& line : call["stderr"]) fake::write_all(2, line.get<std::string>() + "\n");
  }
  if (call.contains("stderr_raw")) fake::write_all(2, call["stderr_raw"].get<std::string>());
  if (call.contains("stderr_hex")) fake::write_all(2, from_hex(call["stderr_hex"].get<std::string>()));
}


// --- commands -------------------------------------------------------------

[[noreturn]] void install(const Json& call, const Invocation& inv, const std::string& self) {
  write_stderr(call);
  if (!call.contains("stderr") && !call.contains("stderr_raw") && !call.contains("stderr_hex")) {
    fake::write_all(2, "Installing ComfyUI " + option(inv, "--version") + " into " + inv.workspace + "\n");
  }
  if (call.value("ok", true) && call.value("exit", 0) == 0 && !call.contains("signal") &&
      !call.value("skip_files", false)) {
    fs::path repo = fs::path(inv.workspace) / "ComfyUI";
    fs::create_directories(repo);
    std::ofstream(repo / "main.py") << "# ComfyUI entry point (test double)\n";
    // The workspace's Python is the python double, which logs what it runs.
    fs::create_directories(repo / ".venv" / "bin");
    std::error_code ec;
    fs::create_symlink(fs::path(self) / "python", repo / ".venv" / "bin" / "python", ec);
    // The core file the app patches, unless a test laid one: the lines the
    // patch changes as ComfyUI 0.34.2 has them, in a function of the same
    // signature (the rest of the real file is left out).
    const fs::path rig = repo / "comfy" / "ldm" / "sam3d_body" / "mhr" / "mhr_rig.py";
    if (!fs::exists(rig, ec)) {
      fs::create_directories(rig.parent_path());
      std::ofstream(rig) << "import torch\n"
                            "\n"
                            "\n"
                            "def _global_skel_state_from_local(local, pmi_levels):\n"
                            "    orig_dtype = local.dtype\n"
                            "    g = local.to(torch.float64).clone()\n"
                            "    for source, target in pmi_levels:\n"
                            "        g.index_copy_(-2, source, g.index_select(-2, target))\n"
                            "    return g.to(orig_dtype)\n";
    }
  }
  if (call.contains("stdout_raw")) fake::write_all(1, call["stdout_raw"].get<std::string>());
  fake::finish(call, default_exit(call));
}

// As comfy-cli 1.17 streams a download: into "<dest>.<mkstemp token>.part"
// beside it (8 characters of a-z, 0-9 and _, made with O_EXCL), renamed onto
// dest once whole. The content comes in "parts" near-equal writes with
// "part_delay_ms" between them. A call that ends by a signal is killed before
// the rename, as a real download cut short: its part stays.
void stream_download(const Json& call, const fs::path& dest, const std::string& content) {
  fs::create_directories(dest.parent_path());
  static const char kTokenChars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::srand(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::time(nullptr)));
  fs::path part;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    std::string token;
    for (int i = 0; i < 8; ++i) token += kTokenChars[std::rand() % (sizeof kTokenChars - 1)];
    part = dest.parent_path() / (dest.filename().string() + "." + token + ".part");
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  }
  if (fd < 0) {
    fake::write_all(2, "cannot create a part beside " + dest.string() + "\n");
    std::_Exit(1);
  }
  const long parts = std::max(1L, call.value("parts", 1L));
  const size_t size = content.size();
  for (long k = 0; k < parts; ++k) {
    if (k > 0) fake::sleep_ms(call.value("part_delay_ms", 0L));
    const size_t from = size * static_cast<size_t>(k) / static_cast<size_t>(parts);
    const size_t to = size * static_cast<size_t>(k + 1) / static_cast<size_t>(parts);
    fake::write_all(fd, content.substr(from, to - from));
  }
  ::close(fd);
  if (!call.contains("signal")) fs::rename(part, dest);
}

[[noreturn]] void model(const Json& call, const Invocation& inv) {
  std::string url = option(inv, "--url");
  std::string rel = option(inv, "--relative-path");
  std::string name = option(inv, "--filename");
  if (name.empty()) {
    // As comfy-cli 1.17: a URL that is not on a known model hub needs a file
    // name, which --skip-prompt cannot ask for.
    Json failed = call;
    failed["ok"] = false;
    failed["error"] = {{"code", "missing_argument"},
                       {"message", "Could not determine a filename to save the model as."},
                       {"hint", "pass `--filename <name>`"},
                       {"details", {{"url", url}}}};
    write_single_shot(failed, "model download", inv, Json());
    fake::finish(failed, 1);
  }
  fs::path dest = repo_dir(inv.workspace) / rel / name;
  write_stderr(call);
  std::error_code ec;
  Json data = {{"url", url}, {"path", dest.string()}};
  if (!call.contains("ok") && fs::exists(dest, ec)) {
    Json failed = call;
    failed["ok"] = false;
    failed["error"] = {{"code", "model_file_exists"}, {"message", "model file already exists: " + dest.string()}};
    write_single_shot(failed, "model download", inv, data);
    fake::finish(failed, 1);
  }
  if (!call.value("ok", true)) {
    Json failed = call;
    if (!failed.contains("error")) failed["error"] = {{"code", "download_failed"}, {"message", "download failed: " + url}};
    write_single_shot(failed, "model download", inv, data);
    fake::finish(failed, 1);
  }
  if (call.value("exit", 0) == 0 && !call.value("skip_files", false)) {
    stream_download(call, dest, call.value("content", "fake model from " + url + "\n"));
  }
  // A successful foreground download prints no envelope.
  if (call.contains("stdout_raw")) fake::write_all(1, call["stdout_raw"].get<std::string>());
  fake::finish(call, 0);
}

// comfy-cli keeps the record of its background server in its config file
// under HOME: background = ('127.0.0.1', 8288, 4242)
fs::path record_path() {
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / ".config" / "comfy-cli" / "config.ini";
}

struct Record {
  std::string host;
  long port = 0;
  long pid = 0;
};

std::optional<Record> read_record() {
  std::ifstream in(record_path());
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("background", 0) != 0) continue;
    Record r;
    size_t q1 = line.find('\''), q2 = line.find('\'', q1 + 1);
    if (q1 == std::string::npos || q2 == std::string::npos) return std::nullopt;
    r.host = line.substr(q1 + 1, q2 - q1 - 1);
    size_t c1 = line.find(',', q2), c2 = line.find(',', c1 + 1);
    r.port = std::atol(line.c_str() + c1 + 1);
    r.pid = std::atol(line.c_str() + c2 + 1);
    return r;
  }
  return std::nullopt;
}

bool port_answers(long port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Starts the server double in the background, detached as comfy-cli
// detaches ComfyUI, with the arguments after "--" as its command line.
long start_server(const std::string& self, long port, const std::vector<std::string>& server_args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string program = self + "/comfyui_server";
    std::vector<std::string> args = {program, "--port", std::to_string(port), "--"};
    args.insert(args.end(), server_args.begin(), server_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    std::_Exit(127);
  }
  for (int i = 0; i < 250 && !port_answers(port); ++i) fake::sleep_ms(20);
  return pid;
}

[[noreturn]] void launch(const Json& call, const Invocation& inv, const std::string& self) {
  std::string host = host_of(inv);
  long port = port_of(inv);
  write_stderr(call);
  if (auto r = read_record(); r && ::kill(static_cast<pid_t>(r->pid), 0) == 0 && !call.contains("ok")) {
    Json failed = call;
    failed["ok"] = false;
    failed["error"] = {{"code", "server_already_running"},
                       {"message", "A ComfyUI server is already running in the background."},
                       {"details", {{"pid", r->pid}, {"port", r->port}}}};
    write_single_shot(failed, "launch", inv, Json());
    fake::finish(failed, 1);
  }
  long pid = static_cast<long>(::getpid());
  if (call.value("ok", true) && !call.value("no_server", false)) {
    std::vector<std::string> server_args;
    auto dashes = std::find(inv.words.begin(), inv.words.end(), "--");
    if (dashes != inv.words.end()) server_args.assign(dashes + 1, inv.words.end());
    pid = start_server(self, port, server_args);
    fs::create_directories(record_path().parent_path());
    std::ofstream(record_path()) << "[DEFAULT]\nbackground = ('" << host << "', " << port << ", " << pid << ")\n";
  }
  Json data = {{"background", true},
               {"listen", host},
               {"port", port},
               {"url", "http://" + host + ":" + std::to_string(port)},
               {"pid", pid}};
  write_single_shot(call, "launch", inv, data);
  fake::finish(call, default_exit(call));
}

[[noreturn]] void stop(const Json& call, const Invocation& inv) {
  write_stderr(call);
  auto r = read_record();
  if (!r && !call.contains("ok") && !call.contains("stdout_raw") && !call.contains("envelope")) {
    Json failed = call;
    failed["ok"] = false;
    failed["error"] = {{"code", "no_background_server"}, {"message", "No ComfyUI is running in the background."}, {"hint", "run `comfy launch --background` first"}, {"details", nullptr}};
    write_single_shot(failed, "stop", inv, Json());
    fake::finish(failed, 1);
  }
  Json data = {{"stopped", true}, {"host", r ? r->host : "127.0.0.1"}, {"port", r ? r->port : 0}, {"pid", r ? r->pid : 0}};
  if (r && call.value("ok", true) && !call.value("leave_running", false)) {
    ::kill(static_cast<pid_t>(r->pid), SIGTERM);
    int status;
    for (int i = 0; i < 250 && ::waitpid(static_cast<pid_t>(r->pid), &status, WNOHANG) == 0 && ::kill(static_cast<pid_t>(r->pid), 0) == 0; ++i) {
      fake::sleep_ms(10);
    }
    std::error_code ec;
    fs::remove(record_path(), ec);
  }
  write_single_shot(call, "stop", inv, data);
  fake::finish(call, default_exit(call));
}

[[noreturn]] void upload(const Json& call, const Invocation& inv) {
  Json uploads = Json::array();
  bool after_options = false;
  for (size_t i = 1; i < inv.words.size(); ++i) {
    const std::string& w = inv.words[i];
    if (!after_options && (w == "--host" || w == "--port" || w == "--subfolder")) {
      ++i;
      continue;
    }
    if (!after_options && w == "--") {
      after_options = true;
      continue;
    }
    if (!after_options && w.rfind("--", 0) == 0) continue;
    uploads.push_back({{"local_path", w},
                       {"cloud_name", fs::path(w).filename().string()},
                       {"subfolder", ""},
                       {"type", "input"}});
  }
  write_stderr(call);
  write_single_shot(call, "upload", inv, Json{{"uploads", uploads}});
  fake::finish(call, default_exit(call));
}

// Node ids of a workflow as comfy-cli lists them when a prompt is queued:
// numeric ids ascending, then the rest.
std::vector<std::pair<std::string, Json>> workflow_nodes(const Json& workflow) {
  std::vector<std::pair<std::string, Json>> nodes;
  if (!workflow.is_object()) return nodes;
  for (auto& [id, node] : workflow.items()) nodes.emplace_back(id, node);
  auto numeric = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::sort(nodes.begin(), nodes.end(), [&](const auto& a, const auto& b) {
    bool na = numeric(a.first), nb = numeric(b.first);
    if (na != nb) return na;
    if (na && a.first.size() != b.first.size()) return a.first.size() < b.first.size();
    return a.first < b.first;
  });
  return nodes;
}

// The node classes of Movelta's workflows (and of ComfyUI's core) that are
// output nodes (OUTPUT_NODE = True): ComfyUI runs what they need.
bool is_output_class(const std::string& class_type) {
  static const char* const kOutputs[] = {"SaveImage", "PreviewImage", "Preview3D", "VHS_VideoCombine", "SMPLToGLB"};
  return std::find(std::begin(kOutputs), std::end(kOutputs), class_type) != std::end(kOutputs);
}

bool is_link(const Json& value) {
  return value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_number_integer();
}

// The order ComfyUI 0.3.64 runs a workflow's nodes in (comfy_execution/
// graph.py, ExecutionList): each output node and what it needs is added
// depth first, a node's linked inputs pushed in the order of its input
// names and taken from the top; then, among the nodes whose inputs are all
// done, ComfyUI picks an output node first, else one that an output node
// waits on, else one two links from an output node, else the first added.
// Output nodes are taken by id (ComfyUI keeps them in a set). A workflow
// without output nodes (which ComfyUI refuses) runs every node that nothing
// takes input from as one.
std::vector<std::string> execution_order(const Json& workflow) {
  std::vector<std::string> order;
  if (!workflow.is_object()) return order;
  static const Json kNoInputs = Json::object();
  auto class_of = [&](const std::string& id) {
    const Json& node = workflow[id];
    return node.is_object() ? node.value("class_type", "") : std::string();
  };
  auto inputs_of = [&](const std::string& id) -> const Json& {
    const Json& node = workflow[id];
    return node.is_object() && node.contains("inputs") && node["inputs"].is_object() ? node["inputs"] : kNoInputs;
  };
  std::vector<std::string> outputs;
  for (auto& [id, node] : workflow_nodes(workflow)) {
    if (is_output_class(class_of(id))) outputs.push_back(id);
  }
  if (outputs.empty()) {
    std::set<std::string> used;
    for (auto& [id, node] : workflow.items()) {
      for (auto& [name, value] : inputs_of(id).items()) {
        if (is_link(value)) used.insert(value[0].get<std::string>());
      }
    }
    for (auto& [id, node] : workflow_nodes(workflow)) {
      if (!used.count(id)) outputs.push_back(id);
    }
  }
  std::vector<std::string> pending;                       // in the order added
  std::map<std::string, std::set<std::string>> blocking;  // a node -> the nodes waiting on it
  std::map<std::string, int> waits;                       // a node -> how many nodes it waits on
  for (const std::string& output : outputs) {
    std::vector<std::string> stack = {output};
    std::vector<std::pair<std::string, std::string>> links;
    while (!stack.empty()) {
      std::string id = stack.back();
      stack.pop_back();
      if (std::find(pending.begin(), pending.end(), id) != pending.end() || !workflow.contains(id)) continue;
      pending.push_back(id);
      for (auto& [name, value] : inputs_of(id).items()) {
        if (!is_link(value)) continue;
        stack.push_back(value[0].get<std::string>());
        links.emplace_back(value[0].get<std::string>(), id);
      }
    }
    for (const auto& [from, to] : links) {
      if (!workflow.contains(from) || !blocking[from].insert(to).second) continue;
      ++waits[to];
    }
  }
  auto is_output = [&](const std::string& id) {
    return std::find(outputs.begin(), outputs.end(), id) != outputs.end();
  };
  auto feeds_output = [&](const std::string& id) {
    return std::any_of(blocking[id].begin(), blocking[id].end(), is_output);
  };
  while (!pending.empty()) {
    std::vector<std::string> ready;
    for (const auto& id : pending) {
      if (waits[id] == 0) ready.push_back(id);
    }
    if (ready.empty()) break;  // a cycle: ComfyUI fails the prompt
    auto pick = std::find_if(ready.begin(), ready.end(), is_output);
    if (pick == ready.end()) pick = std::find_if(ready.begin(), ready.end(), feeds_output);
    if (pick == ready.end()) {
      pick = std::find_if(ready.begin(), ready.end(), [&](const std::string& id) {
        return std::any_of(blocking[id].begin(), blocking[id].end(), feeds_output);
      });
    }
    if (pick == ready.end()) pick = ready.begin();
    const std::string id = *pick;
    order.push_back(id);
    pending.erase(std::find(pending.begin(), pending.end(), id));
    for (const auto& waiting : blocking[id]) --waits[waiting];
  }
  return order;
}

Json event(const std::string& type) { return {{"schema", "event/1"}, {"type", type}}; }

// The output folder of the server a run goes to: <repo>/output, or the
// "output" folder of a server elsewhere whose base directory the call names.
fs::path output_dir_of(const Json& call, const Invocation& inv) {
  if (call.contains("server_base")) return fs::path(call["server_base"].get<std::string>()) / "output";
  return repo_dir(inv.workspace) / "output";
}

// Writes the scripted result files into the server's output folder, in
// order; unless an entry gives "mtime_offset_s", file i is dated now + i ms,
// as files written during the run are newer than its start and later files
// newer still.
Json write_outputs(const Json& call, const Invocation& inv) {
  const Json& outputs = call["outputs"];
  Json items = Json::array();
  fs::path dir = output_dir_of(call, inv);
  fs::create_directories(dir);
  auto now = std::chrono::system_clock::now();
  long count = static_cast<long>(outputs.size());
  for (long i = 0; i < count; ++i) {
    const Json& o = outputs[i];
    fs::path dest = dir / o.at("name").get<std::string>();
    fs::create_directories(dest.parent_path());
    if (o.contains("copy_from")) {
      fs::copy_file(o["copy_from"].get<std::string>(), dest, fs::copy_options::overwrite_existing);
    } else {
      std::ofstream(dest, std::ios::binary | std::ios::trunc) << o.value("content", "");
    }
    double offset = o.contains("mtime_offset_s") ? o["mtime_offset_s"].get<double>() : 0.001 * double(i);
    auto when = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(offset));
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = us / 1000000;
    tv[0].tv_usec = tv[1].tv_usec = us % 1000000;
    ::utimes(dest.c_str(), tv);
    items.push_back({{"filename", dest.filename().string()},
                     {"subfolder", ""},
                     {"type", "output"},
                     {"node_id", o.value("node", "")}});
  }
  return items;
}

// What a server elsewhere keeps of a run, for its GET /history/<prompt_id>
// (the server double answers from <base>/history/<prompt_id>.json): the
// prompt, each node's files, and how it ended.
void write_history(const Json& call, const std::string& prompt_id, const Json& workflow, const Json& items, bool ok) {
  Json outputs = Json::object();
  for (const auto& item : items) {
    std::string node = item.value("node_id", "");
    if (node.empty()) node = "1";
    outputs[node]["images"].push_back(
        {{"filename", item["filename"]}, {"subfolder", item["subfolder"]}, {"type", item["type"]}});
  }
  Json record = {
      {prompt_id,
       {{"prompt", Json::array({0, prompt_id, workflow, Json::object(), Json::array()})},
        {"outputs", outputs},
        {"status", {{"status_str", ok ? "success" : "error"}, {"completed", ok}, {"messages", Json::array()}}},
        {"meta", Json::object()}}}};
  fs::path dir = fs::path(call["server_base"].get<std::string>()) / "history";
  fs::create_directories(dir);
  std::ofstream(dir / (prompt_id + ".json")) << record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A rendezvous with the test or with a run on another server: "touch" makes
// a file as the run starts, "wait_for" waits for one (two minutes at most,
// then the run fails).
void meet(const Json& call, const Invocation& inv) {
  if (call.contains("touch")) std::ofstream(call["touch"].get<std::string>());
  if (!call.contains("wait_for")) return;
  const std::string awaited = call["wait_for"].get<std::string>();
  for (int i = 0; i < 1200; ++i) {
    std::error_code ec;
    if (fs::exists(awaited, ec)) return;
    fake::sleep_ms(100);
  }
  Json failed = {{"ok", false}, {"error", {{"code", "wait_for"}, {"message", awaited + " never appeared"}}}};
  fake::write_all(1, envelope_for(failed, "run", inv, Json()).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  fake::finish(failed, 1);
}

// N progress events of one node, written in large chunks as fast as possible.
void generate_progress(long n, const std::string& prompt_id) {
  std::string buf;
  buf.reserve(1 << 17);
  char line[256];
  for (long i = 1; i <= n; ++i) {
    int len = std::snprintf(line, sizeof line,
                            "{\"schema\":\"event/1\",\"type\":\"progress\",\"node\":\"%ld\",\"completed\":%ld,"
                            "\"total\":%ld,\"prompt_id\":\"%s\"}\n",
                            i % 50 + 1, i, n, prompt_id.c_str());
    buf.append(line, static_cast<size_t>(len));
    if (buf.size() >= (1 << 16)) {
      fake::write_all(1, buf);
      buf.clear();
    }
  }
  fake::write_all(1, buf);
}

[[noreturn]] void run(const Json& call, const Invocation& inv) {
  std::string workflow_path = option(inv, "--workflow");
  std::string host = host_of(inv);
  long port = port_of(inv);
  std::string prompt_id = call.value("prompt_id", "3f1c2a9e-5b7d-4e8a-9c01-6d2e4f8a7b10");
  auto started = std::chrono::steady_clock::now();
  write_stderr(call);
  meet(call, inv);

  Json workflow = Json::parse(std::ifstream(workflow_path), nullptr, false);
  // The nodes run in ComfyUI's order, or in the order the script gives;
  // those it names "cached" are reported as such and not run.
  std::vector<std::string> order = call.contains("order") ? call["order"].get<std::vector<std::string>>()
                                                          : execution_order(workflow);
  const std::vector<std::string> cached = call.value("cached", std::vector<std::string>{});
  std::erase_if(order, [&](const std::string& id) { return std::find(cached.begin(), cached.end(), id) != cached.end(); });
  Json executed = Json::array();
  for (const auto& id : order) executed.push_back(id);
  Json data = {{"workflow", workflow_path},
               {"status", "completed"},
               {"prompt_id", prompt_id},
               {"client_id", "movelta-fake-client"},
               {"outputs", Json::object()},
               {"outputs_by_node", Json::object()},
               {"outputs_by_item", Json::array()},
               {"cached_node_ids", cached},
               {"executed_node_ids", executed},
               {"elapsed_seconds", 0.0},
               {"host", host},
               {"port", port},
               {"state_file", (fs::path(inv.workspace) / ".comfy-run-state.json").string()}};

  if (call.contains("stdout_raw")) {
    fake::write_all(1, call["stdout_raw"].get<std::string>());
  } else if (call.contains("stdout_hex")) {
    fake::write_all(1, from_hex(call["stdout_hex"].get<std::string>()));
  } else if (call.contains("stdout")) {
    if (call.contains("outputs")) write_outputs(call, inv);
    for (const auto& item : call["stdout"]) write_item(item, "run", inv, data);
  } else {
    Json failed = call;
    if (workflow.is_discarded() && !call.contains("ok") && !call.contains("envelope")) {
      failed["ok"] = false;
      failed["error"] = {{"code", "workflow_not_found"}, {"message", "cannot read workflow: " + workflow_path}};
    }
    bool ok = failed.value("ok", true);
    if (inv.json_stream) {
      if (call.contains("events")) {
        for (const auto& e : call["events"]) write_item(e, "run", inv, data);
      } else if (ok) {
        Json preview = event("prompt_preview");
        preview["workflow"] = workflow_path;
        preview["node_count"] = executed.size();
        fake::write_all(1, preview.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
        Json queued = event("queued");
        queued["prompt_id"] = prompt_id;
        Json nodes = Json::array();
        for (auto& [id, node] : workflow_nodes(workflow)) {
          nodes.push_back({{"node_id", id},
                           {"class_type", node.value("class_type", "")},
                           {"title", node.contains("_meta") ? node["_meta"].value("title", "") : ""}});
        }
        queued["nodes"] = nodes;
        fake::write_all(1, queued.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
        for (const auto& id : cached) {
          Json c = event("execution_cached");
          const Json& node = workflow.contains(id) ? workflow[id] : Json::object();
          c.update({{"node", id}, {"title", node.contains("_meta") ? node["_meta"].value("title", "") : ""},
                    {"class_type", node.value("class_type", "")}, {"prompt_id", prompt_id}});
          fake::write_all(1, c.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
        }
        for (const auto& id : order) {
          const Json& node = workflow.contains(id) ? workflow[id] : Json::object();
          std::string class_type = node.is_object() ? node.value("class_type", "") : "";
          std::string title = node.is_object() && node.contains("_meta") ? node["_meta"].value("title", class_type) : class_type;
          Json e = event("executing");
          e.update({{"node", id}, {"title", title}, {"class_type", class_type}, {"prompt_id", prompt_id}});
          fake::write_all(1, e.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
          for (int c = 1; c <= 2; ++c) {
            Json p = event("progress");
            p.update({{"node", id}, {"completed", c}, {"total", 2}, {"prompt_id", prompt_id}});
            fake::write_all(1, p.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
          }
          Json x = event("executed");
          x.update({{"node", id}, {"prompt_id", prompt_id}, {"output", nullptr}});
          fake::write_all(1, x.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
        }
      }
      if (call.contains("generate_progress")) generate_progress(call["generate_progress"].get<long>(), prompt_id);
      // "hold": once its events are out, the run waits for this file (two
      // minutes at most), as a run whose node takes long does.
      if (call.contains("hold")) meet({{"wait_for", call["hold"]}}, inv);
    }
    Json items = Json::array();
    if (call.contains("outputs")) {
      items = write_outputs(call, inv);
      if (inv.json_stream) {
        for (const auto& item : items) {
          Json o = event("output");
          o.update({{"node", item["node_id"]}, {"prompt_id", prompt_id}, {"items", Json::array({item})}});
          fake::write_all(1, o.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
        }
      }
      data["outputs_by_item"] = items;
    }
    if (call.contains("server_base")) write_history(call, prompt_id, workflow, items, ok);
    data["elapsed_seconds"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!failed.value("no_envelope", false)) {
      fake::write_all(1, envelope_for(failed, "run", inv, data).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    }
    if (call.contains("after")) {
      for (const auto& item : call["after"]) write_item(item, "run", inv, data);
    }
    fake::sleep_ms(call.value("sleep_after_ms", 0L));
    fake::finish(failed, default_exit(failed));
  }
  fake::sleep_ms(call.value("sleep_after_ms", 0L));
  fake::finish(call, default_exit(call));
}

}  // namespace

int main(int argc, char** argv) {
  fake::log_invocation("comfy", argc, argv);
  Invocation inv = parse_globals(argc, argv);
  std::string word = inv.words.empty() ? "" : inv.words[0];
  Json section = fake::script("comfy").value(word, Json::object());
  Json call = fake::script_for_call(section, call_index_for(word));
  if (!call.is_object()) call = Json::object();
  // A server may be scripted apart from the others: the entry of its port
  // in "ports" overrides the call's keys.
  if (call.contains("ports") && call["ports"].is_object()) {
    const std::string port = option(inv, "--port");
    if (call["ports"].contains(port)) {
      for (auto& [k, v] : call["ports"][port].items()) call[k] = v;
    }
  }
  if (word == "run" && call.value("exclusive", false)) {
    // Two runs at once on one server would mix their outputs: the double
    // refuses, so a test sees it.
    const std::string busy = fake::fake_dir() + "/run-" + std::to_string(port_of(inv)) + ".busy";
    int fd = ::open(busy.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) {
      Json failed = {{"ok", false}, {"error", {{"code", "overlap"}, {"message", "another run is going on"}}}};
      fake::write_all(1, envelope_for(failed, "run", inv, Json()).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
      fake::finish(failed, 1);
    }
    ::close(fd);
    fake::remove_at_finish(busy);
  }
  fake::sleep_ms(call.value("delay_ms", 0L));

  if (word == "install") install(call, inv, fake::self_dir(argv[0]));
  if (word == "model" && inv.words.size() > 1 && inv.words[1] == "download") model(call, inv);
  if (word == "launch") launch(call, inv, fake::self_dir(argv[0]));
  if (word == "stop") stop(call, inv);
  if (word == "upload") upload(call, inv);
  if (word == "run") run(call, inv);
  fake::write_all(2, "Usage: comfy [OPTIONS] COMMAND [ARGS]...\nError: No such command '" + word + "'.\n");
  fake::finish(call, 2);
}
