#include "backend/runtime/comfycli.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "backend/core/files.h"
#include "backend/core/json_reader.h"
#include "backend/runtime/http.h"
#include "backend/core/types.h"

namespace movelta {

namespace {

constexpr const char* kStatusPath = "/system_stats";

// Returns its own copy, so a temporary may be passed in; blank text gives an empty string.
std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(ws);
  return std::string(s.substr(first, last - first + 1));
}

std::string port_text(std::uint16_t port) { return std::to_string(port); }

// A JSON integer that is not negative.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  // The unsigned test comes first because a value above the signed 64-bit maximum would not
  // survive the signed read below. A number written as 8288.0 is a float and gives nothing.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

ComfyCli ComfyCli::from_config(const AppConfig& config) {
  ComfyCli cli;
  cli.cli_path = config.comfy_cli;
  cli.workspace = config.comfy_workspace;
  cli.port = config.comfy_port;
  cli.home = config.comfy_home();
  cli.device = config.device;
  // This must follow the local settings, since a remote server's port replaces the configured one.
  // The remote flag then keeps stop() and launched_server_recorded() from acting on a server this
  // machine did not start.
  if (config.remote_server) {
    cli.host = config.remote_server->host;
    cli.port = config.remote_server->port;
    cli.remote = true;
  }
  return cli;
}

// A configured device wins over the detected one.
bool ComfyCli::cpu_only() const { return device.value_or(detect_device()) == Device::Cpu; }

std::string ComfyCli::base_url() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + port_text(port);
}

fs::path ComfyCli::server_log_path() const {
  return workspace_repo_dir(workspace) / "user" / ("comfyui_" + port_text(port) + ".log");
}

// Tells what comfy-cli wrote down, not whether that process still lives. Without a home folder of
// our own there is no record to trust as ours, and a remote server is not recorded here.
bool ComfyCli::launched_server_recorded() const {
  if (home.empty() || remote) return false;
#ifdef __APPLE__
  const fs::path config_dir = home / "Library" / "Application Support" / "comfy-cli";
#else
  const fs::path config_dir = home / ".config" / "comfy-cli";
#endif
  // comfy-cli writes its record as: background = ('127.0.0.1', 8288, 4242)
  std::ifstream in(config_dir / "config.ini");
  std::string line;
  // The separators on both sides make the match exact: ", 828," is not found in a record of port
  // 8288, and a process id of 8288 does not match either, because a parenthesis follows it instead
  // of a comma.
  const std::string port_field = ", " + port_text(port) + ",";
  while (std::getline(in, line)) {
    if (line.starts_with("background") && line.find(port_field) != std::string::npos) return true;
  }
  return false;
}

fs::path ComfyCli::venv_python() const { return workspace_repo_dir(workspace) / ".venv" / "bin" / "python"; }

Command ComfyCli::command_with_json(const std::vector<std::string>& words) const {
  Command cmd(cli_path.string());
  // comfy-cli sends work to its cloud service when a setting or a saved
  // default says so: every call here is local.
  cmd.arg("--skip-prompt").arg("--json").arg("--where").arg("local");
  cmd.arg("--workspace").arg(workspace.string());
  for (const auto& w : words) cmd.arg(w);
  cmd.remove_env("CONDA_PREFIX").remove_env("VIRTUAL_ENV").remove_env_prefix("COMFY_");
  // Without its compiled sources kept, comfy-cli and the server it launches
  // compile them again at every start: a launch takes a second longer.
  cmd.remove_env("PYTHONDONTWRITEBYTECODE");
  fs::path dir = cli_path.parent_path();
  if (!dir.empty()) {
    const char* path = std::getenv("PATH");
    std::string inherited = path && is_valid_utf8(path) ? path : "";
    cmd.set_env("PATH", utf8_lossy(dir.string()) + ":" + inherited);
  }
  if (!home.empty()) {
    std::error_code ec;
    fs::create_directories(home, ec);  // comfy-cli reports it if this failed
    // The user's caches and model-hub credentials are found where the user
    // keeps them, not under the home folder comfy-cli is given.
    if (const char* user_home = std::getenv("HOME"); user_home && user_home[0] == '/') {
      auto user_setting = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v && v[0] == '/') return std::string(v);
        return std::nullopt;
      };
      std::string cache = user_setting("XDG_CACHE_HOME").value_or(std::string(user_home) + "/.cache");
      cmd.set_env("XDG_CACHE_HOME", cache);
      cmd.set_env("HF_HOME", user_setting("HF_HOME").value_or(cache + "/huggingface"));
      cmd.set_env("UV_CACHE_DIR", user_setting("UV_CACHE_DIR").value_or(cache + "/uv"));
    }
    cmd.set_env("HOME", home.string());
  }
  return cmd;
}

Status ComfyCli::install_workspace(const std::string& version, const std::vector<std::string>& flags) const {
  Command cmd = command_with_json({"install"});
  cmd.arg("--version").arg(version).arg("--restore");
  for (const auto& f : flags) cmd.arg(f);
  auto out = run_capture(cmd);
  if (!out) return std::move(out).error();
  if (!out->status.success()) return BackendError::comfy_cli_failed("comfy install", trim(utf8_lossy(out->err)));
  return Status::success();
}

namespace {

// comfy-cli streams a download into "<name>.<8 characters>.part" beside the
// name it was given (mkstemp's token of a-z, 0-9 and _), renamed onto that
// name once whole.
std::vector<fs::path> comfy_cli_parts(const fs::path& file) {
  const std::string prefix = file.filename().string() + ".";
  std::vector<fs::path> parts;
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".part") || name.size() != prefix.size() + 8 + 5) continue;
    const std::string token = name.substr(prefix.size(), 8);
    const bool minted = std::all_of(token.begin(), token.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    std::error_code e;
    if (minted && fs::is_regular_file(it->symlink_status(e))) parts.push_back(it->path());
  }
  return parts;
}

// A download killed uncleanly leaves its part behind, up to gigabytes,
// which the next download does not reuse.
void remove_abandoned_parts(const fs::path& file) {
  for (const fs::path& part : comfy_cli_parts(file)) {
    std::error_code e;
    fs::remove(part, e);
  }
}

std::uint64_t size_on_disk(const fs::path& file) {
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return 0;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

Status ComfyCli::download_model(const std::string& url, const std::string& relative_path,
                                const fs::path& destination, const DownloadWatch& watch) const {
  if (regular_file_exists(destination)) return Status::success();
  // The file arrives under a temporary name beside its place and takes its
  // name only once whole: a download cut short never counts as a model.
  const fs::path partial = partial_download_path(destination);
  remove_quietly(partial);
  remove_abandoned_parts(partial);
  Command cmd = command_with_json({"model", "download"});
  // Without --filename comfy-cli asks for a name for any URL that is not on
  // the model hub's own host, which --skip-prompt turns into a failure.
  cmd.arg("--url").arg(url).arg("--relative-path").arg(relative_path);
  cmd.arg("--filename").arg(partial.filename().string());
  auto out = watch ? run_capture(cmd, kDownloadWatchInterval, [&] { watch(downloaded_bytes(destination)); })
                   : run_capture(cmd);
  if (!out) return std::move(out).error();
  if (out->status.success() && regular_file_exists(partial)) {
    std::error_code ec;
    fs::rename(partial, destination, ec);
    if (ec) return BackendError::io(ec);
    return Status::success();
  }
  remove_quietly(partial);
  return BackendError::comfy_cli_failed("comfy model download", trim(utf8_lossy(out->err)));
}

fs::path partial_download_path(const fs::path& destination) {
  // Puts "models/.x.safetensors.partial" beside "models/x.safetensors".
  return destination.parent_path() / ("." + destination.filename().string() + ".partial");
}

std::uint64_t downloaded_bytes(const fs::path& destination) {
  const fs::path partial = partial_download_path(destination);
  std::uint64_t bytes = size_on_disk(partial);
  for (const fs::path& part : comfy_cli_parts(partial)) bytes = std::max(bytes, size_on_disk(part));
  return bytes;
}

bool ComfyCli::server_running() const {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port_text(port).c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  for (auto* a = found; a && !connected; a = a->ai_next) {
    int fd = open_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    int rc;
    do {
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc < 0 && errno == EINTR);
    connected = rc == 0;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return connected;
}

bool ComfyCli::movelta_server_running() const {
  if (remote || !server_running()) return false;
  if (auto stats = http_get(base_url() + kStatusPath, std::chrono::seconds(2)); stats && stats->status == 200) {
    return serves_this_workspace(stats->body);
  }
  return launched_server_recorded();
}

bool ComfyCli::serves_this_workspace(const std::string& system_stats) const {
  auto parsed = parse_json(system_stats);
  if (!parsed) return false;
  const Json& stats = *parsed;
  if (!stats.is_object() || !stats.contains("system") || !stats["system"].is_object()) return false;
  const Json& argv = stats["system"].value("argv", Json::array());
  if (!argv.is_array()) return false;
  const std::string repo = workspace_repo_dir(workspace).string();
  for (size_t i = 0; i < argv.size(); ++i) {
    if (!argv[i].is_string()) continue;
    const std::string& a = argv[i].get_ref<const std::string&>();
    if (a == "--base-directory=" + repo) return true;
    if (a == "--base-directory" && i + 1 < argv.size() && argv[i + 1] == repo) return true;
  }
  return false;
}

Result<ServerInfo> ComfyCli::launch_background() const {
  const std::string url = base_url();
  // A server that answers is reused only when it is the one this workspace
  // launched: another program's server would be handed the user's video.
  if (auto stats = http_get(url + kStatusPath, std::chrono::seconds(2)); stats && stats->status == 200) {
    if (serves_this_workspace(stats->body)) return ServerInfo{url, std::nullopt, port};
    return BackendError::other("port " + port_text(port) + " is used by another program");
  }

  for (int look = 0; look < port_wait.looks && server_running(); ++look) {
    std::this_thread::sleep_for(port_wait.pause);
  }

  Command cmd = command_with_json({"launch", "--background", "--"});
  cmd.arg("--listen").arg(host).arg("--port").arg(port_text(port)).arg("--disable-auto-launch");
  // ComfyUI refuses uploads over 100 MB unless told otherwise; phone videos
  // are often larger.
  cmd.arg("--max-upload-size").arg(std::to_string(kMaxUploadMiB));
  // A torch built without an accelerator dies at start unless told to use the CPU.
  if (cpu_only()) cmd.arg("--cpu");
  // The folders ComfyUI uses anyway, named on its command line so that its
  // status shows which workspace it serves.
  cmd.arg("--base-directory").arg(workspace_repo_dir(workspace).string());
  // Every model a job needs is installed beforehand: the server never
  // downloads, so no node falls back to an unofficial copy of a model.
  cmd.set_env("HF_HUB_OFFLINE", "1");
  auto out = run_capture(cmd);
  if (!out) return std::move(out).error();
  JsonParse parsed = parse_json_doc(out->out);
  if (!parsed.doc) return BackendError::bad_envelope("launch: " + parsed.error + ": unreadable stdout");
  auto data = parse_envelope(parsed.doc->value);
  if (!data) return std::move(data).error();

  ServerInfo info{url, std::nullopt, port};
  const Json d = data->value_or(Json());
  if (d.is_object()) {
    if (auto it = d.find("url"); it != d.end() && it->is_string()) info.url = it->get<std::string>();
    if (auto it = d.find("port"); it != d.end()) {
      if (auto p = non_negative_integer(*it)) info.port = static_cast<std::uint16_t>(*p);
    }
    if (auto it = d.find("pid"); it != d.end()) {
      if (auto p = non_negative_integer(*it)) info.pid = static_cast<std::uint32_t>(*p);
    }
  }
  return info;
}

Status ComfyCli::stop() const {
  if (remote) return Status::success();
  auto out = run_capture(command_with_json({"stop"}));
  if (!out) return std::move(out).error();
  JsonParse parsed = parse_json_doc(out->out);
  if (!parsed.doc) return BackendError::bad_envelope("stop: " + parsed.error);
  auto data = parse_envelope(parsed.doc->value);
  if (!data) return std::move(data).error();
  // comfy-cli returns once it has signalled the server, not once the server
  // has let go of its port.
  for (int look = 0; server_running(); ++look) {
    if (look >= stop_wait.looks) {
      return BackendError::other("the ComfyUI server on port " + port_text(port) + " was stopped but still holds the port");
    }
    std::this_thread::sleep_for(stop_wait.pause);
  }
  return Status::success();
}

// Success needs "ok" to be the boolean true; 1 or "true" is a failure. Missing or null data is
// still a success, returned as an empty optional, which callers turn into a null value with
// value_or.
Result<std::optional<Json>> parse_envelope(const Json& envelope) {
  if (envelope.is_object()) {
    auto ok = envelope.find("ok");
    if (ok != envelope.end() && ok->is_boolean() && ok->get<bool>()) {
      auto data = envelope.find("data");
      if (data == envelope.end() || data->is_null()) return std::optional<Json>();
      return std::optional<Json>(*data);
    }
  }
  // These stand in when the envelope lacks the field or has it in another type, so even an answer
  // that is no object gives a readable error.
  std::string command = "?";
  std::string message = "unknown comfy-cli error";
  if (envelope.is_object()) {
    if (auto c = envelope.find("command"); c != envelope.end() && c->is_string()) command = c->get<std::string>();
    if (auto e = envelope.find("error"); e != envelope.end() && e->is_object()) {
      if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
      if (std::string cause = failure_cause(*e); !cause.empty()) message += "\n" + cause;
    }
  }
  return BackendError::comfy_cli_failed(std::move(command), std::move(message));
}

namespace {

// Counted in bytes, not characters.
constexpr std::size_t kCauseLineWidth = 400;

// Integers are accepted because node ids come in both forms: 4 and "4" both give "4". Other types,
// and a value that is no object, give an empty string, so callers need no checks of their own.
std::string string_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  return {};
}

std::string shortened(std::string line) {
  // The byte at the cut is the first one dropped. If a two-byte character fills bytes 399 and 400,
  // that byte is a continuation byte, so the cut moves back to 399 and the whole character goes.
  // The ellipsis is added on top of the limit.
  if (line.size() <= kCauseLineWidth) return line;
  // Cut at a character boundary, never inside a UTF-8 sequence.
  size_t cut = kCauseLineWidth;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  line.resize(cut);
  return line + "…";
}

void append_lines(std::vector<std::string>& out, std::string_view text) {
  size_t start = 0;
  // The bound includes the end of the text: "a\n" gives "a" and then an empty last line, which the
  // blank check drops. Moving past the found end guarantees that the loop stops, also for empty
  // text.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) out.push_back(shortened(std::move(line)));
    start = end + 1;
  }
}

// "node 4 (CheckpointLoaderSimple)", or "node 4" without a class.
std::string node_label(const std::string& id, const std::string& class_type) {
  std::string label = "node " + (id.empty() ? std::string("?") : id);
  if (!class_type.empty()) label += " (" + class_type + ")";
  return label;
}

// comfy-cli lists rejected nodes as records with a "node_id"; ComfyUI's own
// form is an object keyed by node id. Both are read.
void rejected_nodes(const Json& node_errors, std::vector<std::string>& out) {
  auto one = [&out](const std::string& id, const Json& record) {
    std::string label = node_label(id, string_member(record, "class_type"));
    const Json* errors = record.is_object() && record.contains("errors") ? &record["errors"] : nullptr;
    // A node listed without usable reasons still gets a line, so no rejected node goes
    // unmentioned.
    if (!errors || !errors->is_array() || errors->empty()) {
      out.push_back(shortened(label + ": rejected"));
      return;
    }
    for (const auto& e : *errors) {
      // An error may be plain text or an object. For plain text the details lookup gives an empty
      // string and the text stands alone.
      std::string message = e.is_string() ? e.get<std::string>() : string_member(e, "message");
      std::string details = string_member(e, "details");
      std::string line = label + ": " + (message.empty() ? std::string("rejected") : message);
      if (!details.empty()) line += ": " + details;
      // Details may span several lines; these are split, and just the first carries the node's
      // label.
      append_lines(out, line);
    }
  };
  if (node_errors.is_array()) {
    for (const auto& record : node_errors) one(string_member(record, "node_id"), record);
  } else if (node_errors.is_object()) {
    for (const auto& [id, record] : node_errors.items()) one(id, record);
  }
}

}  // namespace

// Blank lines are dropped before counting: the last 2 of "a\n\nb\nc" are "b" and "c".
std::vector<std::string> last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string> all;
  append_lines(all, text);
  if (all.size() > count) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(count));
  return all;
}

// Takes the first form of details it finds and ignores the others, so a "node_errors" member, even
// an empty one, hides the rest. An empty string means no cause was found, and parse_envelope then
// adds nothing to its message.
std::string failure_cause(const Json& error) {
  if (!error.is_object()) return {};
  auto d = error.find("details");
  if (d == error.end() || !d->is_object()) return {};
  const Json& details = *d;
  std::vector<std::string> lines;
  if (auto ne = details.find("node_errors"); ne != details.end()) {
    rejected_nodes(*ne, lines);
  } else if (auto errors = details.find("errors"); errors != details.end() && errors->is_array()) {
    // comfy-cli's own check of a workflow against the server's node list.
    for (const auto& e : *errors) {
      std::string id = string_member(e, "node_id");
      append_lines(lines, (id.empty() ? std::string("workflow") : "node " + id) + ": " + string_member(e, "message"));
    }
  } else if (details.contains("exception_message") || details.contains("exception_type")) {
    std::string label = node_label(string_member(details, "node_id"), string_member(details, "node_type"));
    std::string type = string_member(details, "exception_type");
    std::string message = string_member(details, "exception_message");
    // The message goes in before the traceback because the final cap cuts from the end: what
    // failed is kept ahead of where.
    append_lines(lines, label + ": " + (type.empty() ? "" : type + ": ") + message);
    if (auto tb = details.find("traceback_tail"); tb != details.end()) {
      // The traceback comes as a list or as one string; the list is joined first because an entry
      // can itself hold several lines, and the limit of 6 applies to lines, not entries.
      std::string frames;
      if (tb->is_array()) {
        for (const auto& frame : *tb) {
          if (frame.is_string()) frames += frame.get<std::string>() + "\n";
        }
      } else if (tb->is_string()) {
        frames = tb->get<std::string>();
      }
      for (auto& line : last_lines(frames, 6)) lines.push_back(std::move(line));
    }
  } else if (auto log = details.find("log"); log != details.end() && log->is_string()) {
    lines = last_lines(log->get<std::string>(), 15);
  }
  if (lines.size() > kMaxCauseLines) lines.erase(lines.begin() + kMaxCauseLines, lines.end());
  std::string cause;
  for (const auto& line : lines) cause += (cause.empty() ? "" : "\n") + line;
  return cause;
}

}  // namespace movelta
