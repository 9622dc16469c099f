// Double of the ComfyUI server's HTTP API, started in the background by the
// comfy-cli double's `launch` (as the real one starts ComfyUI), or by a test.
//
//   comfyui_server --port P [--] ARGS...
//
// listens on 127.0.0.1:P and answers
//   GET /system_stats  {"system": {..., "argv": ["main.py", ARGS...]}, "devices": [...]}
//   GET /object_info   one entry per node class it knows
// and, when ARGS hold "--base-directory B" (a server elsewhere, with folders
// of its own),
//   GET /history/ID    B/history/ID.json, which the comfy-cli double's run
//                      writes there; {} for a prompt it has no record of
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
// POST /interrupt and POST /queue answer 200; POST /upload/image stores the
// form's file in B/input (with --base-directory B) and answers its name;
// every POST is logged, path and JSON body (an upload: its file's name and
// size), to $MOVELTA_FAKE_DIR/comfyui_server_posts.jsonl.
// It ends on SIGTERM, or by itself once $MOVELTA_FAKE_DIR is gone (the test
// that made it has ended) or after ten minutes without a request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_common.h"

using fake::Json;

namespace {

const char* const kNodeClasses[] = {
    "LoadVideo", "GetVideoComponents", "CheckpointLoaderSimple", "CLIPTextEncode", "MaskToImage",
    "Preview3D", "SaveImage", "EmptyImage", "SAM3_VideoTrack", "SAM3_TrackToMask", "SAM3DBody_Loader",
    "SAM3DBody_Predict", "SAM3DBody_Smooth", "BuildPoseFile", "VHS_VideoCombine", "LoadGVHMRModels",
    "GVHMRInference", "SMPLToGLB",
};

std::string response(int status, const std::string& body, const char* type = "application/json") {
  std::string reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Error";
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

// A server elsewhere's own files: its prompts' records and its outputs.
std::string answer_from_base(const std::filesystem::path& base, const std::string& path, const std::string& query) {
  bool found = false;
  if (path.rfind("/history/", 0) == 0) {
    std::string record = read_whole(base / "history" / (path.substr(9) + ".json"), found);
    return response(200, found ? record : "{}");
  }
  const std::string filename = query_value(query, "filename"), subfolder = query_value(query, "subfolder"),
                    type = query_value(query, "type");
  for (const std::string& part : {filename, subfolder, type}) {
    if (part.find("..") != std::string::npos) return response(403, "{}");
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
    // "running" names the prompt the server is busy with, if any.
    Json running = Json::array();
    if (script.contains("running")) running.push_back({1, script["running"], Json::object(), Json::object(), Json::array()});
    return response(200, Json{{"queue_running", running}, {"queue_pending", Json::array()}}.dump());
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
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--base-directory" && (path.rfind("/history/", 0) == 0 || path == "/view")) {
      return answer_from_base(argv[i + 1].get<std::string>(), path, query);
    }
  }
  return response(404, "{}");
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
  const std::string fake_dir = fake::fake_dir();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    fake::write_all(2, "comfyui_server: cannot listen on port " + std::to_string(port) + "\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  int idle_seconds = 0;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) {
      std::error_code ec;
      if (!fake_dir.empty() && !std::filesystem::exists(fake_dir, ec)) return 0;
      if (++idle_seconds >= 600) return 0;
      continue;
    }
    idle_seconds = 0;
    int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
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
      std::string answer_text = response(path == "/interrupt" || path == "/queue" ? 200 : 404, "{}");
      Json logged = Json::parse(body, nullptr, false);
      if (path == "/upload/image") {
        // A form: the "image" part's file name and bytes, stored where the
        // server's input folder is (with --base-directory), as ComfyUI does.
        const std::string marker = "filename=\"";
        const size_t at = body.find(marker);
        const size_t name_end = at == std::string::npos ? at : body.find('"', at + marker.size());
        const size_t data = name_end == std::string::npos ? name_end : body.find("\r\n\r\n", name_end);
        const size_t boundary_at = request.find("boundary=");
        const std::string boundary =
            boundary_at == std::string::npos ? "" : "\r\n--" + request.substr(boundary_at + 9, request.find("\r\n", boundary_at) - boundary_at - 9);
        const size_t data_end = data == std::string::npos ? data : body.find(boundary, data + 4);
        if (data_end == std::string::npos || boundary.size() <= 4) {
          answer_text = response(400, "{\"error\":\"no file\"}");
        } else {
          const std::string name = body.substr(at + marker.size(), name_end - at - marker.size());
          const std::string bytes = body.substr(data + 4, data_end - data - 4);
          for (size_t i = 0; i + 1 < reported.size(); ++i) {
            if (reported[i] == "--base-directory") {
              const std::filesystem::path input = std::filesystem::path(reported[i + 1].get<std::string>()) / "input";
              std::filesystem::create_directories(input);
              std::ofstream(input / name, std::ios::binary) << bytes;
            }
          }
          logged = {{"name", name}, {"bytes", bytes.size()}};
          answer_text = response(200, Json{{"name", name}, {"subfolder", ""}, {"type", "input"}}.dump());
        }
      }
      if (!fake_dir.empty()) {
        std::ofstream(fake_dir + "/comfyui_server_posts.jsonl", std::ios::app)
            << Json{{"path", path}, {"body", logged}}.dump() << "\n";
      }
      fake::write_all(client, answer_text);
      ::close(client);
      continue;
    }
    if (!stream_forever(client, path, script)) fake::write_all(client, answer(path, query, reported, script));
    ::close(client);
  }
}
