// A WebSocket client over plain TCP, enough to follow what a ComfyUI server
// says on its /ws: ws:// only, as the servers are plain HTTP (a remote one
// through an SSH tunnel). The framing is libwslay's; the socket, the
// handshake and the waits are here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend/core/result.h"
#include "backend/runtime/http.h"

namespace movelta {

// A stop that one thread raises and another thread's wait sees at once: a
// pipe whose reading end the wait polls beside its socket.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // From any thread, any number of times.
  void raise();
  bool raised() const { return raised_.load(); }
  // Readable once raised (-1 when the pipe could not be made: then only
  // raised() tells, at the next look).
  int fd() const { return fds_[0]; }

 private:
  std::atomic<bool> raised_{false};
  int fds_[2] = {-1, -1};
};

struct WebSocketLimits {
  // To connect and be answered the handshake.
  std::chrono::milliseconds connect_timeout{30'000};
  // The longest message kept (with its fragments); a longer one ends the
  // connection with an error.
  std::size_t most_message_bytes = kMostReplyBytes;
};

// What one wait for a message ended with.
struct WebSocketReceived {
  enum class Kind {
    Text,     // `text` holds a whole text message
    Silence,  // nothing at all arrived for the time waited
    Stopped,  // the stop was raised
  };
  Kind kind = Kind::Text;
  std::string text;
};

class WebSocket {
 public:
  // Opens ws://host:port<target> ("/ws?clientId=..."): TCP, then the HTTP
  // Upgrade handshake, whose answer is checked (status 101, the upgrade, the
  // Sec-WebSocket-Accept of the key sent), all within the limit's
  // connect_timeout. `stop`, when given, ends the wait at once. An IPv6 host
  // is given unbracketed.
  static Result<WebSocket> connect(const std::string& host, std::uint16_t port, const std::string& target,
                                   const WebSocketLimits& limits = {}, const StopSignal* stop = nullptr);

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  // Closes the connection (a close frame first, best effort, not waited on).
  ~WebSocket();

  // The next text message. Binary messages are skipped (ComfyUI's previews),
  // pings answered; `idle` is the longest silence waited through (any byte
  // that arrives restarts it). An error when the connection is over: the
  // server closed it (its close frame is answered) or dropped it, broke the
  // protocol, or sent a message over the limit. After an error every call
  // gives it again.
  Result<WebSocketReceived> receive(std::chrono::milliseconds idle, const StopSignal* stop = nullptr);

  // Whether the server still answers: a ping, then the wait for its pong,
  // `timeout` at most (a connection dead without a word, through a tunnel
  // gone, answers none). Text messages that arrive before the pong were
  // sent before the server saw the ping, and are passed over.
  Status ping(std::chrono::milliseconds timeout, const StopSignal* stop = nullptr);

  // "ws://127.0.0.1:8288/ws": the address in messages (without the query).
  const std::string& url() const;

  // The socket and its framing (websocket.cc).
  struct Connection;

 private:
  explicit WebSocket(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

// The Sec-WebSocket-Accept a server answers a Sec-WebSocket-Key with
// (RFC 6455 4.2.2): base64 of the SHA-1 of the key and the protocol's GUID.
std::string websocket_accept(std::string_view key);

}  // namespace movelta
