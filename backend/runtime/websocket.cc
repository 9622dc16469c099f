/*
 * Opens a WebSocket as a client, reads text messages from it and checks that its peer is alive.
 * Connecting runs in a fixed order: a non-blocking TCP socket, the HTTP Upgrade exchange, then a
 * wslay context whose callbacks read, write and mask through one heap-held Connection. After that,
 * receive and ping both loop over pump, which waits once, lets wslay call back into the
 * Connection, and leaves texts, the last pong or a failure there for the loop to find. A failure,
 * once stored, stays and is returned again by later calls. StopSignal ends the waits early because
 * poll watches its pipe beside the socket.
 */
#include "backend/runtime/websocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <optional>

#include "backend/core/process.h"

namespace movelta {

namespace {

using Clock = std::chrono::steady_clock;

// RFC 6455's GUID, which a server appends to the key it answers.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A handshake's answer is a few headers; a longer one is no answer.
constexpr std::size_t kMostHandshakeBytes = 16 * 1024;
// The most frames waiting to be sent (pongs, mostly): a server that pings
// and never reads what it is answered is not to grow them without end.
constexpr std::size_t kMostUnsentFrames = 1024;

#ifdef MSG_NOSIGNAL
// A write to a connection the peer has closed then fails with EPIPE; without the flag it would
// raise SIGPIPE, which by default ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE on the socket instead
#endif

// EVP_EncodeBlock writes 4 characters for each 3 bytes begun, and then a NUL, hence the extra byte
// that the last resize cuts off. For 16 bytes the buffer is 4 * 6 + 1 = 25 long and 24 characters
// remain.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// "64 MB" for a limit of whole megabytes, "4096 bytes" for another.
std::string size_text(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " bytes";
}

// Rounds to the nearest tenth and drops a zero tenth: 1500 ms gives 15 tenths, "1.5 s"; 1960 ms
// gives 20, "2 s"; 30000 ms gives "30 s".
std::string seconds_text(std::chrono::milliseconds ms) {
  const long long tenths = (ms.count() + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

// What a server said, fit for a message: printable ASCII, a line at most.
std::string printable(std::string_view text) {
  constexpr std::size_t kLimit = 200;
  std::string out;
  // Control and non-ASCII bytes become question marks, so that a server's text cannot break the
  // line of the message it is quoted in.
  for (char c : text.substr(0, kLimit)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > kLimit) out += "...";
  return out;
}

// Maps A to Z alone, whatever the locale, which is what comparing header names and tokens needs.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Strips spaces and tabs at both ends, and carriage returns at the back: header lines are split at
// the line feed, so each still ends with one. The result points into the caller's text and must
// not outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Whether a comma-separated header value holds `token`, in any case.
bool has_token(std::string_view value, std::string_view token) {
  // `token` must be given in lower case, since only the list's side is lowered. With "keep-alive,
  // Upgrade" the first piece fails, the second starts after the comma, loses its space and matches
  // "upgrade". After the last piece `start` is size + 1, which ends the loop.
  for (std::size_t start = 0; start <= value.size();) {
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    if (lower(trimmed(value.substr(start, end - start))) == token) return true;
    start = end + 1;
  }
  return false;
}

enum class Waited { Ready, Timeout, Stopped, Failed };

// Waits until `fd` is ready for `events`, the deadline passes or the stop
// is raised.
Waited wait_for(int fd, short events, Clock::time_point deadline, const StopSignal* stop) {
  for (;;) {
    // Looked at before the clock, so a raised stop wins over a passed deadline. It is also how a
    // wake by the pipe alone is told: poll returns, fds[0] has no events, and the next turn ends
    // here.
    if (stop && stop->raised()) return Waited::Stopped;
    // Rounded up, since a remainder of 0.4 ms cut to 0 would count as a timeout before the
    // deadline has come.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Waited::Timeout;
    // poll ignores an entry with a negative descriptor, so having no stop, or a stop without a
    // pipe, needs no case of its own.
    pollfd fds[2] = {{fd, events, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (rc < 0 && errno != EINTR) return Waited::Failed;
    // Any event counts, including POLLERR and POLLHUP, which poll reports unasked. Ready therefore
    // means that the next call on the socket will not block, not that it will succeed.
    if (rc > 0 && fds[0].revents) return Waited::Ready;
  }
}

// Returns 0 or the errno of the call that failed. The other flags are read first and kept.
int set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

}  // namespace

StopSignal::StopSignal() {
  if (open_pipe(fds_) != 0) {
    // With both ends at -1 the destructor closes nothing and raise() sets the flag without
    // writing.
    fds_[0] = fds_[1] = -1;
    return;
  }
  // A raise never blocks, whatever the pipe holds.
  (void)set_nonblocking(fds_[1]);
}

StopSignal::~StopSignal() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void StopSignal::raise() {
  // The flag is set before the byte is written, so a thread woken by the pipe already finds
  // raised() true. The exchange lets only the first raise write; nothing here reads the byte back,
  // so the descriptor stays readable for every later wait.
  if (raised_.exchange(true) || fds_[1] < 0) return;
  const char byte = 1;
  while (::write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

std::string websocket_accept(std::string_view key) {
  const std::string text = std::string(key) + std::string(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A SHA-1 digest is 20 bytes long, which base64 turns into 28 characters.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
  return base64(digest, length);
}

struct WebSocket::Connection {
  int fd = -1;
  std::string url;
  // Null until the handshake has succeeded; the destructor relies on that when connecting fails
  // halfway.
  wslay_event_context_ptr framing = nullptr;
  // What arrived after the handshake's answer: the first frames' bytes,
  // read before the socket's.
  std::string early;
  std::size_t early_read = 0;
  std::deque<std::string> texts;
  std::size_t text_bytes = 0;  // in `texts`
  // How the last read ended, when it did not just run dry.
  bool end_of_stream = false;
  // The errno of a failed recv or send, kept here because wslay hands back only its own error code
  // and errno may have changed by the time a message is made.
  int os_error = 0;
  // Cleared at the start of each pump and set when the socket yields bytes; receive restarts its
  // silence on it. Bytes taken from `early` do not set it.
  bool bytes_arrived = false;
  std::size_t most_message_bytes = 0;
  // The pings sent, and the payload of the last pong.
  int pings = 0;
  std::string pong;
  // Set once the connection is over. From then on receive, when its queue is empty, and ping
  // return it, and the destructor sends no close frame.
  std::optional<BackendError> failure;

  ~Connection() {
    if (framing) {
      // The framing must go before the descriptor: sending the close frame calls send_bytes, which
      // writes to `fd`.
      if (!failure && wslay_event_get_write_enabled(framing)) {
        // Goodbye, if the socket takes it at once.
        wslay_event_queue_close(framing, WSLAY_CODE_NORMAL_CLOSURE, nullptr, 0);
        (void)wslay_event_send(framing);
      }
      wslay_event_context_free(framing);
    }
    if (fd >= 0) ::close(fd);
  }

  bool early_pending() const { return early_read < early.size(); }



  BackendError error(const std::string& what) const { return BackendError::other("the server at " + url + " " + what); }

  // Why the connection is over, once the framing stopped reading.
  BackendError ended(int recv_result) const {
    // The order of the cases matters. A failed read is explained by what receive_bytes noted; a
    // result of 0 means that wslay stopped reading by itself, either on the peer's close frame or
    // because it refused what came.
    if (recv_result == WSLAY_ERR_CALLBACK_FAILURE) {
      if (end_of_stream) return error("dropped the WebSocket connection");
      return BackendError::other("the WebSocket connection to " + url + " failed: " + os_error_text(os_error));
    }
    if (recv_result != 0) return BackendError::other("the WebSocket connection to " + url + " failed (wslay error " +
                                                     std::to_string(recv_result) + ")");
    if (wslay_event_get_close_received(framing)) {
      const std::uint16_t code = wslay_event_get_status_code_received(framing);
      // RFC 6455 reserves the no-status code for a close frame that carried none, so it is not
      // shown as if the server had sent it.
      const bool coded = code != 0 && code != WSLAY_CODE_NO_STATUS_RCVD;
      return error("closed the WebSocket" + (coded ? " (code " + std::to_string(code) + ")" : std::string()));
    }
    // When wslay refuses input it queues a close frame of its own, and that frame's code is the
    // one trace of the reason.
    switch (wslay_event_get_status_code_sent(framing)) {
      case WSLAY_CODE_MESSAGE_TOO_BIG:
        return error("sent a message of more than " + size_text(most_message_bytes) + ", more than any of ComfyUI's");
      case WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA:
        return error("sent a text message that is no UTF-8");
      default:
        return error("broke the WebSocket protocol");
    }
  }
};

namespace {

using Connection = WebSocket::Connection;

// Read callback of wslay, called repeatedly within one wslay_event_recv. Returning -1 with
// WSLAY_ERR_WOULDBLOCK ends that round without harm; WSLAY_ERR_CALLBACK_FAILURE makes it fail, and
// ended() then reads `end_of_stream` and `os_error`.
ssize_t receive_bytes(wslay_event_context_ptr framing, uint8_t* buf, size_t len, int, void* user) {
  auto& c = *static_cast<Connection*>(user);
  // The framing reads for as long as bytes come: a server that sends
  // without pause waits while the messages read are taken.
  if (c.text_bytes >= c.most_message_bytes) {
    wslay_event_set_error(framing, WSLAY_ERR_WOULDBLOCK);
    return -1;
  }
  // These bytes left the socket before anything recv can still give, so they must be handed over
  // first or the frames would be read out of order. wslay may ask for fewer than remain, so
  // `early_read` marks the place.
  if (c.early_pending()) {
    const std::size_t n = std::min(len, c.early.size() - c.early_read);
    std::memcpy(buf, c.early.data() + c.early_read, n);
    c.early_read += n;
    return static_cast<ssize_t>(n);
  }
  const ssize_t n = ::recv(c.fd, buf, len, 0);
  if (n > 0) {
    c.bytes_arrived = true;
    return n;
  }
  if (n == 0) {
    c.end_of_stream = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    wslay_event_set_error(framing, WSLAY_ERR_WOULDBLOCK);
    return -1;
  } else {
    c.os_error = errno;
  }
  wslay_event_set_error(framing, WSLAY_ERR_CALLBACK_FAILURE);
  return -1;
}

// Write callback of wslay. The socket may take less than `len`; returning the count lets wslay go
// on from there, and a full socket leaves the rest queued until pump sees it writable.
ssize_t send_bytes(wslay_event_context_ptr framing, const uint8_t* data, size_t len, int, void* user) {
  auto& c = *static_cast<Connection*>(user);
  const ssize_t n = ::send(c.fd, data, len, kSendFlags);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    wslay_event_set_error(framing, WSLAY_ERR_WOULDBLOCK);
  } else {
    c.os_error = errno;
    wslay_event_set_error(framing, WSLAY_ERR_CALLBACK_FAILURE);
  }
  return -1;
}

// RFC 6455 has a client mask every frame with a fresh, unpredictable key, hence the cryptographic
// generator. Without random bytes the send fails; no frame goes out with a weak mask.
int make_mask(wslay_event_context_ptr framing, uint8_t* buf, size_t len, void*) {
  if (RAND_bytes(buf, static_cast<int>(len)) == 1) return 0;
  wslay_event_set_error(framing, WSLAY_ERR_CALLBACK_FAILURE);
  return -1;
}

void take_message(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* user) {
  auto& c = *static_cast<Connection*>(user);
  const std::string_view payload(reinterpret_cast<const char*>(arg->msg), arg->msg_length);
  // Binary messages (previews) are not kept; the framing answers pings and
  // closes itself.
  if (arg->opcode == WSLAY_TEXT_FRAME) {
    // Copied, as the message's buffer belongs to the framing. `text_bytes` must change with
    // `texts`, because receive_bytes stops reading on that sum.
    c.texts.emplace_back(payload);
    c.text_bytes += payload.size();
  }
  // Only the latest payload is kept; ping compares it with the one it sent.
  if (arg->opcode == WSLAY_PONG) c.pong = payload;
}

// A TCP connection to host:port within the deadline, non-blocking.
Result<int> open_tcp(const std::string& host, std::uint16_t port, const std::string& url,
                     Clock::time_point deadline, std::chrono::milliseconds timeout, const StopSignal* stop) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return BackendError::other("cannot reach " + url + ": " + ::gai_strerror(rc));
  }
  // Overwritten by each address that fails, so the final message gives the reason of the last one.
  std::string why = "no address";
  int connected = -1;
  for (addrinfo* a = found; a && connected < 0; a = a->ai_next) {
    const int fd = open_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) {
      why = os_error_text(errno);
      continue;
    }
    int one = 1;
#ifdef SO_NOSIGPIPE
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    // Small messages each way (a pong, a close): sent at once.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (int e = set_nonblocking(fd); e != 0) {
      why = os_error_text(e);
      ::close(fd);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    int error = rc == 0 ? 0 : errno;
    // A non-blocking connect usually reports EINPROGRESS, and after EINTR it also goes on in the
    // background. In both cases the outcome is known once the socket turns writable.
    if (rc != 0 && (error == EINPROGRESS || error == EINTR)) {
      const Waited waited = wait_for(fd, POLLOUT, deadline, stop);
      if (waited == Waited::Ready) {
        socklen_t size = sizeof error;
        // Writable means finished, not connected: SO_ERROR holds the result, 0 for success, or for
        // instance ECONNREFUSED, which moves the loop to the next address.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      } else {
        ::close(fd);
        ::freeaddrinfo(found);
        // A stop or a timeout ends the whole attempt, since the remaining addresses share the same
        // deadline and stop.
        if (waited == Waited::Stopped) return BackendError::other("the connection to " + url + " was stopped");
        if (waited == Waited::Timeout) {
          return BackendError::other("cannot reach " + url + ": no connection within " + seconds_text(timeout));
        }
        return BackendError::other("cannot reach " + url + ": " + os_error_text(errno));
      }
    }
    if (error == 0) {
      connected = fd;
    } else {
      why = os_error_text(error);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (connected < 0) return BackendError::other("cannot reach " + url + ": " + why);
  // The caller now owns the descriptor; those of failed attempts are closed above.
  return connected;
}

// Checks the server's answer to the Upgrade request; the bytes after it
// are left in `c.early`.
Status check_handshake(Connection& c, std::string answer, std::size_t head_end, const std::string& key) {
  // `head_end` is where the blank line's four characters start. With 129 bytes of headers and a
  // 2-byte frame behind them, `early` takes the 2 bytes from offset 133. It must be filled before
  // the resize cuts them off.
  c.early = answer.substr(head_end + 4);
  answer.resize(head_end);
  const std::string_view head = answer;
  const std::string_view status_line = trimmed(head.substr(0, head.find('\n')));
  const std::size_t space = status_line.find(' ');
  // In "HTTP/1.1 101 Switching Protocols" the space is at 8 and the three characters from 9 are
  // the status. Any other status, a redirect included, is an error.
  if (!status_line.starts_with("HTTP/1.") || space == std::string_view::npos ||
      status_line.substr(space + 1, 3) != "101") {
    return c.error("did not take the WebSocket: it answered `" + printable(status_line) + "`");
  }
  bool upgraded = false, connection_upgraded = false;
  std::optional<std::string> accept;
  // Starts at the line feed that ends the status line. `start` is then the line feed before each
  // header, and npos after the last one, which has none because the head was cut before it.
  for (std::size_t start = head.find('\n'); start != std::string_view::npos;) {
    ++start;
    std::size_t end = head.find('\n', start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    start = end;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(trimmed(line.substr(0, colon)));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (name == "upgrade") upgraded = lower(value) == "websocket";
    if (name == "connection") connection_upgraded = has_token(value, "upgrade");
    if (name == "sec-websocket-accept") accept = std::string(value);
    // The request offers neither, and RFC 6455 has the client fail the connection then: an
    // extension could change what the frames' bits mean.
    if (name == "sec-websocket-extensions" || name == "sec-websocket-protocol") {
      return c.error("answered the WebSocket handshake with " + name + ", which it was not asked for");
    }
  }
  if (!upgraded || !connection_upgraded) return c.error("answered the WebSocket handshake without the upgrade");
  // Proves that the answer was made for this request's key. An absent header leaves `accept`
  // empty, and an empty optional equals no string.
  if (accept != websocket_accept(key)) {
    return c.error("answered the WebSocket handshake with a wrong Sec-WebSocket-Accept");
  }
  return Status::success();
}

// Sends the Upgrade request and reads its answer, within the deadline.
Status handshake(Connection& c, const std::string& host_port, const std::string& target, Clock::time_point deadline,
                 std::chrono::milliseconds timeout, const StopSignal* stop) {
  // RFC 6455 asks for a random 16-byte nonce, which becomes a key of 24 characters.
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return BackendError::other("no random bytes for a WebSocket key");
  const std::string key = base64(nonce, sizeof nonce);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host_port +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                              "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  auto waited_error = [&](Waited waited) -> BackendError {
    if (waited == Waited::Stopped) return BackendError::other("the connection to " + c.url + " was stopped");
    if (waited == Waited::Timeout) return c.error("did not answer the WebSocket handshake within " + seconds_text(timeout));
    return BackendError::other("the WebSocket connection to " + c.url + " failed: " + os_error_text(errno));
  };
  // The socket is non-blocking, so a send may take part of the request. The loop tries first and
  // waits only when the socket is full.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(c.fd, request.data() + sent, request.size() - sent, kSendFlags);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (Waited w = wait_for(c.fd, POLLOUT, deadline, stop); w != Waited::Ready) return waited_error(w);
    } else {
      return BackendError::other("the WebSocket connection to " + c.url + " failed: " + os_error_text(errno));
    }
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      // The whole answer is searched each time, as the blank line may be split between two reads.
      // A head that ends within the limit is taken even if frames read along with it bring the
      // total above 16384 bytes.
      if (std::size_t end = answer.find("\r\n\r\n"); end != std::string::npos && end <= kMostHandshakeBytes) {
        return check_handshake(c, std::move(answer), end, key);
      }
      if (answer.size() > kMostHandshakeBytes) {
        return c.error("answered the WebSocket handshake with more than " + size_text(kMostHandshakeBytes) +
                       " of headers");
      }
    } else if (n == 0) {
      return c.error("closed the connection during the WebSocket handshake");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (Waited w = wait_for(c.fd, POLLIN, deadline, stop); w != Waited::Ready) return waited_error(w);
    } else {
      return BackendError::other("the WebSocket connection to " + c.url + " failed: " + os_error_text(errno));
    }
  }
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
// The moves and the destructor are defined here, where Connection is complete, as unique_ptr needs
// to delete it. A moved-from WebSocket holds null and may only be assigned to or destroyed.
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

const std::string& WebSocket::url() const { return connection_->url; }

Result<WebSocket> WebSocket::connect(const std::string& host, std::uint16_t port, const std::string& target,
                                     const WebSocketLimits& limits, const StopSignal* stop) {
  // A colon cannot occur in a host name or an IPv4 address, so it marks an IPv6 literal, which
  // needs brackets before a port: "::1" and 8288 give "[::1]:8288".
  const bool ipv6 = host.find(':') != std::string::npos;
  const std::string host_port = (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  auto c = std::make_unique<Connection>();
  // The query is left out of messages: "/ws?clientId=ab" shows as "/ws". A target without a
  // question mark is kept whole.
  c->url = "ws://" + host_port + target.substr(0, target.find('?'));
  // One deadline covers both TCP and the handshake; time spent on the first is taken from the
  // second.
  const Clock::time_point deadline = Clock::now() + limits.connect_timeout;
  auto fd = open_tcp(host, port, c->url, deadline, limits.connect_timeout, stop);
  if (!fd) return std::move(fd).error();
  // From here the Connection owns the descriptor, and each early return below closes it through
  // the destructor.
  c->fd = *fd;
  MOVELTA_TRY(handshake(*c, host_port, target, deadline, limits.connect_timeout, stop));

  // The order is that of wslay's struct: receive, send, mask, three callbacks about single frames
  // that are not used, then the whole message.
  const wslay_event_callbacks callbacks = {receive_bytes, send_bytes, make_mask, nullptr, nullptr, nullptr,
                                           take_message};
  // wslay keeps this pointer for its callbacks. The Connection lives on the heap, so moving the
  // WebSocket leaves the pointer valid.
  if (wslay_event_context_client_init(&c->framing, &callbacks, c.get()) != 0) {
    c->framing = nullptr;
    return BackendError::other("no memory for the WebSocket to " + c->url);
  }
  // The same number serves twice: here for the sum of queued texts at which reading pauses, and
  // below for the length of one message, which wslay checks.
  c->most_message_bytes = limits.most_message_bytes;
  wslay_event_config_set_max_recv_msg_length(c->framing, limits.most_message_bytes);
  return WebSocket(std::move(c));
}

namespace {

enum class Pumped { Moved, Silence, Stopped };

// One wait on the connection: what came is read (texts into the queue,
// pongs noted), what is queued sent; Silence once the deadline passed with
// nothing read, Stopped once the stop is raised. A fault or the end of the
// connection is left in `c.failure`. `c.bytes_arrived` says whether any
// byte came.
Pumped pump(Connection& c, Clock::time_point deadline, const StopSignal* stop) {
  c.bytes_arrived = false;
  if (stop && stop->raised()) return Pumped::Stopped;
  // Bytes already in memory do not make the socket readable, so polling first could wait out the
  // deadline with a message at hand.
  bool readable = c.early_pending();
  if (!readable) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Pumped::Silence;
    // POLLOUT is asked for only while something is queued. An idle socket is nearly always
    // writable, and poll would return at once, again and again.
    const bool want_write = wslay_event_want_write(c.framing);
    pollfd fds[2] = {{c.fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                     {stop ? stop->fd() : -1, POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (rc < 0) {
      if (errno != EINTR) {
        c.failure = BackendError::other("the WebSocket connection to " + c.url + " failed: " + os_error_text(errno));
      }
      // An interrupted wait counts as Moved too, as does one that ended with nothing to read: the
      // caller loops, and the next pump finds the stop or the passed deadline.
      return Pumped::Moved;
    }
    // An error or a hang-up counts as readable, so that the read meets it and reports the cause.
    readable = fds[0].revents & (POLLIN | POLLHUP | POLLERR);
  }
  if (readable) {
    const int rc = wslay_event_recv(c.framing);
    if (rc != 0) {
      c.failure = c.ended(rc);
      return Pumped::Moved;
    }
  }
  // Pongs, pings, and the answer to a close, a fault or a message over the
  // limit, which end the reading: the answer's code says which (once sent),
  // and its failing to go says nothing new.
  const bool unsent = wslay_event_want_write(c.framing) && wslay_event_send(c.framing) != 0;
  // wslay turns reading off after a close frame, or after refusing input, while still returning 0.
  // This comes after the send because the code ended() looks up is recorded when the close frame
  // goes out.
  if (!c.failure && !wslay_event_get_read_enabled(c.framing)) c.failure = c.ended(0);
  // Counted after the send, so that only frames the socket did not take are held against the
  // server.
  if (!c.failure && wslay_event_get_queued_msg_count(c.framing) > kMostUnsentFrames) {
    c.failure = c.error("reads nothing of what it is sent (more than " + std::to_string(kMostUnsentFrames) +
                        " frames wait for it)");
  }
  if (unsent && !c.failure) {
    c.failure = BackendError::other("the WebSocket connection to " + c.url + " failed: " + os_error_text(c.os_error));
  }
  return Pumped::Moved;
}

}  // namespace

Result<WebSocketReceived> WebSocket::receive(std::chrono::milliseconds idle, const StopSignal* stop) {
  Connection& c = *connection_;
  Clock::time_point deadline = Clock::now() + idle;
  for (;;) {
    // What came before the end is still delivered, then the end.
    if (!c.texts.empty()) {
      // One message per call. The size is subtracted from the text now held in `received`, since
      // the moved-from string no longer tells it; this is also what lets a paused receive_bytes
      // read again.
      WebSocketReceived received{WebSocketReceived::Kind::Text, std::move(c.texts.front())};
      c.texts.pop_front();
      c.text_bytes -= received.text.size();
      return received;
    }
    if (c.failure) return *c.failure;
    switch (pump(c, deadline, stop)) {
      case Pumped::Silence: return WebSocketReceived{WebSocketReceived::Kind::Silence, {}};
      case Pumped::Stopped: return WebSocketReceived{WebSocketReceived::Kind::Stopped, {}};
      case Pumped::Moved:
        // Bytes of pings, binary messages or unfinished fragments count as well, so Silence means
        // that nothing came for the whole of `idle`.
        if (c.bytes_arrived) deadline = Clock::now() + idle;
        break;
    }
  }
}

Status WebSocket::ping(std::chrono::milliseconds timeout, const StopSignal* stop) {
  Connection& c = *connection_;
  if (c.failure) return *c.failure;
  // The counter makes each payload unique: after "movelta 1" timed out, its late pong does not
  // pass for the answer to "movelta 2".
  const std::string payload = "movelta " + std::to_string(++c.pings);
  const wslay_event_msg ping = {WSLAY_PING, reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
  if (wslay_event_queue_msg(c.framing, &ping) != 0) return c.error("cannot be sent a ping");
  // Fixed for the whole wait, unlike the one in receive: a server that keeps sending but answers
  // no ping still times out.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    c.texts.clear();  // sent before the server saw the ping
    // Reset together with the queue; a stale sum at the limit would keep receive_bytes from
    // reading on to the pong.
    c.text_bytes = 0;
    // Checked before the failure, so a pong that arrived just ahead of the connection's end still
    // counts; the next call reports the end.
    if (c.pong == payload) return Status::success();
    if (c.failure) return *c.failure;
    switch (pump(c, deadline, stop)) {
      case Pumped::Silence:
        return c.error("did not answer a ping within " + seconds_text(timeout));
      case Pumped::Stopped:
        return BackendError::other("the wait for " + c.url + " was stopped");
      case Pumped::Moved:
        break;
    }
  }
}

}  // namespace movelta
