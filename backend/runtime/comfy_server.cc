/*
 * Talks to a ComfyUI server over HTTP and turns its JSON into plain values or into errors that
 * carry the server's address. The GET methods that want JSON go through get_json, and two free
 * readers then check the shape of the larger answers without touching the network. A reader fails
 * with a bare phrase such as "no list of devices", which the calling method completes into a
 * sentence through answered. The methods are const and share only the address and the wait limits,
 * so the caller carries the state: the id from queue_prompt goes into is_running, prompt_outputs
 * or cancel_prompt, and each file from prompt_outputs into download.
 */
#include "backend/runtime/comfy_server.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>

#include "backend/core/decimal.h"
#include "backend/core/json_reader.h"
#include "backend/runtime/comfycli.h"
#include "backend/runtime/http.h"

namespace movelta {

namespace {

// ComfyUI's own default for --max-upload-size, in its MB of 1024 * 1024 bytes.
constexpr double kDefaultMaxUploadMB = 100;

// The first line of an error answer's body, short enough for a message.
std::string first_line(std::string_view body) {
  // Leading blank lines are skipped too, so a body of "\n\nBad gateway\n" gives "Bad gateway". A
  // body of nothing but whitespace gives an empty string, which refused relies on to leave out the
  // colon.
  size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  body.remove_prefix(start);
  std::string_view line = body.substr(0, body.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  constexpr size_t kLimit = 200;
  if (line.size() > kLimit) return std::string(line.substr(0, kLimit)) + "...";
  return std::string(line);
}

// "cuda 24 GB" from one entry of system_stats' devices. The CPU's and
// Apple's memory is the machine's RAM, not the device's own, so they go
// without a size.
std::optional<std::string> device_text(const Json& device) {
  // The key is checked before it is read because operator[] on a const Json must not be given an
  // absent key. No text at all makes read_system_stats fail, while a missing size only shortens
  // the text.
  if (!device.is_object() || !device.contains("type") || !device["type"].is_string()) return std::nullopt;
  std::string type = device["type"].get<std::string>();
  if (type == "cpu" || type == "mps") return type;
  // Both branches yield a temporary, so this is a copy whose life the reference extends to the end
  // of the function; an absent size becomes null and fails the number check below.
  const Json& vram = device.contains("vram_total") ? device["vram_total"] : Json();
  // No device has a petabyte: a size past that is no size (and would not
  // fit the integer it is written from).
  constexpr double kMostBytes = 1e15;
  if (!vram.is_number() || !(vram.get<double>() > 0 && vram.get<double>() < kMostBytes)) return type;
  // Rounded to whole units of 1024^3 bytes: 25757220864 bytes is 23.99 and shows as 24. The floor
  // of 1 in the next line keeps a device with 300 MB from showing as "0 GB".
  const double gb = std::round(vram.get<double>() / (1024.0 * 1024.0 * 1024.0));
  return type + " " + std::to_string(static_cast<long long>(std::max(gb, 1.0))) + " GB";
}

// The value ComfyUI's argument parser would take for --max-upload-size:
// the last one given, as "--max-upload-size N" or "--max-upload-size=N".
std::optional<std::string> max_upload_argument(const Json& argv) {
  constexpr std::string_view kFlag = "--max-upload-size";
  std::optional<std::string> value;
  // The scan runs to the end instead of stopping at the first match, so a later flag overwrites an
  // earlier one. The caller must have checked that argv is an array.
  for (size_t i = 0; i < argv.size(); ++i) {
    if (!argv[i].is_string()) continue;
    const std::string& arg = argv[i].get_ref<const std::string&>();
    if (arg == kFlag && i + 1 < argv.size() && argv[i + 1].is_string()) {
      value = argv[i + 1].get<std::string>();
    } else if (arg.starts_with(kFlag) && arg.size() > kFlag.size() && arg[kFlag.size()] == '=') {
      // The '=' check above keeps a longer flag that merely starts with the same letters from
      // matching. "--max-upload-size=" with nothing after it yields an empty string, not an absent
      // value, so it still reaches the caller's number check.
      value = arg.substr(kFlag.size() + 1);
    }
  }
  return value;
}

}  // namespace

// Walks both ids with a cursor each, comparing digit runs as numbers and other characters one by
// one. For "5:3" and "5:10" the runs "5" and the colons tie, then "3" is shorter than "10", so
// "5:3" comes first. std::sort needs this to be a strict order.
bool node_id_less(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      std::string_view na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      // For a run of zeros find_first_not_of returns npos, which min turns into the run's length:
      // "0" and "00" both become empty and compare equal.
      na.remove_prefix(std::min(na.find_first_not_of('0'), na.size()));
      nb.remove_prefix(std::min(nb.find_first_not_of('0'), nb.size()));
      // Without leading zeros the longer run is the larger number, and runs of equal length order
      // by their characters. Nothing is converted to an integer, so a run of any length cannot
      // overflow.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      // The cursors may advance by different amounts: "007" against "7" moves one by three and the
      // other by one.
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // One id is used up here, so the one with nothing left comes first: "5" before "5:3".
  if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
  return a < b;  // equal but for leading zeros: still a strict order
}

// Fails on the first device it cannot read instead of skipping it. Several devices are joined in
// the server's order, as in "cuda 24 GB, cpu".
Read<ComfyServerStats> read_system_stats(const Json& stats) {
  using R = Read<ComfyServerStats>;
  if (!stats.is_object()) return R::fail("no JSON object");
  if (!stats.contains("devices") || !stats["devices"].is_array() || stats["devices"].empty()) {
    return R::fail("no list of devices");
  }
  ComfyServerStats out;
  for (size_t i = 0; i < stats["devices"].size(); ++i) {
    const Json& device = stats["devices"][i];
    // The member is named, never printed: the server's JSON may be anything.
    const std::string member = "devices[" + std::to_string(i) + "]";
    if (!device.is_object()) return R::fail(member + " is a JSON " + device.type_name() + ", not a device");
    auto text = device_text(device);
    if (!text) return R::fail(member + " is a device without a type");
    if (!out.device.empty()) out.device += ", ";
    out.device += *text;
  }

  // Stands when argv is absent, is no array or does not hold the flag; 100 then becomes 104857600
  // bytes.
  double mb = kDefaultMaxUploadMB;
  const Json* argv = nullptr;
  if (stats.contains("system") && stats["system"].is_object() && stats["system"].contains("argv")) {
    // Points into `stats` without copying, so it is valid only as long as the caller's object.
    argv = &stats["system"]["argv"];
  }
  if (argv && argv->is_array()) {
    if (auto given = max_upload_argument(*argv)) {
      auto value = parse_decimal(*given);
      // A flag that is present but unreadable, zero or negative is an error. Falling back to the
      // default would report a limit the server was not started with.
      if (!value || *value <= 0) return R::fail("--max-upload-size `" + *given + "`, which is no size in MB");
      mb = *value;
    }
  }
  // As the server computes its limit: round(MB * 1024 * 1024).
  out.max_upload_bytes = static_cast<std::uint64_t>(std::llround(mb * 1024 * 1024));
  return R::ok(std::move(out));
}

Read<std::vector<ComfyOutputFile>> read_prompt_outputs(const Json& history, const std::string& prompt_id) {
  using R = Read<std::vector<ComfyOutputFile>>;
  if (!history.is_object()) return R::fail("no JSON object");
  // Also the path taken for an empty object, for which prompt_outputs replaces this phrase with a
  // fuller message.
  if (!history.contains(prompt_id)) return R::fail("no record of prompt " + prompt_id);
  const Json& entry = history[prompt_id];
  if (!entry.is_object() || !entry.contains("outputs") || !entry["outputs"].is_object()) {
    return R::fail("no outputs for prompt " + prompt_id);
  }
  const Json& outputs = entry["outputs"];
  std::vector<std::string> node_ids;
  for (const auto& [id, _] : outputs.items()) node_ids.push_back(id);
  // The JSON object iterates its keys as text, which puts "10" before "9"; sorting the ids
  // restores node order.
  std::sort(node_ids.begin(), node_ids.end(), node_id_less);

  std::vector<ComfyOutputFile> files;
  for (const std::string& id : node_ids) {
    const Json& node = outputs[id];
    if (!node.is_object()) return R::fail("node " + id + "'s outputs are no JSON object");
    for (const auto& [kind, list] : node.items()) {
      // A kind whose value is no list holds no files and is passed over, whereas a node that is no
      // object fails the whole read.
      if (!list.is_array()) continue;
      for (const Json& item : list) {
        if (kind == "result" && item.is_string()) {
          // Preview3D reports the model it shows only by its path in the
          // output folder ("preview3d_1.glb", "3d/x.glb").
          const std::string path = item.get<std::string>();
          // Splits at the last slash: "3d/x.glb" gives the name "x.glb" in subfolder "3d", and
          // "preview3d_1.glb" has an empty subfolder. A path that ends in a slash names no file
          // and is dropped.
          const size_t slash = path.rfind('/');
          const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
          if (name.empty()) continue;
          files.push_back({id, kind, name, slash == std::string::npos ? "" : path.substr(0, slash), "output"});
          continue;
        }
        if (!item.is_object() || !item.contains("filename") || !item["filename"].is_string() ||
            item["filename"].get_ref<const std::string&>().empty()) {
          continue;
        }
        // A member that is absent or no string takes the default, so a record with only a filename
        // is looked for at the top of the output folder.
        auto text_of = [&](const char* key, const char* absent) {
          return item.contains(key) && item[key].is_string() ? item[key].get<std::string>() : std::string(absent);
        };
        files.push_back({id, kind, item["filename"].get<std::string>(), text_of("subfolder", ""),
                         text_of("type", "output")});
      }
    }
  }
  return R::ok(std::move(files));
}

BackendError ComfyServer::answered(const std::string& request, const std::string& what) const {
  return BackendError::other("the ComfyUI server at " + address.url + " answered " + request + " with " + what);
}

// The status stands alone when the body has no text: "HTTP 502", otherwise "HTTP 502: " and the
// line.
BackendError ComfyServer::refused(const std::string& request, const HttpResponse& response) const {
  const std::string line = first_line(response.body);
  return answered(request, "HTTP " + std::to_string(response.status) + (line.empty() ? "" : ": " + line));
}

// `path` is appended to the address as it is, so it must begin with a slash and have its variable
// parts escaped already. A transport error is passed on unchanged; a wrong status or a bad body
// gets the server's address and the request added.
Result<Json> ComfyServer::get_json(const std::string& path) const {
  auto answer = http_get(address.url + path, timeout);
  if (!answer) return std::move(answer).error();
  const std::string request = "GET " + path;
  // Checked before parsing, so that an error page that is not JSON is reported by its status and
  // text, not as a parse error.
  if (answer->status != 200) return refused(request, *answer);
  std::string error;
  auto value = parse_json(answer->body, &error);
  if (!value) return answered(request, "no valid JSON (" + error + ")");
  return std::move(*value);
}

Result<ComfyServerStats> ComfyServer::system_stats() const {
  auto stats = get_json("/system_stats");
  if (!stats) return std::move(stats).error();
  auto read = read_system_stats(*stats);
  if (!read) return answered("GET /system_stats", read.error);
  return std::move(*read.value);
}

Result<std::set<std::string>> ComfyServer::node_classes() const {
  auto info = get_json("/object_info");
  if (!info) return std::move(info).error();
  if (!info->is_object()) return answered("GET /object_info", "no JSON object");
  std::set<std::string> classes;
  // Only the keys matter here: /object_info is keyed by class name, and the descriptions are
  // discarded.
  for (const auto& [name, _] : info->items()) classes.insert(name);
  return classes;
}

Status ComfyServer::require_node_classes(const std::set<std::string>& available,
                                         const std::vector<std::string>& required) const {
  std::vector<std::string> missing;
  for (const auto& name : required) {
    // The search through `missing` names a class once however often it is required, while keeping
    // the order in which it was first asked for.
    if (!available.contains(name) && std::find(missing.begin(), missing.end(), name) == missing.end()) {
      missing.push_back(name);
    }
  }
  if (missing.empty()) return Status::success();
  std::string names;
  for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
  return BackendError::other("the server at " + address.url + " lacks nodes: " + names);
}

Result<std::vector<ComfyOutputFile>> ComfyServer::prompt_outputs(const std::string& prompt_id) const {
  // The id is escaped for the URL only; the lookup in the answer uses it as given.
  const std::string path = "/history/" + url_query_escape(prompt_id);
  auto history = get_json(path);
  if (!history) return std::move(history).error();
  auto read = read_prompt_outputs(*history, prompt_id);
  if (!read) {
    // An empty object means that the server answered properly but knows no such prompt, which
    // deserves a different message from an answer of the wrong shape.
    if (history->is_object() && history->empty()) {
      return BackendError::other("the ComfyUI server at " + address.url + " has no record of prompt " + prompt_id +
                                 ": it is unknown there, unfinished, or its history was cleared");
    }
    return answered("GET " + path, read.error);
  }
  return std::move(*read.value);
}

Result<std::string> ComfyServer::upload(const fs::path& file) const {
  const std::string request = "POST /upload/image";
  const std::string name = file.filename().string();
  // The transfer runs under download_limits and not `timeout`, since a large file may need far
  // longer than a JSON answer.
  auto answer = http_post_file(address.url + "/upload/image", {{"overwrite", "true"}, {"type", "input"}},
                               {"image", file, name}, download_limits);
  if (!answer) return std::move(answer).error();
  if (answer->status != 200) return refused(request, *answer);
  std::string error;
  auto reply = parse_json(answer->body, &error);
  if (!reply) return answered(request, "no valid JSON (" + error + ")");
  if (!reply->is_object() || !reply->contains("name") || !(*reply)["name"].is_string() ||
      (*reply)["name"].get_ref<const std::string&>().empty()) {
    return answered(request, "no name for the file");
  }
  // Taken from the reply and not from `name`, because the server decides what the file is called.
  // With subfolder "clips" and name "a.mp4" the result is "clips/a.mp4".
  std::string stored = (*reply)["name"].get<std::string>();
  // A subfolder is part of the name workflows load it by.
  if (auto sub = reply->find("subfolder"); sub != reply->end() && sub->is_string() && !sub->get_ref<const std::string&>().empty()) {
    stored = sub->get<std::string>() + "/" + stored;
  }
  return stored;
}

// A failed request or an unexpected answer also gives false, so false does not prove that the
// prompt has finished.
bool ComfyServer::is_running(const std::string& prompt_id) const {
  auto queue = get_json("/queue");
  if (!queue || !queue->is_object()) return false;
  const auto running = queue->find("queue_running");
  if (running == queue->end() || !running->is_array()) return false;
  // Each entry: [number, prompt_id, prompt, extra_data, outputs_to_execute].
  return std::any_of(running->begin(), running->end(), [&](const Json& entry) {
    return entry.is_array() && entry.size() > 1 && entry[1] == prompt_id;
  });
}

Status ComfyServer::download(const ComfyOutputFile& file, const fs::path& destination) const {
  // Each value is escaped by itself, leaving the separators between the parameters intact. The
  // three together identify the file, since the same name may exist in several folders.
  const std::string path = "/view?filename=" + url_query_escape(file.filename) +
                           "&subfolder=" + url_query_escape(file.subfolder) + "&type=" + url_query_escape(file.type);
  auto answer = http_get_to_file(address.url + path, destination, download_limits);
  if (!answer) return std::move(answer).error();
  if (answer->status != 200) return refused("GET " + path, *answer);
  return Status::success();
}

Json node_errors_list(const Json& node_errors) {
  Json list = Json::array();
  // Anything but an object, such as an empty array, counts as no errors and gives an empty list.
  if (!node_errors.is_object()) return list;
  std::vector<std::string> ids;
  for (const auto& [id, _] : node_errors.items()) ids.push_back(id);
  std::sort(ids.begin(), ids.end(), node_id_less);
  for (const std::string& id : ids) {
    const Json& record = node_errors[id];
    // A bare value instead of a record still names its node.
    Json entry = record.is_object() ? record : Json{{"errors", record.is_array() ? record : Json::array({record})}};
    // Set last, so the key wins over any "node_id" the record already had. An entry "4": "bad"
    // becomes a record with errors ["bad"] and node_id "4".
    entry["node_id"] = id;
    list.push_back(std::move(entry));
  }
  return list;
}

Result<QueuedPrompt> ComfyServer::queue_prompt(const Json& workflow, const std::string& client_id) const {
  const std::string request = "POST /prompt";
  auto answer = http_post_json(address.url + "/prompt", Json{{"prompt", workflow}, {"client_id", client_id}}.dump(),
                               timeout);
  if (!answer) return std::move(answer).error();
  std::string error;
  // Parsed before the status is looked at, because a 400 explains itself in its JSON. A parse
  // failure is kept and reported only if the status turns out to be 200.
  const std::optional<Json> reply = parse_json(answer->body, &error);
  if (answer->status == 400 && reply && reply->is_object()) {
    const Json rejected = node_errors_list(reply->value("node_errors", Json::object()));
    if (!rejected.empty()) {
      // failure_cause looks for node errors under "details", hence the wrapping. It limits how
      // many lines it returns, while the count in the message covers each rejected node, one with
      // two errors counting once.
      const std::string cause = failure_cause(Json{{"details", {{"node_errors", rejected}}}});
      return BackendError::other("Workflow has " + std::to_string(rejected.size()) + " validation error(s)\n" + cause);
    }
    // A refusal of the whole graph: {"error": {"type", "message", "details"}}.
    if (auto e = reply->find("error"); e != reply->end() && e->is_object() && e->contains("message") &&
                                       (*e)["message"].is_string()) {
      std::string why = (*e)["message"].get<std::string>();
      if (auto d = e->find("details"); d != e->end() && d->is_string() && !d->get_ref<const std::string&>().empty()) {
        why += ": " + d->get<std::string>();
      }
      // The message and its details are joined before the cut, so together they are held to one
      // line of 200 bytes plus the dots.
      return answered(request, "HTTP 400: " + first_line(why));
    }
  }
  // Also reached by a 400 whose body held neither node errors nor a readable message.
  if (answer->status != 200) return refused(request, *answer);
  if (!reply) return answered(request, "no valid JSON (" + error + ")");
  if (!reply->is_object() || !reply->contains("prompt_id") || !(*reply)["prompt_id"].is_string() ||
      (*reply)["prompt_id"].get_ref<const std::string&>().empty()) {
    return answered(request, "no prompt id");
  }
  QueuedPrompt queued;
  queued.prompt_id = (*reply)["prompt_id"].get<std::string>();
  // The prompt is queued even when some nodes were refused, so those go back to the caller beside
  // the id and not as an error.
  queued.warnings = node_errors_list(reply->value("node_errors", Json::object()));
  return queued;
}

// Removes the prompt from the queue first and interrupts second: if it starts running between the
// two requests, the second still reaches it. In the other order it could start after the interrupt
// and escape both. Both results are dropped.
void ComfyServer::cancel_prompt(const std::string& prompt_id) const {
  // Applies to each request separately and replaces the much longer `timeout`, so an unresponsive
  // server holds the caller for about ten seconds at most.
  constexpr std::chrono::seconds kCancelTimeout{5};
  (void)http_post_json(address.url + "/queue", Json{{"delete", {prompt_id}}}.dump(), kCancelTimeout);
  (void)http_post_json(address.url + "/interrupt", Json{{"prompt_id", prompt_id}}.dump(), kCancelTimeout);
}

}  // namespace movelta
