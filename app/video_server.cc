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
// later. Close-on-exec from its creation on, as is every connection taken
// from it, so that no program the app starts holds them.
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

// Whether two socket addresses are the same address and port.
bool same_address(GSocketAddress* a, GSocketAddress* b) {
  if (!G_IS_INET_SOCKET_ADDRESS(a) || !G_IS_INET_SOCKET_ADDRESS(b)) return false;
  auto* inet_a = G_INET_SOCKET_ADDRESS(a);
  auto* inet_b = G_INET_SOCKET_ADDRESS(b);
  return g_inet_socket_address_get_port(inet_a) == g_inet_socket_address_get_port(inet_b) &&
         g_inet_address_equal(g_inet_socket_address_get_address(inet_a), g_inet_socket_address_get_address(inet_b));
}

// Destroys a source the caller holds, and lets it go.
void drop_source(GSource*& source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

}  // namespace

struct VideoServer::Running {
  // A connection the server took, while its socket lives.
  struct Connection {
    Connection(Running* server, GSocket* socket, GSocketAddress* remote)
        : server(server), socket(socket), remote(G_SOCKET_ADDRESS(g_object_ref(remote))) {}
    ~Connection() {
      drop_source(idle);
      g_object_unref(remote);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Running* server;
    GSocket* socket;          // held by libsoup's connection, not by this
    GSocketAddress* remote;   // the client's end, which libsoup's messages name
    GSource* idle = nullptr;  // until its request is read in full
  };

  std::string token;
  VideoLookup lookup;
  std::string origin;  // "http://127.0.0.1:<port>"
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // The rest is the server thread's alone.
  SoupServer* server = nullptr;
  GSocket* listener = nullptr;
  GSource* accepting = nullptr;  // while there is room for a connection
  GSource* retry = nullptr;      // once the process ran out of descriptors
  std::vector<std::unique_ptr<Connection>> connections;
  bool stopping = false;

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
    server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(
        server, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
          static_cast<Running*>(self)->answer(msg, path);
        },
        this, nullptr);
    g_signal_connect(server, "request-read", G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer self) {
                       static_cast<Running*>(self)->request_read(msg);
                     }),
                     this);
    GError* error = nullptr;
    listener = listen_on_loopback(&error);
    GSocketAddress* local = listener ? g_socket_get_local_address(listener, &error) : nullptr;
    if (local) {
      listening.set_value(static_cast<guint>(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local))));
      g_object_unref(local);
      accept_while_room();
      g_main_loop_run(loop);
    } else {
      listening.set_value(BackendError::other(std::string("the video server cannot listen on 127.0.0.1: ") +
                                              (error ? error->message : "unknown error")));
      g_clear_error(&error);
    }
    stop();
    g_main_context_pop_thread_default(context);
  }

  void stop() {
    stopping = true;
    drop_source(accepting);
    drop_source(retry);
    if (listener) g_socket_close(listener, nullptr);
    g_clear_object(&listener);
    soup_server_disconnect(server);
    g_clear_object(&server);
    // What the closed connections left to do (their last references).
    while (g_main_context_iteration(context, FALSE)) {
    }
    for (const auto& c : connections) g_object_weak_unref(G_OBJECT(c->socket), socket_gone, this);
    connections.clear();
  }

  // Takes connections while it holds fewer than kMaxConnections. Past that,
  // a new one waits in the system's queue until one the server holds ends:
  // a connection costs a descriptor, and any program on the machine can
  // open them, with or without the token.
  void accept_while_room() {
    if (stopping || accepting || retry || connections.size() >= kMaxConnections) return;
    accepting = g_socket_create_source(listener, G_IO_IN, nullptr);
    g_source_set_callback(accepting, G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer self) -> gboolean {
                            static_cast<Running*>(self)->accept_one();
                            return G_SOURCE_CONTINUE;
                          }),
                          this, nullptr);
    g_source_attach(accepting, context);
  }

  void accept_one() {
    const int fd = ::accept4(g_socket_get_fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors or memory: the connection stays queued, and the
      // server tries again in a second instead of spinning on it. (Nothing
      // to take, or a client gone before it was taken, needs nothing.)
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        drop_source(accepting);
        retry = g_timeout_source_new_seconds(1);
        g_source_set_callback(
            retry,
            [](gpointer self) -> gboolean {
              auto* running = static_cast<Running*>(self);
              g_clear_pointer(&running->retry, g_source_unref);
              running->accept_while_room();
              return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(retry, context);
      }
      return;
    }
    GSocket* socket = g_socket_new_from_fd(fd, nullptr);
    if (!socket) {
      ::close(fd);
      return;
    }
    take(socket);
    if (connections.size() >= kMaxConnections) drop_source(accepting);
  }

  // Hands a connection to libsoup, which holds its socket from then on, and
  // gives it kIdleTimeout to send its request.
  void take(GSocket* socket) {
    GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
    if (local && remote) {
      auto connection = std::make_unique<Connection>(this, socket, remote);
      connection->idle = g_timeout_source_new_seconds(static_cast<guint>(kIdleTimeout.count()));
      g_source_set_callback(
          connection->idle,
          [](gpointer c) -> gboolean {
            static_cast<Connection*>(c)->server->idle_too_long(*static_cast<Connection*>(c));
            return G_SOURCE_REMOVE;
          },
          connection.get(), nullptr);
      g_source_attach(connection->idle, context);
      g_object_weak_ref(G_OBJECT(socket), socket_gone, this);
      connections.push_back(std::move(connection));
      GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
      soup_server_accept_iostream(server, G_IO_STREAM(stream), local, remote, nullptr);
      g_object_unref(stream);
    }
    g_clear_object(&local);
    g_clear_object(&remote);
    g_object_unref(socket);
  }

  // A connection without a whole request after kIdleTimeout (one that sent
  // nothing, or sends a byte now and then) is shut down; libsoup, reading
  // from it, sees its end and lets it go.
  void idle_too_long(Connection& connection) {
    g_clear_pointer(&connection.idle, g_source_unref);
    g_socket_shutdown(connection.socket, TRUE, TRUE, nullptr);
  }

  void request_read(SoupServerMessage* msg) {
    // Every answer ends its connection, and says so. Kept alive, a
    // connection would wait for its next request with no deadline (the
    // idle one ends here), and libsoup 3.2, when it took connections from
    // a listener of its own, never noticed a client leaving one: the
    // server's end stayed in CLOSE-WAIT, a descriptor each, for as long as
    // the app ran. (libsoup ends a connection handed to it after its
    // answer anyway, without telling the client.) A page's <video> opens a
    // new connection for each seek.
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
    GSocketAddress* remote = soup_server_message_get_remote_address(msg);
    for (const auto& c : connections) {
      if (same_address(c->remote, remote)) drop_source(c->idle);
    }
  }

  static void socket_gone(gpointer self, GObject* socket) {
    auto* running = static_cast<Running*>(self);
    std::erase_if(running->connections, [&](const auto& c) { return G_OBJECT(c->socket) == socket; });
    running->accept_while_room();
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
    const RangeRequest range = requested_range(
        range_header ? std::optional<std::string_view>(range_header) : std::nullopt, static_cast<uint64_t>(size));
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
