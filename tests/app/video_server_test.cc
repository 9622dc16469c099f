#include "app/video_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/test_support.h"

namespace movelta {
namespace {

using testing::TempDir;
using testing::write_file;

struct Reply {
  CURLcode outcome = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  size_t body_size = 0;  // counted even when the body is not kept
};

// One request as a browser's media player makes it, with the path sent
// exactly as written (no "." or ".." resolved away by the client).
Reply request(const std::string& url, const std::string& method = "GET", const std::string& range = "",
              bool keep_body = true) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  struct Sink {
    Reply* reply;
    bool keep;
  } sink{&reply, keep_body};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* s) -> size_t {
    auto* into = static_cast<Sink*>(s);
    into->reply->body_size += n;
    if (into->keep) into->reply->body.append(data, n);
    return n;
  });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t, size_t n, void* r) -> size_t {
    std::string line(data, n);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of("\r\n") + 1);
      static_cast<Reply*>(r)->headers[name] = value;
    }
    return n;
  });
  reply.outcome = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

// Bytes that differ from their neighbours, so that a range off by one shows.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
  return bytes;
}

// The peak resident memory of this process, in bytes.
size_t peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// The longest a test waits for the server to answer or to close: a bound
// that turns a server that never does into a failure instead of a hang,
// never a measure of speed.
constexpr auto kPatience = std::chrono::seconds(60);

// Whether `done` comes true before kPatience is over, asked every 20 ms.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A connection of the test's own to the server, speaking raw HTTP (or
// nothing at all), as any program on the machine may.
class Connection {
 public:
  // Starts connecting to 127.0.0.1:port, and waits for it unless told not to.
  explicit Connection(int port, bool wait = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    if (wait) {
      EXPECT_TRUE(connected(std::chrono::steady_clock::now() + kPatience));
    }
  }
  ~Connection() { close(); }
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection& operator=(Connection&&) = delete;

  // Whether the system has taken the connection in (the handshake is done)
  // by `deadline`.
  bool connected(std::chrono::steady_clock::time_point deadline) {
    if (!wait_for(POLLOUT, deadline)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }

  void send(std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!bytes.empty() && wait_for(POLLOUT, deadline)) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) bytes.remove_prefix(static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    EXPECT_TRUE(bytes.empty()) << "the server took only part of a request";
  }

  // What the server sends until it closes the connection or has sent one
  // whole response (headers and as many bytes as their Content-Length),
  // at most `limit` bytes of it; what came by kPatience otherwise.
  std::string answer(size_t limit = SIZE_MAX) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    char buffer[64 * 1024];
    while (got.size() < limit && !whole_response(got) && wait_for(POLLIN, deadline)) {
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, limit - got.size()), 0);
      if (n == 0) break;
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    return got;
  }

  // Whether the server closes the connection by `deadline` (what it sends
  // before is read and dropped).
  bool closed_by_server(std::chrono::steady_clock::time_point deadline) {
    char buffer[4096];
    while (wait_for(POLLIN, deadline)) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
  }

  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  bool wait_for(short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  }

  static bool whole_response(const std::string& got) {
    const size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = got.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t length = head.find("\r\ncontent-length:");
    if (length == std::string::npos) return false;
    return got.size() - end - 4 >= std::stoull(head.substr(length + 17));
  }

  int fd_ = -1;
};

// The HTTP request a media player sends for a path, with more header lines.
std::string get(const std::string& path, const std::string& more = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more + "\r\n";
}

// How many descriptors this process has open.
size_t open_descriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The descriptors of this process that are TCP sockets with `port` as
// their local port: the server's listener and the connections it holds,
// never a test's own end of one.
std::vector<int> server_sockets(int port) {
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port) inodes.insert(inode);
  }
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:[") && inodes.count(target.substr(8, target.size() - 9))) {
      fds.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return fds;
}

class VideoServerTest : public ::testing::Test {
 protected:
  // Larger than the pieces the server reads, so that a body spans several.
  const std::string clip = pattern(700 * 1024 + 13);

  void SetUp() override {
    write_file(dir / "walk.mp4", clip);
    write_file(dir / "Take 2.MOV", "mov");
    write_file(dir / "phone.m4v", "m4v");
    write_file(dir / "empty.mp4", "");
    fs::create_directories(dir / "a folder.mp4");
    videos = {{"job_1", dir / "walk.mp4"},    {"job_2", dir / "Take 2.MOV"}, {"job_3", dir / "phone.m4v"},
              {"job_4", dir / "empty.mp4"},   {"job_5", dir / "gone.mp4"},   {"job_6", dir / "a folder.mp4"}};
  }

  // The server's URL of a job's video.
  std::string url(const std::string& job) {
    auto u = server.url_for(job);
    EXPECT_TRUE(u.ok()) << u.error().to_string();
    return u.ok() ? *u : "";
  }
  // "http://127.0.0.1:<port>" and the token, as the server's URLs say them.
  std::pair<std::string, std::string> origin_and_token() {
    const std::string u = url("job_1");
    const size_t path = u.find('/', std::string("http://").size());
    return {u.substr(0, path), u.substr(path + 1, u.find('/', path + 1) - path - 1)};
  }
  int port() {
    const std::string origin = origin_and_token().first;
    return std::stoi(origin.substr(origin.rfind(':') + 1));
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mutex);
    return looked_up;
  }

  TempDir dir;
  std::map<std::string, fs::path> videos;
  std::mutex mutex;
  std::vector<std::string> looked_up;
  VideoServer server{[this](const std::string& job) -> Result<fs::path> {
    std::lock_guard<std::mutex> lock(mutex);
    looked_up.push_back(job);
    auto it = videos.find(job);
    if (it == videos.end()) return BackendError::job_not_found(job);
    return it->second;
  }};
};

TEST_F(VideoServerTest, AJobsWholeVideoWithItsTypeAndLength) {
  const std::string u = url("job_1");
  const auto [origin, token] = origin_and_token();
  EXPECT_EQ(u, origin + "/" + token + "/jobs/job_1/video");
  EXPECT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

  Reply r = request(u);
  ASSERT_EQ(r.outcome, CURLE_OK) << curl_easy_strerror(r.outcome);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "video/mp4");
  EXPECT_EQ(r.headers["accept-ranges"], "bytes");
  EXPECT_EQ(r.headers["content-length"], std::to_string(clip.size()));
  EXPECT_EQ(r.headers["connection"], "close") << "every connection ends with its answer, which says so";
  EXPECT_EQ(r.body, clip);

  Reply head = request(u, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(clip.size()));
  EXPECT_EQ(head.headers["accept-ranges"], "bytes");
  EXPECT_EQ(head.body_size, 0u);

  Reply empty = request(url("job_4"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["content-length"], "0");
  EXPECT_EQ(empty.body, "");
}

TEST_F(VideoServerTest, EachKindOfVideoGoesWithItsType) {
  struct Case {
    const char* job;
    const char* type;
    const char* body;
  } cases[] = {
      {"job_2", "video/quicktime", "mov"},
      {"job_3", "video/x-m4v", "m4v"},
  };
  for (const auto& c : cases) {
    Reply r = request(url(c.job));
    EXPECT_EQ(r.status, 200) << c.job;
    EXPECT_EQ(r.headers["content-type"], c.type) << c.job;
    EXPECT_EQ(r.body, c.body) << c.job;
  }
  EXPECT_EQ(video_content_type("/v/a.MP4"), "video/mp4");
  EXPECT_EQ(video_content_type("/v/notes.txt"), "application/octet-stream");
  EXPECT_EQ(video_content_type("/v/mp4"), "application/octet-stream");
}

TEST_F(VideoServerTest, ARangeIsAnsweredWithExactlyItsBytes) {
  const size_t size = clip.size();
  const std::string total = "/" + std::to_string(size);
  struct Case {
    std::string range;
    long status;
    size_t first, last;  // of the bytes sent, for 206
  } cases[] = {
      {"0-9", 206, 0, 9},
      {"1000-", 206, 1000, size - 1},                    // open-ended
      {"-500", 206, size - 500, size - 1},               // the last 500 bytes
      {"200000-600000", 206, 200000, 600000},            // across the server's pieces
      {"10-99999999", 206, 10, size - 1},                // cut to the file
      {"-99999999", 206, 0, size - 1},                   // a suffix longer than the file is all of it
      {std::to_string(size - 1) + "-", 206, size - 1, size - 1},
      {"0-0", 206, 0, 0},
      {"0-99999999999999999999", 206, 0, size - 1},      // an end past what 64 bits hold
      {"-99999999999999999999", 206, 0, size - 1},       // a suffix past what 64 bits hold
      {"1000-,", 206, 1000, size - 1},                   // an empty list element is no range
  };
  for (const auto& c : cases) {
    Reply r = request(url("job_1"), "GET", c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.headers["content-range"], "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + total)
        << c.range;
    EXPECT_EQ(r.headers["content-length"], std::to_string(c.last - c.first + 1)) << c.range;
    EXPECT_EQ(r.headers["content-type"], "video/mp4") << c.range;
    EXPECT_TRUE(r.body == clip.substr(c.first, c.last - c.first + 1)) << c.range << ": other bytes";
  }
  // A range the file does not reach: 416, saying how long the file is.
  for (const std::string& range : {
           std::to_string(size) + "-",
           std::to_string(size + 10) + "-" + std::to_string(size + 20),
           std::string("-0"),
           std::string("18446744073709551615-"),  // the largest 64-bit number, which libsoup reads as -1
           std::string("18446744073709551615-18446744073709551615"),
           std::string("9223372036854775808-"),      // one past the largest signed 64-bit number
           std::string("99999999999999999999999-"),  // past what 64 bits hold
       }) {
    Reply r = request(url("job_1"), "GET", range);
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.headers["content-range"], "bytes */" + std::to_string(size)) << range;
    EXPECT_TRUE(r.body.empty()) << range << ": " << r.body.size() << " bytes";
  }
  EXPECT_EQ(request(url("job_4"), "GET", "0-").status, 416) << "an empty file has no byte to send";
  // What is answered whole: a Range that does not parse (ignored, as HTTP
  // says) and several ranges at once.
  for (const std::string& range : {
           std::string("5-2"), std::string("5-3"),  // an end before the start
           std::string("\v-1\v-1"),              // libsoup reads it as start -1, end -1
           std::string("0--1"), std::string("5"), std::string("+5-"), std::string("-"), std::string(","),
           std::string("1-2-3"), std::string("0-1,5-6"),
           std::string("0-5,1-2"),                 // overlapping, which libsoup would merge into one
       }) {
    Reply r = request(url("job_1"), "GET", range);
    EXPECT_EQ(r.status, 200) << range;
    EXPECT_EQ(r.headers.count("content-range"), 0u) << range;
    EXPECT_TRUE(r.body == clip) << range;
  }
  Reply head = request(url("job_1"), "HEAD", "-500");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers["content-range"], "bytes " + std::to_string(size - 500) + "-" + std::to_string(size - 1) + total);
  EXPECT_EQ(head.body_size, 0u);
}

TEST_F(VideoServerTest, NothingButAnExistingJobsVideoUnderTheToken) {
  const auto [origin, token] = origin_and_token();
  std::string near_token = token;
  near_token.back() = near_token.back() == '0' ? '1' : '0';
  struct Case {
    std::string url;
    long status;
  } cases[] = {
      {origin + "/" + near_token + "/jobs/job_1/video", 404},              // a wrong token
      {origin + "/" + token.substr(0, 31) + "/jobs/job_1/video", 404},     // a part of it
      {origin + "/jobs/job_1/video", 404},                                 // none
      {origin + "/" + token + "/jobs/job_9/video", 404},                   // an unknown job
      {origin + "/" + token + "/jobs/job_5/video", 404},                   // a job whose video is gone
      {origin + "/" + token + "/jobs/job_6/video", 404},                   // a folder in its place
      {origin + "/" + token + "/jobs/job_1/../../../../etc/passwd", 404},  // out of the server's paths
      {origin + "/" + token + "/../../etc/passwd", 404},
      {origin + "/" + token + "/jobs/..%2F..%2Fetc%2Fpasswd/video", 400},  // libsoup refuses encoded slashes
      {origin + "/" + token + "/jobs/job_1/video/", 404},
      {origin + "/" + token + "/jobs/job_1", 404},
      {origin + "/" + token + "/jobs/", 404},                              // no listing of anything
      {origin + "/" + token + "/", 404},
      {origin + "/", 404},
  };
  for (const auto& c : cases) {
    Reply r = request(c.url);
    EXPECT_EQ(r.outcome, CURLE_OK) << c.url;
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << c.url;
  }
  // Only well-formed requests under the token reach the job lookup, and
  // what they ask for is a job's id, never a path.
  EXPECT_EQ(asked(), (std::vector<std::string>{"job_9", "job_5", "job_6"}));
}

TEST_F(VideoServerTest, OnlyGetAndHeadAreAnswered) {
  const std::string u = url("job_1");
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    Reply r = request(u, method);
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.headers["allow"], "GET, HEAD") << method;
  }
  const auto [origin, token] = origin_and_token();
  EXPECT_EQ(request(origin + "/x" + token.substr(1) + "/jobs/job_1/video", "POST").status, 404)
      << "without the token, a method says nothing either";
}

TEST_F(VideoServerTest, ListensOnlyOn127001) {
  const std::string u = url("job_1");
  const std::string port = origin_and_token().first.substr(std::string("http://127.0.0.1:").size());
  EXPECT_EQ(request(u).status, 200);
  // The same port on the machine's other loopback addresses finds nothing.
  for (const std::string& host : {std::string("127.0.0.2"), std::string("[::1]")}) {
    Reply r = request("http://" + host + ":" + port + u.substr(u.find('/', 7)));
    EXPECT_EQ(r.outcome, CURLE_COULDNT_CONNECT) << host << ": " << curl_easy_strerror(r.outcome);
  }
}

TEST_F(VideoServerTest, OneServerARunEachWithItsOwnToken) {
  const std::string first = url("job_1");
  EXPECT_EQ(url("job_2"), first.substr(0, first.rfind("/jobs/")) + "/jobs/job_2/video") << "the same server";
  VideoServer other([&](const std::string&) -> Result<fs::path> { return dir / "walk.mp4"; });
  auto second = other.url_for("job_1");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->substr(second->find('/', 7)), first.substr(first.find('/', 7))) << "another token";
  EXPECT_EQ(request(*second).body, clip);
}

TEST_F(VideoServerTest, AVideoStreamsWithoutBeingHeldInMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the peak memory says nothing here";
#endif
  // A sparse file of 512 MiB: no disk space, but every byte must be sent.
  const size_t size = size_t{512} << 20;
  fs::path big = dir / "long.mp4";
  { std::ofstream(big).put('\0'); }
  fs::resize_file(big, size);
  {
    std::lock_guard<std::mutex> lock(mutex);
    videos["job_7"] = big;
  }
  const size_t before = peak_memory();
  Reply r = request(url("job_7"), "GET", "", /*keep_body=*/false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_size, size);
  EXPECT_LT(peak_memory() - before, size / 8) << "the file was held in memory to be sent";
}

TEST_F(VideoServerTest, ConnectionsLeaveNoDescriptorBehind) {
  const int p = port();
  const auto [origin, token] = origin_and_token();
  const std::string video = "/" + token + "/jobs/job_2/video";
  EXPECT_EQ(request(origin + video).status, 200) << "the server and libcurl now hold what they keep for good";
  const size_t before = open_descriptors();
  // What a page seeking through a video, and any other program on the
  // machine, may do with a connection before closing it. (libsoup 3.2 kept
  // the server's end of a connection its client had closed, in CLOSE-WAIT,
  // for as long as the server ran.)
  struct Way {
    const char* what;
    std::string sent;
    bool reads_answer;
  } ways[] = {
      {"asks for a video and reads it", get(video), true},
      {"asks for a video over HTTP/1.0", "GET " + video + " HTTP/1.0\r\n\r\n", true},
      {"asks for a range of a longer video and leaves before its end",
       get("/" + token + "/jobs/job_1/video", "Range: bytes=1000-\r\n"), false},
      {"asks without the token", get("/jobs/job_1/video"), true},
      {"asks for a path libsoup refuses", get("/" + token + "/jobs/..%2Fx/video"), true},
      {"sends a request line that means nothing", "NONSENSE\r\n\r\n", true},
      {"sends half a request", "GET " + video + " HTTP/1.1\r\nHo", false},
      {"sends nothing", "", false},
  };
  for (int round = 0; round < 50; ++round) {
    std::vector<Connection> connections;
    for (const Way& way : ways) {
      connections.emplace_back(p);
      connections.back().send(way.sent);
    }
    for (size_t i = 0; i < std::size(ways); ++i) {
      if (ways[i].reads_answer) {
        EXPECT_TRUE(connections[i].answer().starts_with("HTTP/1.")) << ways[i].what;
      }
    }
  }
  // The clients have closed all 400: the server's ends are gone too.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }))
      << open_descriptors() - before << " descriptors more than before the connections";
}

TEST_F(VideoServerTest, AConnectionLeftIdleIsClosed) {
  const int p = port();
  const auto [origin, token] = origin_and_token();
  const std::string video = "/" + token + "/jobs/job_2/video";
  // What a client sent before it stopped sending, and whether the server
  // answered it; the client never closes.
  struct Case {
    const char* what;
    std::string sent;
    bool answered;
  } cases[] = {
      {"nothing", "", false},
      {"half a request line", "GET " + video.substr(0, 20), false},
      {"headers that never end", "GET " + video + " HTTP/1.1\r\nHost: 127.0.0.1\r\n", false},
      {"a request, on a connection it asked to keep alive", get(video, "Connection: keep-alive\r\n"), true},
      {"a request without the token", get("/jobs/job_2/video"), true},
  };
  std::vector<Connection> connections;
  for (const Case& c : cases) {
    connections.emplace_back(p);
    connections.back().send(c.sent);
    if (c.answered) {
      EXPECT_TRUE(connections.back().answer().starts_with("HTTP/1.1 ")) << c.what;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(connections[i].closed_by_server(deadline)) << cases[i].what << ": still open";
  }
}

TEST_F(VideoServerTest, HoldsNoMoreConnectionsThanItsLimit) {
  const int p = port();
  const auto [origin, token] = origin_and_token();
  std::vector<Connection> idle;
  for (size_t i = 0; i < VideoServer::kMaxConnections + 16; ++i) idle.emplace_back(p);
  // Behind them the page asks for a video, and is answered once the server
  // has room for it.
  Connection page(p);
  page.send(get("/" + token + "/jobs/job_2/video"));
  const std::string answer = page.answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nmov")) << answer;
  // The system hands connections over in the order they came: every idle
  // one has been offered to the server by now.
  EXPECT_LE(server_sockets(p).size(), VideoServer::kMaxConnections + 1)
      << "more than its listener and " << VideoServer::kMaxConnections << " connections";
}

TEST_F(VideoServerTest, EveryConnectionOfABurstIsAnswered) {
  // The server's thread is held on one request while the burst comes in.
  auto holding = std::make_shared<std::promise<void>>();
  std::future<void> is_holding = holding->get_future();
  std::promise<void> release;
  VideoServer held([holding, released = release.get_future().share(),
                    this](const std::string& job) -> Result<fs::path> {
    if (job == "slow") {
      holding->set_value();
      released.wait();
    }
    return dir / "Take 2.MOV";
  });
  // Lets the server go before it is stopped, however the test ends.
  struct Gate {
    std::promise<void>& release;
    bool open = false;
    void let_go() {
      if (!std::exchange(open, true)) release.set_value();
    }
    ~Gate() { let_go(); }
  } gate{release};
  const auto u = held.url_for("slow");
  ASSERT_TRUE(u.ok());
  const size_t path_start = u->find('/', std::string("http://").size());
  const int p = std::stoi(u->substr(u->rfind(':', path_start) + 1));
  const std::string under_token = u->substr(path_start, u->find("/jobs/") - path_start);
  Connection slow(p);
  slow.send(get(under_token + "/jobs/slow/video"));
  ASSERT_EQ(is_holding.wait_for(kPatience), std::future_status::ready);

  // As ab -c 500 opens them, or as many as the system queues for one socket.
  size_t somaxconn = 4096;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  const size_t burst = std::min<size_t>(500, somaxconn - 1);
  std::vector<Connection> connections;
  for (size_t i = 0; i < burst; ++i) connections.emplace_back(p, /*wait=*/false);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  size_t taken_in = 0;
  for (Connection& c : connections) taken_in += c.connected(deadline);
  ASSERT_EQ(taken_in, burst) << "connections the system kept waiting while the server was busy";
  for (Connection& c : connections) c.send(get(under_token + "/jobs/job_2/video"));

  gate.let_go();
  EXPECT_TRUE(slow.answer().ends_with("\r\n\r\nmov"));
  size_t answered = 0;
  for (Connection& c : connections) answered += c.answer().ends_with("\r\n\r\nmov");
  EXPECT_EQ(answered, burst);
}

TEST_F(VideoServerTest, ItsSocketsAreClosedOnExec) {
  const int p = port();
  Connection waiting(p);
  std::vector<int> fds;
  ASSERT_TRUE(eventually([&] {
    fds = server_sockets(p);
    return fds.size() >= 2;
  })) << "its listener and one connection";
  for (int fd : fds) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " goes to programs the app starts";
  }
}

TEST_F(VideoServerTest, AVideoBeingSentIsNeverTakenForIdle) {
  // Far more than the system buffers on a connection, so that the server is
  // still sending when the reader stops reading, as a paused <video> does.
  const size_t size = size_t{64} << 20;
  fs::path big = dir / "long.mp4";
  { std::ofstream(big).put('\0'); }
  fs::resize_file(big, size);
  {
    std::lock_guard<std::mutex> lock(mutex);
    videos["job_7"] = big;
  }
  const auto [origin, token] = origin_and_token();
  Connection player(port());
  player.send(get("/" + token + "/jobs/job_7/video"));
  const std::string start = player.answer(1 << 20);
  ASSERT_TRUE(start.starts_with("HTTP/1.1 200 ")) << start.substr(0, 200);
  std::this_thread::sleep_for(VideoServer::kIdleTimeout + std::chrono::seconds(2));
  const size_t sent_before = start.size() - (start.find("\r\n\r\n") + 4);
  EXPECT_EQ(player.answer(size - sent_before).size(), size - sent_before) << "the video was cut off";
}

}  // namespace
}  // namespace movelta
