// Double of the ComfyUI server's HTTP API and websocket, started in the
// background by the comfy-cli double's `launch` (as the real one starts
// ComfyUI), or by a test.
//
//   comfyui_server --port P [--] ARGS...
//
// listens on 127.0.0.1:P, each connection on a thread of its own, and answers
//   GET /system_stats  {"system": {..., "argv": ["main.py", ARGS...]}, "devices": [...]}
//   GET /object_info   one entry per node class it knows
//   GET /ws?clientId=C the websocket of client C (ComfyUI's messages, below)
//   POST /prompt       {"prompt": GRAPH, "client_id": C}: checks GRAPH as
//                      ComfyUI does, answers {"prompt_id", "number",
//                      "node_errors"} and runs it, one prompt at a time,
//                      telling client C on its websocket
//   GET /history/ID    the record of a prompt it ran, {} for any other
// and, when ARGS hold "--base-directory B" (a server elsewhere, with folders
// of its own),
//   GET /view?filename=F&subfolder=S&type=T   the file B/T/S/F
// and 404 for anything else. The classes are those of Movelta's workflows
// unless $MOVELTA_FAKE_DIR/comfyui_server.json says otherwise:
//   {"missing_nodes": ["SMPLToGLB"]}   leaves these out
//   {"object_info_status": 500}        answers /object_info with that status
//   {"bodies": {"/system_stats": F}}   answers that path with 200 and the
//                                      bytes of file F instead
//   {"endless": ["/view"]}             answers that path with 200 and bytes
//                                      that never end (no length given)
//   {"trickle": ["/view"]}             answers that path with 200 and a
//                                      length of 1 MB, then a byte every
//                                      100 ms
//   {"running": "PROMPT_ID"}           GET /queue names it as running
//   {"prompt": {...}}                  how POST /prompt answers and runs
//   {"ws": {...}}                      how the websocket behaves
// (both in tests/fakes/README.md). POST /interrupt interrupts the prompt it
// names when it is the one running, POST /queue answers 200; POST
// /upload/image stores the form's file in B/input (with --base-directory B)
// and answers its name; every POST is logged, path and JSON body (an upload:
// its file's name and size), to $MOVELTA_FAKE_DIR/comfyui_server_posts.jsonl.
// It ends on SIGTERM, or by itself once $MOVELTA_FAKE_DIR is gone (the test
// that made it has ended) or after ten minutes without a request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_common.h"

#ifndef POLLRDHUP
#define POLLRDHUP POLLHUP  // where a peer's leaving is not told apart (macOS)
#endif

using fake::Json;

namespace {

const char* const kNodeClasses[] = {
    "LoadVideo", "GetVideoComponents", "CheckpointLoaderSimple", "CLIPTextEncode", "MaskToImage",
    "Preview3D", "SaveImage", "EmptyImage", "SAM3_VideoTrack", "SAM3_TrackToMask", "SAM3DBody_Loader",
    "SAM3DBody_Predict", "SAM3DBody_Smooth", "BuildPoseFile", "VHS_VideoCombine", "LoadGVHMRModels",
    "GVHMRInference", "SMPLToGLB",
};

std::string response(int status, const std::string& body, const char* type = "application/json") {
  std::string reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 400 ? "Bad Request" : "Error";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string read_whole(const std::filesystem::path& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The value of a query parameter, percent-decoded ("" when absent).
std::string query_value(const std::string& query, const std::string& name) {
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    if (pair.rfind(name + "=", 0) == 0) {
      std::string raw = pair.substr(name.size() + 1), value;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
          value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          value += raw[i] == '+' ? ' ' : raw[i];
        }
      }
      return value;
    }
    start = end + 1;
  }
  return "";
}

// A request header's value ("" when absent), its name in any case.
std::string header_value(const std::string& head, const std::string& name) {
  std::string lower_head = head;
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string lower_name = name;
  for (char& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower_head.find("\r\n" + lower_name + ":");
  if (at == std::string::npos) return "";
  at += lower_name.size() + 3;
  size_t end = head.find("\r\n", at);
  std::string value = head.substr(at, end - at);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string new_prompt_id() {
  static std::atomic<unsigned> counter{0};
  char id[64];
  std::snprintf(id, sizeof id, "%08x-%04x-4000-8000-%012llx", static_cast<unsigned>(::getpid()), ++counter,
                static_cast<unsigned long long>(now_ms()));
  return id;
}

// ---------------------------------------------------------------------------
// WebSocket frames, as a server writes them (unmasked) and reads a client's
// (masked).

enum Opcode { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

std::string frame(int opcode, const std::string& payload, bool fin = true) {
  std::string out(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint64_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  return out + payload;
}

bool read_exactly(int fd, std::string& into, size_t n) {
  into.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, into.data() + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

struct ClientFrame {
  int opcode = 0;
  std::string payload;
};

// The next frame a client sends; false at the end of the connection or a
// frame no client sends (unmasked, or larger than a megabyte).
bool read_client_frame(int fd, ClientFrame& out) {
  std::string head;
  if (!read_exactly(fd, head, 2)) return false;
  out.opcode = head[0] & 0x0f;
  const bool masked = head[1] & 0x80;
  uint64_t n = head[1] & 0x7f;
  std::string ext;
  if (n == 126) {
    if (!read_exactly(fd, ext, 2)) return false;
    n = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
  } else if (n == 127) {
    if (!read_exactly(fd, ext, 8)) return false;
    n = 0;
    for (char c : ext) n = (n << 8) | static_cast<unsigned char>(c);
  }
  if (!masked || n > (1u << 20)) return false;
  std::string mask;
  if (!read_exactly(fd, mask, 4) || !read_exactly(fd, out.payload, n)) return false;
  for (size_t i = 0; i < out.payload.size(); ++i) out.payload[i] ^= mask[i % 4];
  return true;
}

std::string accept_for(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length)));
  return out;
}

// ---------------------------------------------------------------------------
// The server's state, shared by its connections and its runner.

// A client's websocket, written by its own thread and the runner's.
struct Peer {
  int fd = -1;
  std::string client_id;
  Json script;  // the "ws" section when it connected
  std::mutex write_mutex;
  bool ended = false;        // nothing more is sent
  int run_messages = 0;      // messages of runs sent so far
  std::mutex pong_mutex;
  std::condition_variable pong_cv;
  std::optional<std::string> pong;
};

struct PromptJob {
  std::string prompt_id;
  std::string client_id;
  Json prompt;
  Json script;  // the "prompt" section when it was posted
  // Without a "prompt" section: the comfy-cli double's "run" entry for this
  // prompt, which describes a job's run (tests/fakes/README.md).
  std::optional<Json> run;
  bool overlapped = false;  // posted while another ran, to a server scripted "exclusive"
  int number = 0;
  std::shared_ptr<std::promise<void>> done;
};

struct Server {
  std::string fake_dir;
  int port = 0;
  Json argv;  // what /system_stats reports
  std::mutex mutex;
  std::condition_variable queued_cv;
  std::map<std::string, std::shared_ptr<Peer>> peers;
  std::map<std::string, Json> history;
  std::deque<PromptJob> queue;
  std::string running;
  std::set<std::string> interrupted;
  int number = 0;
  std::atomic<long long> last_request_ms{now_ms()};
  std::mutex log_mutex;

  void log(const std::string& file, const Json& line) {
    if (fake_dir.empty()) return;
    std::lock_guard lock(log_mutex);
    std::ofstream(fake_dir + "/" + file, std::ios::app) << line.dump() << "\n";
  }
};

Server g_server;

void write_to(Peer& peer, const std::string& bytes) {
  std::lock_guard lock(peer.write_mutex);
  if (!peer.ended) fake::write_all(peer.fd, bytes);
}

// Ends a peer's websocket as its script says once it has sent `end_after`
// messages of runs: "close" (a close frame, code 1001, then the end of the
// connection), "drop" (the end alone) or "silent" (nothing more, the
// connection left open).
void end_peer(Peer& peer, const std::string& how) {
  std::lock_guard lock(peer.write_mutex);
  if (peer.ended) return;
  peer.ended = true;
  if (how == "close") fake::write_all(peer.fd, frame(kClose, std::string("\x03\xe9", 2) + "going away"));
  if (how != "silent") ::shutdown(peer.fd, SHUT_RDWR);
}

std::shared_ptr<Peer> peer_of(const std::string& client_id) {
  std::lock_guard lock(g_server.mutex);
  auto it = g_server.peers.find(client_id);
  return it == g_server.peers.end() ? nullptr : it->second;
}

// Sends one of ComfyUI's messages, {"type", "data"}, to a client (to every
// client when none is named, as ComfyUI broadcasts).
void send_message(const std::string& client_id, const std::string& type, const Json& data, bool of_run = true) {
  std::vector<std::shared_ptr<Peer>> to;
  {
    std::lock_guard lock(g_server.mutex);
    if (client_id.empty()) {
      for (auto& [_, p] : g_server.peers) to.push_back(p);
    } else if (auto it = g_server.peers.find(client_id); it != g_server.peers.end()) {
      to.push_back(it->second);
    }
  }
  const std::string text = Json{{"type", type}, {"data", data}}.dump();
  for (auto& peer : to) {
    write_to(*peer, frame(kText, text));
    if (!of_run) continue;
    const Json& ws = peer->script;
    if (ws.contains("end_after") && ++peer->run_messages >= ws["end_after"].get<int>()) {
      end_peer(*peer, ws.value("end", "close"));
    }
  }
}

// A preview as ComfyUI sends one while a node samples: a binary message,
// the event type (1, a preview image) and the format (1, JPEG) as 32-bit
// big-endian numbers, then the image.
void send_preview(const std::string& client_id) {
  if (auto peer = peer_of(client_id)) {
    write_to(*peer, frame(kBinary, std::string("\0\0\0\x01\0\0\0\x01", 8) + "\xff\xd8\xff\xe0 not much of a JPEG"));
  }
}

Json queue_status(int remaining) { return {{"exec_info", {{"queue_remaining", remaining}}}}; }

bool interrupted(const std::string& prompt_id) {
  std::lock_guard lock(g_server.mutex);
  return g_server.interrupted.count(prompt_id) > 0;
}

// Runs one prompt as ComfyUI's executor does, in its order, telling its
// client; the prompt's script may fail a node, interrupt it, hold it, or
// give nodes outputs.
void run_prompt(const PromptJob& job) {
  const std::string& id = job.prompt_id;
  const std::string& client = job.client_id;
  const Json& script = job.script;
  if (auto peer = peer_of(client); peer && peer->script.contains("ping")) {
    // The run waits for the answer to the ping its websocket was sent.
    std::unique_lock lock(peer->pong_mutex);
    peer->pong_cv.wait_for(lock, std::chrono::seconds(10), [&] { return peer->pong.has_value(); });
    if (!peer->pong) end_peer(*peer, "close");
  }
  send_message("", "status", {{"status", queue_status(1)}}, false);
  send_message(client, "execution_start", {{"prompt_id", id}, {"timestamp", now_ms()}});
  const Json cached = script.value("cached", Json::array());
  send_message(client, "execution_cached", {{"nodes", cached}, {"prompt_id", id}, {"timestamp", now_ms()}});
  const Json outputs = script.value("outputs", Json::object());
  Json executed = Json::array();
  Json ui_outputs = Json::object();
  std::string status = "success";
  Json messages = Json::array();
  for (const std::string& node : fake::execution_order(job.prompt)) {
    const Json& entry = job.prompt[node];
    const std::string class_type = entry.value("class_type", "");
    if (std::find(cached.begin(), cached.end(), node) != cached.end()) continue;
    if (script.value("interrupt_at", "") == node || interrupted(id)) {
      Json data = {{"prompt_id", id}, {"node_id", node}, {"node_type", class_type}, {"executed", executed},
                   {"timestamp", now_ms()}};
      send_message("", "execution_interrupted", data);  // ComfyUI tells every client
      messages.push_back({"execution_interrupted", data});
      status = "error";
      break;
    }
    send_message(client, "executing", {{"node", node}, {"display_node", node}, {"prompt_id", id}});
    if (script.contains("hold") && script["hold"].value("node", "") == node) {
      // Held until its file appears or the prompt is interrupted (two minutes at most).
      const std::string file = script["hold"].value("file", "");
      for (int i = 0; i < 12000 && !std::filesystem::exists(file) && !interrupted(id); ++i) fake::sleep_ms(10);
      if (interrupted(id)) {
        Json data = {{"prompt_id", id}, {"node_id", node}, {"node_type", class_type}, {"executed", executed},
                     {"timestamp", now_ms()}};
        send_message("", "execution_interrupted", data);
        messages.push_back({"execution_interrupted", data});
        status = "error";
        break;
      }
    }
    if (script.contains("execution_error") && script["execution_error"].value("node", "") == node) {
      const Json& e = script["execution_error"];
      Json data = {{"prompt_id", id},
                   {"node_id", node},
                   {"node_type", class_type},
                   {"executed", executed},
                   {"exception_message", e.value("exception_message", "")},
                   {"exception_type", e.value("exception_type", "Exception")},
                   {"traceback", e.value("traceback", Json::array())},
                   {"current_inputs", entry.value("inputs", Json::object())},
                   {"current_outputs", executed},
                   {"timestamp", now_ms()}};
      send_message(client, "execution_error", data);
      messages.push_back({"execution_error", data});
      status = "error";
      break;
    }
    for (int step = 1; step <= 2; ++step) {
      send_message(client, "progress", {{"value", step}, {"max", 2}, {"prompt_id", id}, {"node", node}});
      if (step == 1) send_preview(client);
    }
    Json state = {{"value", 2}, {"max", 2}, {"state", "finished"}, {"node_id", node}, {"prompt_id", id},
                  {"display_node_id", node}, {"parent_node_id", nullptr}, {"real_node_id", node}};
    send_message(client, "progress_state", {{"prompt_id", id}, {"nodes", {{node, state}}}});
    if (outputs.contains(node)) {
      send_message(client, "executed",
                   {{"node", node}, {"display_node", node}, {"output", outputs[node]}, {"prompt_id", id}});
      ui_outputs[node] = outputs[node];
    }
    executed.push_back(node);
  }
  if (status == "success") {
    Json data = {{"prompt_id", id}, {"timestamp", now_ms()}};
    send_message(client, "execution_success", data);
    messages.push_back({"execution_success", data});
  }
  // ComfyUI keeps the record once its executor is done, after the run's
  // last message but `executing` no node.
  fake::sleep_ms(script.value("record_delay_ms", 0));
  {
    std::lock_guard lock(g_server.mutex);
    g_server.history[id] = {
        {"prompt", {job.number, id, job.prompt, {{"client_id", client}}, Json::array()}},
        {"outputs", ui_outputs},
        {"status", {{"status_str", status}, {"completed", status == "success"}, {"messages", messages}}},
        {"meta", Json::object()}};
    g_server.running.clear();
  }
  send_message(client, "executing", {{"node", nullptr}, {"prompt_id", id}});
  send_message("", "status", {{"status", queue_status(0)}}, false);
}

// The server's own folder: its --base-directory (the local runtime's
// repository, or a server elsewhere's), or the folder it was started in.
std::filesystem::path base_directory() {
  const Json& argv = g_server.argv;
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--base-directory") return argv[i + 1].get<std::string>();
  }
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

// Waits until `done` holds, `max_ms` at most; false when the prompt was
// interrupted meanwhile (ComfyUI's nodes look for one as they go).
template <class Done>
bool wait_unless_interrupted(const std::string& prompt_id, long max_ms, Done done) {
  const long long until = now_ms() + max_ms;
  while (!done() && now_ms() < until) {
    if (interrupted(prompt_id)) return false;
    fake::sleep_ms(10);
  }
  return !interrupted(prompt_id);
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The scripted result files, written into the server's output folder in
// order, dated as files a run writes are (newer than its start, later files
// newer still): file i at now + i ms unless it gives "mtime_offset_s". Returns each node's files as the
// prompt's record lists them (a file without a "node" under "1").
Json write_scripted_outputs(const Json& outputs) {
  const std::filesystem::path dir = base_directory() / "output";
  std::filesystem::create_directories(dir);
  const auto now = std::chrono::system_clock::now();
  Json by_node = Json::object();
  for (size_t i = 0; i < outputs.size(); ++i) {
    const Json& o = outputs[i];
    const std::filesystem::path dest = dir / o.at("name").get<std::string>();
    std::filesystem::create_directories(dest.parent_path());
    if (o.contains("copy_from")) {
      std::filesystem::copy_file(o["copy_from"].get<std::string>(), dest,
                                 std::filesystem::copy_options::overwrite_existing);
    } else {
      std::ofstream(dest, std::ios::binary | std::ios::trunc) << o.value("content", "");
    }
    const double offset = o.contains("mtime_offset_s") ? o["mtime_offset_s"].get<double>() : 0.001 * double(i);
    const auto when = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                std::chrono::duration<double>(offset));
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = us / 1000000;
    tv[0].tv_usec = tv[1].tv_usec = us % 1000000;
    ::utimes(dest.c_str(), tv);
    std::string node = o.value("node", "");
    if (node.empty()) node = "1";
    by_node[node]["images"].push_back(
        {{"filename", dest.filename().string()}, {"subfolder", ""}, {"type", "output"}});
  }
  return by_node;
}

// Runs a job's prompt as its "run" entry describes it, in ComfyUI's
// messages: "delay_ms", "touch" and "wait_for" first; then "events" (the
// events comfy-cli prints for a run, each sent as the message it comes
// from, with "$sleep_ms", "$touch", "$wait_for" and "$server_log" acted
// on) or, without them, every node in ComfyUI's order (or "order"), less
// the "cached"; then "hold"; then the "outputs" written and told, and the
// end: a node's failure when "ok" is false (its "error": "message", and
// "node", by default the last node that ran, or without events the first,
// which fails at once), or an interruption with "interrupted". Any wait
// ends when the prompt is interrupted.
void run_scripted(const PromptJob& job) {
  const std::string& id = job.prompt_id;
  const std::string& client = job.client_id;
  Json run = *job.run;
  send_message("", "status", {{"status", queue_status(1)}}, false);
  send_message(client, "execution_start", {{"prompt_id", id}, {"timestamp", now_ms()}});
  Json executed = Json::array();
  Json messages = Json::array();
  std::string last_node;
  bool stopped = false;
  auto interrupt = [&] {
    Json data = {{"prompt_id", id}, {"node_id", last_node}, {"node_type", ""}, {"executed", executed},
                 {"timestamp", now_ms()}};
    send_message("", "execution_interrupted", data);
    messages.push_back({"execution_interrupted", data});
    stopped = true;
  };
  // A node's failure; `details` may give its "exception_message",
  // "exception_type" and "traceback" (or comfy-cli's "traceback_tail").
  auto fail = [&](const std::string& node, const std::string& message, const Json& details = Json::object()) {
    const Json& entry = job.prompt.contains(node) ? job.prompt[node] : Json::object();
    Json traceback = details.value("traceback", details.value("traceback_tail", Json()));
    if (!traceback.is_array()) traceback = Json::array({"  File \"execution.py\", line 496, in execute\n"});
    Json data = {{"prompt_id", id},
                 {"node_id", node},
                 {"node_type", entry.value("class_type", "")},
                 {"executed", executed},
                 {"exception_message", details.value("exception_message", message)},
                 {"exception_type", details.value("exception_type", "RuntimeError")},
                 {"traceback", traceback},
                 {"current_inputs", entry.value("inputs", Json::object())},
                 {"current_outputs", executed},
                 {"timestamp", now_ms()}};
    send_message(client, "execution_error", data);
    messages.push_back({"execution_error", data});
    stopped = true;
  };
  auto executing = [&](const std::string& node) {
    last_node = node;
    send_message(client, "executing", {{"node", node}, {"display_node", node}, {"prompt_id", id}});
  };

  if (!wait_unless_interrupted(id, run.value("delay_ms", 0L), [] { return false; })) interrupt();
  if (!stopped && run.contains("touch")) std::ofstream(run["touch"].get<std::string>());
  if (!stopped && run.contains("wait_for")) {
    const std::string awaited = run["wait_for"].get<std::string>();
    if (!wait_unless_interrupted(id, 120'000, [&] { return file_exists(awaited); })) {
      interrupt();
    } else if (!file_exists(awaited)) {
      fail(fake::execution_order(job.prompt).front(), awaited + " never appeared");
    }
  }
  if (!stopped && run.contains("events")) {
    for (const Json& item : run["events"]) {
      if (stopped) break;
      if (!item.is_object()) continue;  // comfy-cli's own lines
      if (item.contains("$sleep_ms")) {
        if (!wait_unless_interrupted(id, item["$sleep_ms"].get<long>(), [] { return false; })) interrupt();
      } else if (item.contains("$touch")) {
        std::ofstream(item["$touch"].get<std::string>());
      } else if (item.contains("$wait_for")) {
        const std::string awaited = item["$wait_for"].get<std::string>();
        if (!wait_unless_interrupted(id, 120'000, [&] { return file_exists(awaited); })) interrupt();
      } else if (item.contains("$server_log")) {
        // Where comfy-cli sends the output of a server it launched.
        const std::filesystem::path log =
            base_directory() / "user" / ("comfyui_" + std::to_string(g_server.port) + ".log");
        std::filesystem::create_directories(log.parent_path());
        std::ofstream(log, std::ios::app) << item["$server_log"].get<std::string>() << "\n" << std::flush;
      } else {
        const std::string type = item.value("type", "");
        const Json node = item.value("node", Json());
        const std::string node_id = node.is_string() ? node.get<std::string>() : "";
        if (type == "executing" && !node_id.empty()) {
          executing(node_id);
        } else if (type == "progress" && !node_id.empty()) {
          send_message(client, "progress", {{"value", item.value("completed", Json(0))},
                                            {"max", item.value("total", Json(1))},
                                            {"prompt_id", id},
                                            {"node", node_id}});
        } else if (type == "executed" && !node_id.empty()) {
          executed.push_back(node_id);
          send_message(client, "executed", {{"node", node_id}, {"display_node", node_id},
                                             {"output", item.value("output", Json())}, {"prompt_id", id}});
        } else if (type == "execution_cached") {
          send_message(client, "execution_cached", {{"nodes", Json::array({node_id})}, {"prompt_id", id},
                                                    {"timestamp", now_ms()}});
        } else if (type == "execution_error") {
          const Json details = item.value("details", Json::object());
          fail(details.value("node_id", last_node), "failed", details);
        }
      }
    }
  } else if (!stopped && !run.value("ok", true)) {
    // A failure without events: its node, by default the first, fails at once.
    const Json error = run.value("error", Json::object());
    const Json details = error.value("details", Json::object()).is_object() ? error.value("details", Json::object())
                                                                            : Json::object();
    std::string node = error.value("node", details.value("node_id", std::string()));
    if (node.empty()) node = fake::execution_order(job.prompt).front();
    executing(node);
    fail(node, error.value("message", "the node failed"), details);
  } else if (!stopped) {
    std::vector<std::string> order = run.contains("order") ? run["order"].get<std::vector<std::string>>()
                                                           : fake::execution_order(job.prompt);
    const Json cached = run.value("cached", Json::array());
    if (!cached.empty()) {
      send_message(client, "execution_cached", {{"nodes", cached}, {"prompt_id", id}, {"timestamp", now_ms()}});
    }
    for (const std::string& node : order) {
      if (std::find(cached.begin(), cached.end(), node) != cached.end()) continue;
      if (interrupted(id)) {
        interrupt();
        break;
      }
      executing(node);
      for (int step = 1; step <= 2; ++step) {
        send_message(client, "progress", {{"value", step}, {"max", 2}, {"prompt_id", id}, {"node", node}});
      }
      executed.push_back(node);
    }
  }
  if (!stopped && run.value("interrupted", false)) interrupt();
  if (!stopped && run.contains("hold")) {
    const std::string file = run["hold"].get<std::string>();
    if (!wait_unless_interrupted(id, 120'000, [&] { return file_exists(file); })) interrupt();
  }
  if (!stopped && job.overlapped) fail(last_node, "another run is going on");
  Json outputs = Json::object();
  if (!stopped && run.contains("outputs")) {
    outputs = write_scripted_outputs(run["outputs"]);
    for (const auto& [node, output] : outputs.items()) {
      send_message(client, "executed", {{"node", node}, {"display_node", node}, {"output", output}, {"prompt_id", id}});
    }
  }
  if (!stopped && !run.value("ok", true)) {
    const Json error = run.value("error", Json::object());
    const Json details = error.value("details", Json::object()).is_object() ? error.value("details", Json::object())
                                                                            : Json::object();
    std::string node = error.value("node", details.value("node_id", last_node));
    if (node.empty()) node = fake::execution_order(job.prompt).front();
    fail(node, error.value("message", "the node failed"), details);
  }
  if (!stopped) {
    Json data = {{"prompt_id", id}, {"timestamp", now_ms()}};
    send_message(client, "execution_success", data);
    messages.push_back({"execution_success", data});
  }
  {
    std::lock_guard lock(g_server.mutex);
    g_server.history[id] = {
        {"prompt", {job.number, id, job.prompt, {{"client_id", client}}, Json::array()}},
        {"outputs", outputs},
        {"status", {{"status_str", stopped ? "error" : "success"}, {"completed", !stopped}, {"messages", messages}}},
        {"meta", Json::object()}};
    g_server.running.clear();
  }
  send_message(client, "executing", {{"node", nullptr}, {"prompt_id", id}});
  send_message("", "status", {{"status", queue_status(0)}}, false);
}

void runner() {
  for (;;) {
    PromptJob job;
    {
      std::unique_lock lock(g_server.mutex);
      g_server.queued_cv.wait(lock, [] { return !g_server.queue.empty(); });
      job = std::move(g_server.queue.front());
      g_server.queue.pop_front();
      g_server.running = job.prompt_id;
    }
    if (job.run) {
      run_scripted(job);
    } else {
      run_prompt(job);
    }
    if (job.done) job.done->set_value();
  }
}

// POST /prompt: the graph checked as ComfyUI's validate_prompt does (a node
// without a class, a class it lacks), or refused as the script says; else
// queued and answered.
std::string post_prompt(const Json& body, const Json& script) {
  const Json prompt_script = script.value("prompt", Json::object());
  auto refused = [](const std::string& type, const std::string& message, const std::string& details,
                    const Json& node_errors) {
    return response(400, Json{{"error", {{"type", type}, {"message", message}, {"details", details},
                                         {"extra_info", Json::object()}}},
                              {"node_errors", node_errors}}
                             .dump());
  };
  if (prompt_script.contains("status")) {
    return response(prompt_script["status"].get<int>(), prompt_script.value("body", ""));
  }
  if (!body.is_object() || !body.contains("prompt")) {
    return refused("no_prompt", "No prompt provided", "No prompt provided", Json::object());
  }
  const Json& prompt = body["prompt"];
  const Json missing = script.value("missing_nodes", Json::array());
  for (const auto& [id, node] : prompt.items()) {
    if (!node.is_object() || !node.contains("class_type")) {
      return refused("invalid_prompt", "Cannot execute because a node is missing the class_type property.",
                     "Node ID '#" + id + "'", Json::object());
    }
    const std::string class_type = node["class_type"].is_string() ? node["class_type"].get<std::string>() : "";
    bool known = false;
    for (const char* name : kNodeClasses) known = known || class_type == name;
    for (const auto& m : missing) known = known && m != class_type;
    if (!known) {
      return refused("invalid_prompt", "Cannot execute because node " + class_type + " does not exist.",
                     "Node ID '#" + id + "'", Json::object());
    }
  }
  bool outputs = false;
  for (const auto& [id, node] : prompt.items()) outputs = outputs || fake::is_output_class(node["class_type"]);
  if (!outputs) return refused("prompt_no_outputs", "Prompt has no outputs", "", Json::object());
  if (prompt_script.contains("node_errors")) {
    std::string details;
    for (const auto& [id, record] : prompt_script["node_errors"].items()) {
      for (const auto& e : record.value("errors", Json::array())) {
        details += (details.empty() ? "" : "\n") + e.value("message", "") + ": " + e.value("details", "");
      }
    }
    return refused("prompt_outputs_failed_validation", "Prompt outputs failed validation", details,
                   prompt_script["node_errors"]);
  }
  PromptJob job;
  job.prompt_id = new_prompt_id();
  job.client_id = body.value("client_id", "");
  job.prompt = prompt;
  job.script = prompt_script;
  if (!script.contains("prompt")) {
    // A job's prompt: run as the comfy-cli double's "run" entry of this
    // prompt says (its index among the prompts of every server double in
    // the log), that of this server's port overriding it.
    const int index = fake::log_call("comfyui_server", {"prompt", "--port", std::to_string(g_server.port)});
    Json run = fake::script_for_call(fake::script("comfy").value("run", Json::object()), index);
    if (!run.is_object()) run = Json::object();
    if (run.contains("ports") && run["ports"].is_object()) {
      if (const std::string port = std::to_string(g_server.port); run["ports"].contains(port)) {
        for (auto& [k, v] : run["ports"][port].items()) run[k] = v;
      }
    }
    if (run.contains("prompt_id")) job.prompt_id = run["prompt_id"].get<std::string>();
    job.run = std::move(run);
  }
  {
    std::lock_guard lock(g_server.mutex);
    job.number = g_server.number++;
    job.overlapped = job.run && job.run->value("exclusive", false) && (!g_server.running.empty() || !g_server.queue.empty());
  }
  const Json answer = {{"prompt_id", job.prompt_id}, {"number", job.number},
                       {"node_errors", prompt_script.value("warnings", Json::object())}};
  // A prompt may run before its answer is sent (ComfyUI's executor does
  // not wait for it): its first messages then precede the answer.
  std::future<void> ran;
  if (prompt_script.value("answer_after_run", false)) {
    job.done = std::make_shared<std::promise<void>>();
    ran = job.done->get_future();
  }
  {
    std::lock_guard lock(g_server.mutex);
    g_server.queue.push_back(std::move(job));
  }
  g_server.queued_cv.notify_all();
  if (ran.valid()) ran.wait();
  return response(200, answer.dump());
}

// POST /interrupt {"prompt_id": ID}: the prompt, when it is the one running.
void post_interrupt(const Json& body) {
  std::lock_guard lock(g_server.mutex);
  const std::string id = body.is_object() ? body.value("prompt_id", "") : "";
  if (!id.empty() && id == g_server.running) g_server.interrupted.insert(id);
}

// GET /ws: the handshake (or not, as the "ws" script says), the status
// message ComfyUI greets a client with, then the client's frames until it
// goes: pings answered, pongs taken, a close answered.
void serve_websocket(int fd, const std::string& head, const std::string& query, const Json& script) {
  const Json ws = script.value("ws", Json::object());
  const std::string handshake = ws.value("handshake", "ok");
  std::string ignored;
  if (handshake == "silent") {
    while (read_exactly(fd, ignored, 1)) {
    }
    return;
  }
  if (handshake == "none") {
    fake::write_all(fd, response(200, "not a websocket", "text/plain"));
    return;
  }
  const std::string key = header_value(head, "Sec-WebSocket-Key");
  const std::string accept = handshake == "wrong_accept" ? accept_for(key + "x") : accept_for(key);
  fake::write_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
                      "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
  auto peer = std::make_shared<Peer>();
  peer->fd = fd;
  peer->script = ws;
  std::string sid = query_value(query, "clientId");
  if (sid.empty()) sid = new_prompt_id();
  peer->client_id = sid;
  {
    std::lock_guard lock(g_server.mutex);
    g_server.peers[sid] = peer;
  }
  g_server.log("comfyui_server_ws.jsonl", {{"client_id", sid}, {"connected", true}});
  int remaining = 0;
  {
    std::lock_guard lock(g_server.mutex);
    remaining = static_cast<int>(g_server.queue.size()) + (g_server.running.empty() ? 0 : 1);
  }
  if (ws.value("greet", true)) {
    write_to(*peer, frame(kText, Json{{"type", "status"}, {"data", {{"status", queue_status(remaining)}, {"sid", sid}}}}
                                     .dump()));
  }
  if (ws.contains("send_hex")) write_to(*peer, fake::from_hex(ws["send_hex"].get<std::string>()));
  if (ws.contains("send_fragments")) {
    // One text message in `count` frames of `bytes` each.
    const int count = ws["send_fragments"].value("count", 2);
    const std::string piece(ws["send_fragments"].value("bytes", 1024), 'x');
    for (int i = 0; i < count; ++i) write_to(*peer, frame(i == 0 ? kText : kContinuation, piece, i + 1 == count));
  }
  if (ws.contains("ping")) write_to(*peer, frame(kPing, ws["ping"].get<std::string>()));
  if (ws.value("end_after", -1) == 0) end_peer(*peer, ws.value("end", "close"));
  if (ws.contains("deaf_pings")) {
    // Pings, and nothing read of the pongs: they stay with the client, until
    // it goes (two minutes at most).
    const std::string ping = frame(kPing, std::string(125, 'p'));
    for (int i = 0; i < ws["deaf_pings"].get<int>(); ++i) write_to(*peer, ping);
    for (int i = 0; i < 1200; ++i) {
      pollfd p = {fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 100) > 0) break;
    }
  }
  ClientFrame f;
  while (read_client_frame(fd, f)) {
    if (f.opcode == kPing) write_to(*peer, frame(kPong, f.payload));
    if (f.opcode == kPong) {
      g_server.log("comfyui_server_ws.jsonl", {{"client_id", sid}, {"pong", f.payload}});
      std::lock_guard lock(peer->pong_mutex);
      peer->pong = f.payload;
      peer->pong_cv.notify_all();
    }
    if (f.opcode == kClose) {
      write_to(*peer, frame(kClose, f.payload.substr(0, 2)));
      g_server.log("comfyui_server_ws.jsonl", {{"client_id", sid}, {"closed", true}});
      break;
    }
  }
  {
    std::lock_guard lock(g_server.mutex);
    if (auto it = g_server.peers.find(sid); it != g_server.peers.end() && it->second == peer) g_server.peers.erase(it);
  }
  std::lock_guard lock(peer->write_mutex);
  peer->ended = true;
}

// A file of a server elsewhere's own folders (GET /view).
std::string view_from_base(const std::filesystem::path& base, const std::string& query) {
  bool found = false;
  const std::string filename = query_value(query, "filename"), subfolder = query_value(query, "subfolder"),
                    type = query_value(query, "type");
  for (const std::string& component : {filename, subfolder, type}) {
    if (component.find("..") != std::string::npos) return response(403, "{}");
  }
  std::string bytes = read_whole(base / type / subfolder / filename, found);
  return found ? response(200, bytes, "application/octet-stream") : response(404, "{}");
}

bool listed(const Json& script, const char* key, const std::string& path) {
  if (!script.contains(key) || !script[key].is_array()) return false;
  for (const auto& p : script[key]) {
    if (p == path) return true;
  }
  return false;
}

// Answers that never end or crawl: sent until the client goes away.
bool stream_forever(int client, const std::string& path, const Json& script) {
  if (listed(script, "endless", path)) {
    fake::write_all(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
    const std::string chunk(64 * 1024, '[');
    while (::write(client, chunk.data(), chunk.size()) > 0) {
    }
    return true;
  }
  if (listed(script, "trickle", path)) {
    fake::write_all(client, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
                            "Content-Length: 1048576\r\n\r\n");
    while (::write(client, "x", 1) > 0) fake::sleep_ms(100);
    return true;
  }
  return false;
}

std::string answer(const std::string& path, const std::string& query, const Json& argv, const Json& script) {
  if (const Json bodies = script.value("bodies", Json::object()); bodies.contains(path)) {
    bool found = false;
    std::string body = read_whole(bodies[path].get<std::string>(), found);
    return found ? response(200, body) : response(500, "{\"error\":\"scripted body missing\"}");
  }
  if (path == "/system_stats") {
    Json stats = {{"system",
                   {{"os", "posix"},
                    {"ram_total", 8589934592LL},
                    {"ram_free", 4294967296LL},
                    {"comfyui_version", "0.3.64"},
                    {"python_version", "3.11.2"},
                    {"pytorch_version", "1.13.1"},
                    {"embedded_python", false},
                    {"argv", argv}}},
                  {"devices",
                   Json::array({{{"name", "cpu"},
                                 {"type", "cpu"},
                                 {"index", nullptr},
                                 {"vram_total", 8589934592LL},
                                 {"vram_free", 4294967296LL},
                                 {"torch_vram_total", 8589934592LL},
                                 {"torch_vram_free", 4294967296LL}}})}};
    return response(200, stats.dump());
  }
  if (path == "/queue") {
    // The prompt it runs and those it has queued; "running" names one it
    // seems busy with.
    Json running = Json::array(), pending = Json::array();
    {
      std::lock_guard lock(g_server.mutex);
      if (!g_server.running.empty()) running.push_back({0, g_server.running, Json::object(), Json::object(), Json::array()});
      for (const PromptJob& job : g_server.queue) {
        pending.push_back({job.number, job.prompt_id, job.prompt, Json::object(), Json::array()});
      }
    }
    if (script.contains("running")) running.push_back({1, script["running"], Json::object(), Json::object(), Json::array()});
    return response(200, Json{{"queue_running", running}, {"queue_pending", pending}}.dump());
  }
  if (path == "/object_info") {
    int status = script.value("object_info_status", 200);
    if (status != 200) return response(status, "{\"error\":\"scripted\"}");
    Json missing = script.value("missing_nodes", Json::array());
    Json info = Json::object();
    for (const char* name : kNodeClasses) {
      bool left_out = false;
      for (const auto& m : missing) left_out = left_out || m == name;
      if (!left_out) info[name] = {{"name", name}, {"display_name", name}, {"output_node", false}};
    }
    return response(200, info.dump());
  }
  if (path.rfind("/history/", 0) == 0) {
    std::lock_guard lock(g_server.mutex);
    if (auto it = g_server.history.find(path.substr(9)); it != g_server.history.end()) {
      return response(200, Json{{it->first, it->second}}.dump());
    }
  }
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--base-directory" && path == "/view") return view_from_base(argv[i + 1].get<std::string>(), query);
  }
  if (path.rfind("/history/", 0) == 0) return response(200, "{}");
  return response(404, "{}");
}

// POST /upload/image: the form's "image" file, its name and bytes, stored where
// the server's input folder is (with --base-directory), as ComfyUI does.
std::string post_upload(const std::string& request, const std::string& body, Json& logged) {
  const std::string marker = "filename=\"";
  const size_t at = body.find(marker);
  const size_t name_end = at == std::string::npos ? at : body.find('"', at + marker.size());
  const size_t data = name_end == std::string::npos ? name_end : body.find("\r\n\r\n", name_end);
  const size_t boundary_at = request.find("boundary=");
  const std::string boundary =
      boundary_at == std::string::npos ? "" : "\r\n--" + request.substr(boundary_at + 9, request.find("\r\n", boundary_at) - boundary_at - 9);
  const size_t data_end = data == std::string::npos ? data : body.find(boundary, data + 4);
  if (data_end == std::string::npos || boundary.size() <= 4) return response(400, "{\"error\":\"no file\"}");
  const std::string name = body.substr(at + marker.size(), name_end - at - marker.size());
  const std::string bytes = body.substr(data + 4, data_end - data - 4);
  const Json& reported = g_server.argv;
  for (size_t i = 0; i + 1 < reported.size(); ++i) {
    if (reported[i] == "--base-directory") {
      const std::filesystem::path input = std::filesystem::path(reported[i + 1].get<std::string>()) / "input";
      std::filesystem::create_directories(input);
      std::ofstream(input / name, std::ios::binary) << bytes;
    }
  }
  logged = {{"name", name}, {"bytes", bytes.size()}};
  return response(200, Json{{"name", name}, {"subfolder", ""}, {"type", "input"}}.dump());
}

void serve(int client) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string path, query;
  const std::string method = request.substr(0, request.find(' '));
  size_t sp = request.find(' ');
  if (sp != std::string::npos) path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  const Json script = fake::script("comfyui_server");
  if (method == "GET" && path == "/ws") {
    serve_websocket(client, request.substr(0, request.find("\r\n\r\n") + 2), query, script);
    ::close(client);
    return;
  }
  if (method == "POST") {
    // The body, as long as its Content-Length says; each POST is logged.
    const size_t head_end = request.find("\r\n\r\n") + 4;
    size_t length = 0;
    if (size_t at = request.find("Content-Length: "); at != std::string::npos && at < head_end) {
      length = std::stoul(request.substr(at + 16));
    }
    std::string body = request.substr(std::min(head_end, request.size()));
    while (body.size() < length) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    Json logged = Json::parse(body, nullptr, false);
    std::string answer_text = response(404, "{}");
    if (path == "/queue") {
      // {"delete": [ids]}: those prompts leave the queue.
      if (logged.is_object() && logged.contains("delete") && logged["delete"].is_array()) {
        std::lock_guard lock(g_server.mutex);
        for (const auto& gone : logged["delete"]) {
          std::erase_if(g_server.queue, [&](const PromptJob& job) { return gone == job.prompt_id; });
        }
      }
      answer_text = response(200, "{}");
    }
    if (path == "/interrupt") {
      post_interrupt(logged);
      answer_text = response(200, "{}");
    }
    if (path == "/upload/image") answer_text = post_upload(request, body, logged);
    // Logged before the answer: a test that saw the answer finds the line.
    g_server.log("comfyui_server_posts.jsonl", {{"path", path}, {"body", logged}});
    if (path == "/prompt") answer_text = post_prompt(logged, script);
    fake::write_all(client, answer_text);
    ::close(client);
    return;
  }
  if (!stream_forever(client, path, script)) fake::write_all(client, answer(path, query, g_server.argv, script));
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  Json reported = Json::array({"main.py"});
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc && port == 0) {
      port = std::atoi(argv[++i]);
    } else if (a == "--") {
      for (++i; i < argc; ++i) reported.push_back(argv[i]);
    }
  }
  g_server.fake_dir = fake::fake_dir();
  g_server.port = port;
  g_server.argv = reported;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    fake::write_all(2, "comfyui_server: cannot listen on port " + std::to_string(port) + "\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::thread(runner).detach();
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) {
      std::error_code ec;
      if (!g_server.fake_dir.empty() && !std::filesystem::exists(g_server.fake_dir, ec)) std::_Exit(0);
      if (now_ms() - g_server.last_request_ms.load() >= 600'000) std::_Exit(0);
      continue;
    }
    g_server.last_request_ms = now_ms();
    int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    // Each message at once, as aiohttp sends them (TCP_NODELAY): else a
    // small one waits for the client's delayed ACK of the one before.
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, client).detach();
  }
}
