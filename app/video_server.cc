#include "app/video_server.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "app/video_request.h"
#include "backend/core/guarded.h"

namespace movelta {

namespace {

// A video goes out a piece at a time, each read as the socket has taken the
// one before, so a file of any size never sits in memory.
constexpr goffset kPieceSize = 256 * 1024;

// 128 bits from OpenSSL's CSPRNG, as 32 hexadecimal digits.
Result<std::string> random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return BackendError::other("the video server cannot start: no random numbers for its token");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// The file being sent and how much of it is left to send.
struct Outgoing {
  explicit Outgoing(int fd) : fd(fd) {}
  ~Outgoing() { ::close(fd); }
  int fd;
  goffset offset = 0;
  goffset remaining = 0;
};

// Adds the next piece of the file to the response body, or ends the body.
void send_next_piece(SoupServerMessage* msg, Outgoing& out) {
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (out.remaining > 0) {
    const goffset want = std::min(out.remaining, kPieceSize);
    auto* piece = static_cast<guchar*>(g_malloc(want));
    ssize_t n;
    do {
      n = ::pread(out.fd, piece, want, out.offset);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      out.offset += n;
      out.remaining -= n;
      soup_message_body_append_take(body, piece, n);
      return;
    }
    g_free(piece);
    // The file shrank, or can no longer be read: the body ends short of its
    // Content-Length, and the client sees the response cut off.
    out.remaining = 0;
  }
  soup_message_body_complete(body);
}

void not_found(SoupServerMessage* msg) { soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr); }

// A socket listening on 127.0.0.1, on a port the system picks. Its queue of
// connections not yet taken is as long as the system allows: GLib's default
// of 10 turned most of a burst of connections away, to try again seconds
// later. Close-on-exec from its creation on, so that no program the app
// starts holds it (GLib takes connections from it close-on-exec too).
GSocket* listen_on_loopback(GError** error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "socket: %s", std::strerror(errno));
    return nullptr;
  }
  GSocket* socket = g_socket_new_from_fd(fd, error);
  if (!socket) {
    ::close(fd);
    return nullptr;
  }
  g_socket_set_listen_backlog(socket, SOMAXCONN);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);  // 0: the system picks a free port
  const bool listens = g_socket_bind(socket, address, FALSE, error) && g_socket_listen(socket, error);
  g_object_unref(address);
  g_object_unref(loopback);
  if (!listens) g_clear_object(&socket);
  return socket;
}

}  // namespace

struct VideoServer::Running {
  std::string token;
  VideoLookup lookup;
  std::string origin;  // "http://127.0.0.1:<port>"
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  ~Running() {
    if (thread.joinable()) {
      // Quits the loop from inside it: a quit sent before the loop runs
      // would be forgotten once it starts.
      GSource* stop = g_idle_source_new();
      g_source_set_callback(
          stop,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop, nullptr);
      g_source_attach(stop, context);
      g_source_unref(stop);
      thread.join();
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // The server's thread: listens, reports the port (or why it cannot), and
  // answers requests until the loop is quit.
  void serve(std::promise<Result<guint>>& listening) {
    g_main_context_push_thread_default(context);
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(
        server, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
          static_cast<Running*>(self)->answer(msg, path);
        },
        this, nullptr);
    GError* error = nullptr;
    GSocket* listener = listen_on_loopback(&error);
    const bool listens =
        listener && soup_server_listen_socket(server, listener, static_cast<SoupServerListenOptions>(0), &error);
    g_clear_object(&listener);
    if (listens) {
      GSList* uris = soup_server_get_uris(server);
      listening.set_value(static_cast<guint>(g_uri_get_port(static_cast<GUri*>(uris->data))));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      g_main_loop_run(loop);
    } else {
      listening.set_value(BackendError::other(std::string("the video server cannot listen on 127.0.0.1: ") +
                                              (error ? error->message : "unknown error")));
      g_clear_error(&error);
    }
    soup_server_disconnect(server);
    g_object_unref(server);
    // What the closed connections left to do (their last references).
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }

  void answer(SoupServerMessage* msg, const char* path) {
    // The body is never kept whole: each piece is dropped once written.
    // This also keeps libsoup's own Range handling away, which would copy
    // the whole file into memory to cut a range out of it.
    soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
    const std::optional<std::string> job = requested_job(path, token);
    if (!job) return not_found(msg);
    const char* method = soup_server_message_get_method(msg);
    SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
      soup_message_headers_replace(response, "Allow", "GET, HEAD");
      soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
      return;
    }
    const Result<fs::path> video = lookup(*job);
    if (!video) return not_found(msg);
    const int fd = ::open(video->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return not_found(msg);
    auto out = std::make_unique<Outgoing>(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return not_found(msg);
    const goffset size = st.st_size;

    soup_message_headers_set_content_type(response, std::string(video_content_type(*video)).c_str(), nullptr);
    soup_message_headers_replace(response, "Accept-Ranges", "bytes");
    // Several Range lines come joined with commas.
    const char* range_header = soup_message_headers_get_list(soup_server_message_get_request_headers(msg), "Range");
    const RangeRequest range =
        requested_range(range_header ? std::optional<std::string_view>(range_header) : std::nullopt,
                        static_cast<uint64_t>(size));
    switch (range.kind) {
      case RangeRequest::Unsatisfiable:
        soup_message_headers_replace(response, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
        soup_message_headers_set_content_length(response, 0);
        soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
        return;
      case RangeRequest::Slice:
        soup_message_headers_set_content_range(response, static_cast<goffset>(range.first),
                                               static_cast<goffset>(range.last), size);
        out->offset = static_cast<goffset>(range.first);
        out->remaining = static_cast<goffset>(range.last - range.first + 1);
        soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
        break;
      case RangeRequest::Whole:
        out->remaining = size;
        soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
        break;
    }
    soup_message_headers_set_content_length(response, out->remaining);
    if (method == SOUP_METHOD_HEAD || out->remaining == 0) return;
    // The file goes with the message, and is closed when the message ends
    // (sent, or cut off by the client).
    Outgoing* sending = out.release();
    g_object_set_data_full(G_OBJECT(msg), "movelta-outgoing", sending,
                           [](gpointer o) { delete static_cast<Outgoing*>(o); });
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, gpointer o) {
                       send_next_piece(m, *static_cast<Outgoing*>(o));
                     }),
                     sending);
    send_next_piece(msg, *sending);
  }
};

VideoServer::VideoServer(VideoLookup lookup) : lookup_(std::move(lookup)) {}

VideoServer::~VideoServer() = default;

Result<std::string> VideoServer::url_for(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) {
    auto token = random_token();
    if (!token) return std::move(token).error();
    auto running = std::make_unique<Running>();
    running->token = std::move(*token);
    running->lookup = lookup_;
    std::promise<Result<guint>> listening;
    std::future<Result<guint>> port = listening.get_future();
    running->thread = std::thread([r = running.get(), &listening] {
      run_guarded("the video server", [&] { r->serve(listening); });
    });
    Result<guint> listens = port.get();
    if (!listens) {
      running->thread.join();
      return std::move(listens).error();
    }
    running->origin = "http://127.0.0.1:" + std::to_string(*listens);
    running_ = std::move(running);
  }
  char* id = g_uri_escape_string(job_id.c_str(), nullptr, FALSE);
  std::string url = running_->origin + "/" + running_->token + "/jobs/" + id + "/video";
  g_free(id);
  return url;
}

std::string_view video_content_type(const fs::path& video) {
  std::string ext = video.extension().string();
  for (char& c : ext) c = static_cast<char>(g_ascii_tolower(c));
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".m4v") return "video/x-m4v";
  return "application/octet-stream";
}

}  // namespace movelta
