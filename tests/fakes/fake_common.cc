/*
 * Takes a double through one scripted call, and separately works out the node order of a workflow.
 * begin_call logs the call, and the number of earlier log lines of the same tool picks the script
 * entry that the later steps read. A URL's entry has to be merged before run_common, which may
 * already end the process; otherwise finish ends it. The count lives only in the log file, so
 * deleting that file starts the tools again at their first entries.
 */
#include "fake_common.h"

#include <fcntl.h>
#include <unistd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace fake {

std::string fake_dir() {
  const char* d = std::getenv("MOVELTA_FAKE_DIR");
  return d ? d : "";
}

// One write may take only part of the data, so the loop resumes at the offset reached. An
// interrupted write is tried again; after another error the rest is dropped and the caller is not
// told.
void write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// Null keeps an unset variable apart from one that is set but empty.
static Json env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return v ? Json(v) : Json(nullptr);
}

int log_invocation(const std::string& tool, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  return log_call(tool, args);
}

int log_call(const std::string& tool, const std::vector<std::string>& args) {
  std::string dir = fake_dir();
  if (dir.empty()) return 0;
  Json entry;
  entry["tool"] = tool;
  entry["argv"] = args;
  std::error_code ec;
  entry["cwd"] = std::filesystem::current_path(ec).string();
  Json env = Json::object();
  for (const char* name : {"PATH", "CONDA_PREFIX", "VIRTUAL_ENV", "UV_TOOL_DIR", "UV_TOOL_BIN_DIR", "HOME",
                           "XDG_CACHE_HOME", "HF_HOME", "UV_CACHE_DIR", "HF_HUB_OFFLINE", "PYTHONDONTWRITEBYTECODE"}) {
    env[name] = env_or_null(name);
  }
  // Any comfy-cli setting the double was started with.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // Only the first '=' separates, so COMFY_X=a=b is stored as "COMFY_X": "a=b".
    if (entry.rfind("COMFY_", 0) == 0) env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  }
  entry["env"] = env;
  entry["pid"] = static_cast<long>(::getpid());
  // The count below reads line by line, so an entry must stay on one line. Bytes that are not
  // UTF-8 are replaced, because dump would otherwise throw on such an argument.
  std::string line = entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";

  // Count this tool's earlier calls and append, under an exclusive lock so
  // that concurrent doubles keep a consistent log.
  std::string path = dir + "/log.jsonl";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return 0;
  struct flock lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  while (::fcntl(fd, F_SETLKW, &lk) < 0 && errno == EINTR) {
  }
  int index = 0;
  {
    std::ifstream in(path);
    std::string l;
    while (std::getline(in, l)) {
      // A line that does not parse becomes a discarded value instead of an exception and is not
      // counted. This call's own line is written after the loop, so a tool's first call gets 0.
      Json e = Json::parse(l, nullptr, false);
      if (e.is_object() && e.value("tool", "") == tool) ++index;
    }
  }
  write_all(fd, line);
  ::close(fd);
  return index;
}

Json script(const std::string& tool) {
  std::string dir = fake_dir();
  if (dir.empty()) return Json::object();
  std::ifstream in(dir + "/" + tool + ".json");
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  Json j = Json::parse(ss.str(), nullptr, false);
  // A malformed script counts as an absent one.
  return j.is_discarded() ? Json::object() : j;
}

Json script_for_call(const Json& s, int index) {
  if (s.is_object() && s.contains("calls") && s["calls"].is_array() && !s["calls"].empty()) {
    const Json& calls = s["calls"];
    // With "calls" [a, b], index 0 gives a, 1 gives b, and 5 gives b again.
    return index < static_cast<int>(calls.size()) ? calls[index] : calls.back();
  }
  return s;
}

Json begin_call(const std::string& tool, int argc, char** argv) {
  int index = log_invocation(tool, argc, argv);
  Json call = script_for_call(script(tool), index);
  // Callers use value(), which throws on anything but an object, so other JSON is turned into {}
  // here.
  return call.is_object() ? call : Json::object();
}

void apply_url_entry(Json& call, const std::string& url) {
  if (!call.contains("urls") || !call["urls"].is_object()) return;
  for (auto& [suffix, entry] : call["urls"].items()) {
    // The length test must come first, as the subtraction would wrap around for a suffix longer
    // than the URL. Keys are visited in sorted order and the first match wins.
    if (url.size() >= suffix.size() && url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0) {
      for (auto& [k, v] : entry.items()) call[k] = v;
      return;
    }
  }
}

void run_common(const Json& call) {
  sleep_ms(call.value("delay_ms", 0L));
  if (call.contains("stderr")) {
    for (const auto& line : call["stderr"]) write_all(2, line.get<std::string>() + "\n");
  }
  // With neither a signal nor a non-zero exit this returns, and the double goes on to its own
  // work.
  if (call.contains("signal") || call.value("exit", 0) != 0) finish(call);
}

std::string self_dir(const std::string& argv0) {
  std::error_code ec;
  // The tar and uv doubles look for their siblings beside the real program, so links are resolved
  // before the folder is taken.
  if (argv0.find('/') != std::string::npos) return std::filesystem::canonical(argv0, ec).parent_path().string();
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  // The end itself is included so that an empty last element, meaning the current folder, is tried
  // too. For "/a:/b" start runs 0, 3, then 6, which ends the search.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::filesystem::path candidate = std::filesystem::path(p.substr(start, end - start)) / argv0;
    if (::access(candidate.c_str(), X_OK) == 0) return std::filesystem::canonical(candidate, ec).parent_path().string();
    start = end + 1;
  }
  return {};
}

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The signal's default action is restored first, as an ignored signal would not end the process.
// If the signal does not end it, the exit code does: "exit" wins over default_exit even when it is
// 0. _Exit runs no destructors, so a caller must close its file streams before calling this.
void finish(const Json& call, int default_exit) {
  if (call.is_object() && call.contains("signal")) {
    int sig = call["signal"].get<int>();
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
  }
  int code = default_exit;
  if (call.is_object() && call.contains("exit")) code = call["exit"].get<int>();
  std::_Exit(code);
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  // A last unpaired digit is ignored: "486" gives "H". A pair that std::stoi cannot read at all
  // throws.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::vector<std::pair<std::string, Json>> workflow_nodes(const Json& workflow) {
  std::vector<std::pair<std::string, Json>> nodes;
  if (!workflow.is_object()) return nodes;
  for (auto& [id, node] : workflow.items()) nodes.emplace_back(id, node);
  auto numeric = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Comparing length before text orders numeric ids without converting them, so a long id cannot
  // overflow: "10", "b", "2" become "2", "10", "b".
  std::sort(nodes.begin(), nodes.end(), [&](const auto& a, const auto& b) {
    bool na = numeric(a.first), nb = numeric(b.first);
    if (na != nb) return na;
    if (na && a.first.size() != b.first.size()) return a.first.size() < b.first.size();
    return a.first < b.first;
  });
  return nodes;
}

// Names must match exactly. An output class missing from this list is not a starting point for
// execution_order while a listed one is present.
bool is_output_class(const std::string& class_type) {
  static const char* const kOutputs[] = {"SaveImage", "PreviewImage", "Preview3D", "VHS_VideoCombine", "SMPLToGLB"};
  return std::find(std::begin(kOutputs), std::end(kOutputs), class_type) != std::end(kOutputs);
}

static bool is_link(const Json& value) {
  // ["4", 0] is a link to node "4"; a plain pair such as [512, 512] is not.
  return value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_number_integer();
}

std::vector<std::string> execution_order(const Json& workflow) {
  std::vector<std::string> order;
  if (!workflow.is_object()) return order;
  static const Json kNoInputs = Json::object();
  auto class_of = [&](const std::string& id) {
    const Json& node = workflow[id];
    return node.is_object() ? node.value("class_type", "") : std::string();
  };
  // Returns a reference, so the fallback object is static. The id must exist, since indexing a
  // const object with an absent key is undefined.
  auto inputs_of = [&](const std::string& id) -> const Json& {
    const Json& node = workflow[id];
    return node.is_object() && node.contains("inputs") && node["inputs"].is_object() ? node["inputs"] : kNoInputs;
  };
  std::vector<std::string> outputs;
  for (auto& [id, node] : fake::workflow_nodes(workflow)) {
    if (is_output_class(class_of(id))) outputs.push_back(id);
  }
  if (outputs.empty()) {
    std::set<std::string> used;
    for (auto& [id, node] : workflow.items()) {
      for (auto& [name, value] : inputs_of(id).items()) {
        if (is_link(value)) used.insert(value[0].get<std::string>());
      }
    }
    for (auto& [id, node] : fake::workflow_nodes(workflow)) {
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
      // Skips nodes an earlier path has added, and links to ids the workflow lacks.
      if (std::find(pending.begin(), pending.end(), id) != pending.end() || !workflow.contains(id)) continue;
      pending.push_back(id);
      for (auto& [name, value] : inputs_of(id).items()) {
        if (!is_link(value)) continue;
        stack.push_back(value[0].get<std::string>());
        links.emplace_back(value[0].get<std::string>(), id);
      }
    }
    for (const auto& [from, to] : links) {
      // Two links between the same nodes count once, because the source releases its waiter only
      // once. A missing source is not counted either, or its waiter would never be ready.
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
  // Say output 9 takes from 3, and 3 from 1 and then 2: pending is 9, 3, 2, 1 and the order
  // becomes 2, 1, 3, 9.
  while (!pending.empty()) {
    std::vector<std::string> ready;
    for (const auto& id : pending) {
      if (waits[id] == 0) ready.push_back(id);
    }
    // The nodes picked before this point are still returned, so the order may be partial.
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

}  // namespace fake
