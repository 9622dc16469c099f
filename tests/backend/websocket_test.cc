// The WebSocket client against the ComfyUI server double, as a server
// should speak and as a hostile one might.
#include "backend/runtime/websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Kind = WebSocketReceived::Kind;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// RFC 6455's own example of a handshake (section 1.3).
TEST(WebSocketAccept, IsTheOneOfTheProtocolsExample) {
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Each test gets its own running double on a port of its own. What that double does on `/ws` is
// set through `fakes_.script`, which the tests call while the server already runs, so a script has
// to be in place before the `connect()` it is meant for.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::free_port();
    // `start` returns an empty string on success and otherwise the reason, which the assertion
    // prints. A fatal failure in SetUp keeps the test body from running against a server that is
    // not there.
    ASSERT_EQ(server_.start(testing::comfyui_double_command(port_), fakes_.dir() / "server.log", port_,
                            "/system_stats"),
              "");
  }

  // The `clientId` of the query comes back as `sid` in the double's greeting. A null `stop` means
  // that only the limits bound the wait.
  Result<WebSocket> connect(const WebSocketLimits& limits = {}, const StopSignal* stop = nullptr) {
    return WebSocket::connect("127.0.0.1", port_, "/ws?clientId=test", limits, stop);
  }

  // The address as the client's errors give it: without the query that `connect()` sends.
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

  // Members are destroyed in reverse order, so `server_` goes before `fakes_`, whose folder holds
  // the server's log.
  testing::FakeTools fakes_;
  std::uint16_t port_ = 0;
  testing::ServerProcess server_;
};

// A server frame (unmasked, whole) in hex.
std::string frame_hex(int opcode, const std::string& payload) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bytes;
  // The high bit marks a final frame, so opcode 1 becomes 0x81. For example, `frame_hex(9,
  // "beat")` gives `890462656174`.
  bytes += static_cast<char>(0x80 | opcode);
  // One length byte is enough only up to 125 bytes: 126 and 127 announce a longer length field,
  // and the high bit would mark the frame as masked.
  bytes += static_cast<char>(payload.size());
  bytes += payload;
  std::string hex;
  // Read as unsigned, since a negative char such as 0xff would shift to a negative index into
  // `kHex`.
  for (unsigned char c : bytes) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xF];
  }
  return hex;
}

TEST_F(WebSocketTest, TextMessagesComeBinaryOnesAreSkippedPingsAnswered) {
  // After its greeting: a preview (binary), a ping, then a text message.
  fakes_.script("comfyui_server",
                {{"ws", {{"send_hex", frame_hex(2, std::string("\0\0\0\x01\xff\xd8", 6)) + frame_hex(9, "beat") +
                                          frame_hex(1, "{\"type\":\"after\"}")}}}});
  auto socket = connect();
  ASSERT_TRUE(socket.ok()) << socket.error().to_string();
  EXPECT_EQ(socket->url(), url());
  auto greeting = socket->receive(60s);
  ASSERT_TRUE(greeting.ok()) << greeting.error().to_string();
  ASSERT_EQ(greeting->kind, Kind::Text);
  const Json status = Json::parse(greeting->text);
  EXPECT_EQ(status["type"], "status");
  EXPECT_EQ(status["data"]["sid"], "test");
  // One call gets past both the preview and the ping: neither is handed to the caller, and the
  // ping is answered on the way.
  auto next = socket->receive(60s);
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  ASSERT_EQ(next->kind, Kind::Text);
  EXPECT_EQ(next->text, "{\"type\":\"after\"}");
  // Its own pings are answered too.
  auto pinged = socket->ping(60s);
  EXPECT_TRUE(pinged.ok()) << pinged.error().to_string();

  // The pong goes out as the ping is read; the double logs it when it reads it.
  auto pongs = [&] {
    std::vector<Json> seen;
    for (const Json& line : testing::read_json_lines(fakes_.dir() / "comfyui_server_ws.jsonl")) {
      if (line.contains("pong")) seen.push_back(line["pong"]);
    }
    return seen;
  };
  // The double is another process, so its log is polled, for about 30 s at most (600 looks of 50
  // ms).
  for (int look = 0; look < 600 && pongs().empty(); ++look) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pongs(), std::vector<Json>{"beat"});
}

TEST_F(WebSocketTest, ASilentServerIsASilenceButAnswersNoPing) {
  fakes_.script("comfyui_server", {{"ws", {{"end_after", 0}, {"end", "silent"}}}});
  auto socket = connect();
  ASSERT_TRUE(socket.ok()) << socket.error().to_string();
  ASSERT_EQ(socket->receive(60s)->kind, Kind::Text);  // the greeting
  // With the greeting already taken, nothing is left to read. Running out of time here is a
  // successful result of kind Silence, whereas the unanswered ping below is an error.
  auto quiet = socket->receive(100ms);
  ASSERT_TRUE(quiet.ok()) << quiet.error().to_string();
  EXPECT_EQ(quiet->kind, Kind::Silence);
  auto pinged = socket->ping(100ms);
  ASSERT_FALSE(pinged.ok());
  EXPECT_EQ(pinged.error().to_string(), "the server at " + url() + " did not answer a ping within 0.1 s");
}

TEST_F(WebSocketTest, HandshakesThatAreNoneAreRefused) {
  struct Case {
    const char* what;
    Json ws;
    std::string error;
  } cases[] = {
      {"a plain HTTP answer", {{"handshake", "none"}},
       "the server at " + url() + " did not take the WebSocket: it answered `HTTP/1.1 200 OK`"},
      {"a wrong accept", {{"handshake", "wrong_accept"}},
       "the server at " + url() + " answered the WebSocket handshake with a wrong Sec-WebSocket-Accept"},
      {"no answer", {{"handshake", "silent"}},
       "the server at " + url() + " did not answer the WebSocket handshake within 0.3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes_.script("comfyui_server", {{"ws", c.ws}});
    WebSocketLimits limits;
    // Only the silent case should last this long, and its message shows the limit as 0.3 s. The
    // other two are refused on the answer they get.
    limits.connect_timeout = 300ms;
    auto socket = connect(limits);
    ASSERT_FALSE(socket.ok());
    EXPECT_EQ(socket.error().to_string(), c.error);
  }
}

TEST_F(WebSocketTest, WhatAHostileServerSendsEndsTheConnectionWithAnError) {
  // A binary frame of 1 TiB by its header, and its first bytes: refused as
  // they come, nothing of it kept.
  const std::string huge_frame = "827f0000010000000000" "00010203";
  // `error` is what follows the server's address. In the hex scripts, `8f00` is a final frame with
  // opcode 15; `81 82` is a text frame whose second byte has the mask bit and length 2; in `c328`
  // the byte c3 opens a two-byte character that 28 cannot continue; `8800` is a close with no
  // body, hence no code to report.
  struct Case {
    const char* what;
    Json ws;
    std::string error;
  } cases[] = {
      {"a frame larger than any message", {{"send_hex", huge_frame}},
       "sent a message of more than 64 MB, more than any of ComfyUI's"},
      {"a message of fragments larger than the limit", {{"send_fragments", {{"count", 3}, {"bytes", 512 * 1024}}}},
       "sent a message of more than 1 MB, more than any of ComfyUI's"},
      {"a reserved opcode", {{"send_hex", "8f00"}}, "broke the WebSocket protocol"},
      {"a masked frame, which only clients send", {{"send_hex", "8182000000004142"}}, "broke the WebSocket protocol"},
      {"bytes that are no frames", {{"send_hex", "deadbeefdeadbeefdeadbeef"}}, "broke the WebSocket protocol"},
      {"a text message that is no UTF-8", {{"send_hex", "8102c328"}}, "sent a text message that is no UTF-8"},
      {"a close", {{"end_after", 0}, {"end", "close"}}, "closed the WebSocket (code 1001)"},
      {"a close without a code", {{"send_hex", "8800"}}, "closed the WebSocket"},
      {"the end of the connection", {{"end_after", 0}, {"end", "drop"}}, "dropped the WebSocket connection"},
      {"pings without end, and no pong read", {{"deaf_pings", 100000}},
       "reads nothing of what it is sent (more than 1024 frames wait for it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes_.script("comfyui_server", {{"ws", c.ws}});
    WebSocketLimits limits;
    // Three fragments of 512 KiB make 1.5 MiB. The first two only reach the limit of 1 MiB and the
    // third crosses it, so the sum is what must be checked, not each fragment. The other cases
    // keep the default limit.
    if (c.ws.contains("send_fragments")) limits.most_message_bytes = 1 << 20;
    auto socket = connect(limits);
    ASSERT_TRUE(socket.ok()) << socket.error().to_string();
    auto greeting = socket->receive(60s);
    ASSERT_TRUE(greeting.ok()) << greeting.error().to_string();
    ASSERT_EQ(greeting->kind, Kind::Text) << "what came before the fault still comes";
    // The second call must return the same error as the first: a finished connection neither
    // recovers nor turns into a silence.
    for (int again = 0; again < 2; ++again) {
      auto after = socket->receive(60s);
      ASSERT_FALSE(after.ok()) << "the connection is over, and stays so";
      EXPECT_EQ(after.error().to_string(), "the server at " + url() + " " + c.error);
    }
  }
}

TEST_F(WebSocketTest, AStopFromAnotherThreadEndsAWaitAtOnce) {
  {
    StopSignal stop;
    auto socket = connect();
    ASSERT_TRUE(socket.ok()) << socket.error().to_string();
    // The greeting is taken first, or the long wait below would return with it at once.
    ASSERT_EQ(socket->receive(60s)->kind, Kind::Text);
    // Nothing more comes: only the stop can end this wait before ten minutes.
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      stop.raise();
    });
    auto waited = socket->receive(10min, &stop);
    // Joined before any assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the program.
    stopper.join();
    ASSERT_TRUE(waited.ok()) << waited.error().to_string();
    // A stop during `receive` is a successful result of its own kind. During `connect`, below,
    // there is no socket to return, so it is an error.
    EXPECT_EQ(waited->kind, Kind::Stopped);
  }
  {
    // The same while the server keeps the handshake waiting.
    fakes_.script("comfyui_server", {{"ws", {{"handshake", "silent"}}}});
    StopSignal stop;
    WebSocketLimits limits;
    // Long enough that the handshake limit cannot be what ends the wait.
    limits.connect_timeout = 10min;
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      stop.raise();
    });
    auto socket = connect(limits, &stop);
    stopper.join();
    ASSERT_FALSE(socket.ok());
    EXPECT_EQ(socket.error().to_string(), "the connection to " + url() + " was stopped");
  }
}

// A port that takes connections and never reads them (its backlog does
// the TCP handshake), and one where nothing listens.
TEST(WebSocketUnreachable, NoServerAndAServerThatNeverAnswers) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so bind picks a free one, which `getsockname` reads back below.
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  const std::uint16_t mute = ntohs(addr.sin_port);
  const std::uint16_t closed = testing::free_port();

  WebSocketLimits limits;
  // The TCP connection to `mute` succeeds, so this limit has to cover the wait for the handshake's
  // answer as well; it is reported as 0.2 s.
  limits.connect_timeout = 200ms;
  auto never = WebSocket::connect("127.0.0.1", mute, "/ws", limits);
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().to_string(), "the server at ws://127.0.0.1:" + std::to_string(mute) +
                                           "/ws did not answer the WebSocket handshake within 0.2 s");
  auto none = WebSocket::connect("127.0.0.1", closed, "/ws", limits);
  ASSERT_FALSE(none.ok());
  // Only the start is compared, because the reason after the colon is not fixed here.
  EXPECT_THAT(none.error().to_string(),
              HasSubstr("cannot reach ws://127.0.0.1:" + std::to_string(closed) + "/ws: "));
  ::close(listener);
}

}  // namespace
}  // namespace movelta
