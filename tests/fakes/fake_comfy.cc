// Double of comfy-cli (the `comfy` tool), speaking its JSON contract: global
// options before the command word, one envelope per command.
//
// Without a script every command behaves like the real tool succeeding. The
// script $MOVELTA_FAKE_DIR/comfy.json has one section per command word
// ("install", "model", "launch", "stop"); a section is one call entry, or
// {"calls": [first, second, ...]} counted per command (the last entry
// repeats). tests/fakes/README.md lists every key of a call entry. Its "run"
// section is not this double's: the ComfyUI server double runs a job's
// prompts as it says.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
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
  // The bound leaves out the last word, which has no value after it. The first match wins, and the
  // scan does not stop at "--", so in `launch -- --port 8288` the port is found as well.
  for (size_t i = 0; i + 1 < inv.words.size(); ++i) {
    if (inv.words[i] == name) return inv.words[i + 1];
  }
  return "";
}

// The ComfyUI tree inside a workspace, as comfy-cli finds it.
fs::path repo_dir(const std::string& workspace) {
  fs::path ws(workspace);
  std::error_code ec;
  // With the error_code overload a missing or unreadable path counts as "not a file" instead of
  // throwing, and the ComfyUI subfolder is assumed.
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
      else if (argv[i] == "--skip-prompt" || argv[i] == "--json") i += 1;
      else break;
    }
    if (i < argv.size() && argv[i] == word) ++count;
  }
  return count;
}

// `--host` wins over `--listen`, and an empty value counts as absent. launch, run and upload lines
// can thus share one lookup and one default.
std::string host_of(const Invocation& inv) {
  std::string h = option(inv, "--host");
  if (h.empty()) h = option(inv, "--listen");
  return h.empty() ? "127.0.0.1" : h;
}

// Falls back to 8188 when the option is absent or empty; text that is not a number becomes 0
// through atol.
long port_of(const Invocation& inv) {
  std::string p = option(inv, "--port");
  return p.empty() ? 8188 : std::atol(p.c_str());
}

// The envelope for a call: success with `data` (replaced by the entry's
// "data", patched by its "data_merge"), or failure from "ok": false and "error".
Json envelope_for(const Json& call, const std::string& command, const Invocation& inv, Json data) {
  // A scripted envelope is sent untouched: none of the keys handled below affect it. The exit code
  // is still worked out from the call's own "ok", not from the envelope's.
  if (call.contains("envelope")) return call["envelope"];
  if (call.contains("data")) data = call["data"];
  // The patch comes after the replacement, so it also applies to scripted "data". It follows JSON
  // merge patch rules, where null deletes a key: {"pid": 7, "port": 1} patched with {"pid": null}
  // leaves {"port": 1}.
  if (call.contains("data_merge") && data.is_object()) data.merge_patch(call["data_merge"]);
  bool ok = call.value("ok", true);
  Json env = Json::object();
  env["schema"] = "envelope/1";
  env["type"] = "envelope";
  env["ok"] = ok;
  env["command"] = call.value("command", command);
  env["version"] = kVersion;
  env["where"] = inv.workspace;
  // Both keys are present either way: a success has a null error and a failure has null data, even
  // when the caller passed some.
  if (ok) {
    env["data"] = data;
    env["error"] = nullptr;
  } else {
    // The defaults let a script give only part of an error: {"code": "x"} keeps the message, hint
    // and details from here. A null in the script removes that key instead of setting it to null.
    Json err = {{"code", "failed"}, {"message", "comfy " + command + " failed"}, {"hint", nullptr},
                {"details", Json::object()}};
    if (call.contains("error") && call["error"].is_object()) err.merge_patch(call["error"]);
    env["data"] = nullptr;
    env["error"] = err;
  }
  return env;
}

// The exit code follows "ok" alone, so a call that scripts nothing exits with 0.
int default_exit(const Json& call) { return call.value("ok", true) ? 0 : 1; }

// Writes the stdout of a command: "stdout_raw" or "stdout_hex" as is,
// nothing with "no_envelope", else the envelope.
void write_single_shot(const Json& call, const std::string& command, const Invocation& inv, const Json& data) {
  if (call.contains("stdout_raw")) {
    fake::write_all(1, call["stdout_raw"].get<std::string>());
  } else if (call.contains("stdout_hex")) {
    fake::write_all(1, fake::from_hex(call["stdout_hex"].get<std::string>()));
  } else if (!call.value("no_envelope", false)) {
    if (inv.json) {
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
  if (call.contains("stderr_hex")) fake::write_all(2, fake::from_hex(call["stderr_hex"].get<std::string>()));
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
  // Without HOME the record lives below the current directory, so launch and stop must then run in
  // the same one to share it.
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / ".config" / "comfy-cli" / "config.ini";
}

// Carries the server's address and pid from launch to a later process: launch probes the pid, stop
// signals it.
struct Record {
  std::string host;
  long port = 0;
  long pid = 0;
};

// Uses the first line that starts with "background", passing over others such as "[DEFAULT]". No
// file, no such line or no quoted host gives nullopt, which callers treat as no server.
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

// True once something accepts a TCP connection on the loopback address. The connection is closed
// at once without sending anything. The host the server was asked to listen on plays no part.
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
    // Nothing else of the caller's, as comfy-cli's subprocess starts the
    // server: a pipe of the caller's kept open here would keep whoever
    // reads it waiting for as long as the server lives.
    for (int fd = 3, most = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < most && fd < 65536; ++fd) ::close(fd);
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

// Refuses if the recorded server is alive; otherwise starts one, records it for stop and later
// launches, and reports it. The record is written before the envelope, so a caller that has read
// the envelope can call stop at once.
[[noreturn]] void launch(const Json& call, const Invocation& inv, const std::string& self) {
  std::string host = host_of(inv);
  long port = port_of(inv);
  write_stderr(call);
  // Signal 0 delivers nothing and only tests whether the process can be signalled, so a record
  // left by a dead server does not block a launch. A scripted "ok" skips the refusal.
  if (auto r = read_record(); r && ::kill(static_cast<pid_t>(r->pid), 0) == 0 && !call.contains("ok")) {
    Json failed = call;
    failed["ok"] = false;
    failed["error"] = {{"code", "server_already_running"},
                       {"message", "A ComfyUI server is already running in the background."},
                       {"details", {{"pid", r->pid}, {"port", r->port}}}};
    write_single_shot(failed, "launch", inv, Json());
    fake::finish(failed, 1);
  }
  // Stands in as the reported pid when "no_server" or a scripted failure means that nothing is
  // started.
  long pid = static_cast<long>(::getpid());
  if (call.value("ok", true) && !call.value("no_server", false)) {
    std::vector<std::string> server_args;
    auto dashes = std::find(inv.words.begin(), inv.words.end(), "--");
    if (dashes != inv.words.end()) server_args.assign(dashes + 1, inv.words.end());
    pid = start_server(self, port, server_args);
    fs::create_directories(record_path().parent_path());
    // Rewrites the whole file, so there is one record at most. The quotes and commas must match
    // what read_record looks for.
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

// Depends on the record left by launch. A call with "ok", "stdout_raw" or "envelope" scripted
// works without one and then reports port 0 and pid 0.
[[noreturn]] void stop(const Json& call, const Invocation& inv) {
  write_stderr(call);
  auto r = read_record();
  if (!r && !call.contains("ok") && !call.contains("stdout_raw") && !call.contains("envelope")) {
    Json failed = call;
    failed["ok"] = false;
    // The null "details" is merged as a patch in envelope_for, so the key is missing from the
    // printed error rather than null.
    failed["error"] = {{"code", "no_background_server"}, {"message", "No ComfyUI is running in the background."}, {"hint", "run `comfy launch --background` first"}, {"details", nullptr}};
    write_single_shot(failed, "stop", inv, Json());
    fake::finish(failed, 1);
  }
  Json data = {{"stopped", true}, {"host", r ? r->host : "127.0.0.1"}, {"port", r ? r->port : 0}, {"pid", r ? r->pid : 0}};
  // "leave_running" still reports success, but leaves both the process and its record in place.
  if (r && call.value("ok", true) && !call.value("leave_running", false)) {
    ::kill(static_cast<pid_t>(r->pid), SIGTERM);
    int status;
    for (int i = 0; i < 250 && ::waitpid(static_cast<pid_t>(r->pid), &status, WNOHANG) == 0 && ::kill(static_cast<pid_t>(r->pid), 0) == 0; ++i) {
      fake::sleep_ms(10);
    }
    std::error_code ec;
    // With the record gone, a second stop reports no_background_server and a new launch is not
    // refused.
    fs::remove(record_path(), ec);
  }
  write_single_shot(call, "stop", inv, data);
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
  fake::sleep_ms(call.value("delay_ms", 0L));

  if (word == "install") install(call, inv, fake::self_dir(argv[0]));
  if (word == "model" && inv.words.size() > 1 && inv.words[1] == "download") model(call, inv);
  if (word == "launch") launch(call, inv, fake::self_dir(argv[0]));
  if (word == "stop") stop(call, inv);
  fake::write_all(2, "Usage: comfy [OPTIONS] COMMAND [ARGS]...\nError: No such command '" + word + "'.\n");
  fake::finish(call, 2);
}
