/*
 * Sends plain-HTTP requests through libcurl and gives back the status and body, or an error text
 * that names the URL. A request opens a Transfer, whose first use loads libcurl into one function
 * table for the whole process, then sets its options and blocks the calling thread until the
 * transfer ends. libcurl hands the body to append_body for memory or to write_download for disk.
 * Both leave their reason for stopping in a sink, which is read before libcurl's own code, as that
 * code tells only that a write was refused. An HTTP error status counts as an answer, not a
 * failure.
 */
#include "backend/runtime/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "backend/core/dynamic_library.h"
#include "backend/core/files.h"

namespace movelta {

namespace {

// libcurl's file name: its ABI version, 4 since 2006 (curl 7 and 8 alike).
constexpr int kCurlAbiVersion = 4;

// libcurl is loaded at the first request, not with the program: the window
// starts without it and the TLS, LDAP, SSH and RTMP libraries it links.
struct Curl {
  // The types come from curl's header through decltype, which names the functions without linking
  // to them. A function added here also needs its bind line in load_curl, or its pointer stays
  // null.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_mime_init) mime_init = nullptr;
  decltype(&curl_mime_free) mime_free = nullptr;
  decltype(&curl_mime_addpart) mime_addpart = nullptr;
  decltype(&curl_mime_name) mime_name = nullptr;
  decltype(&curl_mime_data) mime_data = nullptr;
  decltype(&curl_mime_filedata) mime_filedata = nullptr;
  decltype(&curl_mime_filename) mime_filename = nullptr;
  decltype(&curl_mime_type) mime_type = nullptr;
};

// libcurl's functions, initialised; null with the reason in `why` when it
// cannot be loaded.
const Curl* load_curl(std::string& why) {
  // Static, so that later calls can report the same reason: loading is tried once, and a failure
  // lasts until the program ends.
  static std::string error;
  // The initialiser of a local static runs once even when several threads make their first request
  // together; the others wait for it. That also keeps curl_global_init to a single call.
  static const Curl* loaded = []() -> const Curl* {
    // Both are static because the pointers in the table are valid only while the library stays
    // loaded.
    static DynamicLibrary library;
    static Curl curl;
    // The chain stops at the first step that fails, so a library that lacks one of these functions
    // is not used at all.
    bool ok = library.open(library_file("libcurl", kCurlAbiVersion), error) &&
              library.bind(curl.global_init, "curl_global_init", error) &&
              library.bind(curl.easy_init, "curl_easy_init", error) &&
              library.bind(curl.easy_cleanup, "curl_easy_cleanup", error) &&
              library.bind(curl.easy_setopt, "curl_easy_setopt", error) &&
              library.bind(curl.easy_perform, "curl_easy_perform", error) &&
              library.bind(curl.easy_getinfo, "curl_easy_getinfo", error) &&
              library.bind(curl.easy_strerror, "curl_easy_strerror", error) &&
              library.bind(curl.slist_append, "curl_slist_append", error) &&
              library.bind(curl.slist_free_all, "curl_slist_free_all", error) &&
              library.bind(curl.mime_init, "curl_mime_init", error) &&
              library.bind(curl.mime_free, "curl_mime_free", error) &&
              library.bind(curl.mime_addpart, "curl_mime_addpart", error) &&
              library.bind(curl.mime_name, "curl_mime_name", error) &&
              library.bind(curl.mime_data, "curl_mime_data", error) &&
              library.bind(curl.mime_filedata, "curl_mime_filedata", error) &&
              library.bind(curl.mime_filename, "curl_mime_filename", error) &&
              library.bind(curl.mime_type, "curl_mime_type", error);
    if (!ok) return nullptr;
    if (CURLcode rc = curl.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      error = curl.easy_strerror(rc);
      return nullptr;
    }
    return &curl;
  }();
  if (!loaded) why = error;
  return loaded;
}

// One plain-HTTP request to a URL: libcurl's handle, and curl's own text of
// a failure.
class Transfer {
 public:
  // Opens the handle, or says in `why` why there is none.
  static std::optional<Transfer> open(const std::string& url, std::string& why) {
    const Curl* curl = load_curl(why);
    if (!curl) return std::nullopt;
    Transfer t(*curl, curl->easy_init());
    if (!t.handle_) {
      why = "libcurl could not make a handle";
      return std::nullopt;
    }
    // libcurl copies string options such as this one, so the URL need not outlive the call.
    t.set(CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    t.set(CURLOPT_NOSIGNAL, 1L);
    t.set(CURLOPT_ERRORBUFFER, t.error_->data());
    // Only plain HTTP is spoken; a proxy from the environment never applies
    // to a server on this machine.
    t.set(CURLOPT_PROTOCOLS_STR, "http");
    t.set(CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    return t;
  }

  // Leaves the source without handle and headers, so its destructor frees nothing; open() depends
  // on this when it returns its local through the optional. Declaring the move also rules out
  // copies, so a handle has one owner.
  Transfer(Transfer&& other) noexcept
      : curl_(other.curl_), handle_(std::exchange(other.handle_, nullptr)),
        headers_(std::exchange(other.headers_, nullptr)), error_(std::move(other.error_)) {}
  Transfer& operator=(Transfer&&) = delete;
  ~Transfer() {
    // The handle goes first, because it still points to the header list.
    if (handle_) curl_->easy_cleanup(handle_);
    if (headers_) curl_->slist_free_all(headers_);
  }

  // curl_easy_setopt is variadic and converts nothing: a value must already have the type its
  // option expects, hence the 1L and the casts to long at the calls.
  template <class T>
  void set(CURLoption option, T value) {
    curl_->easy_setopt(handle_, option, value);
  }
  // libcurl keeps the list's address without copying it, so the list lives as long as the
  // transfer. The option is set again after each append, which may return a new head.
  void add_header(const char* header) {
    headers_ = curl_->slist_append(headers_, header);
    set(CURLOPT_HTTPHEADER, headers_);
  }
  CURLcode perform() { return curl_->easy_perform(handle_); }
  const Curl& curl() const { return *curl_; }
  CURL* handle() const { return handle_; }
  long status() const {
    long status = 0;
    curl_->easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  // The buffer starts zeroed and stays empty when libcurl has nothing specific to say; the general
  // text for the code then stands in.
  std::string failure_text(CURLcode rc) const { return (*error_)[0] ? error_->data() : curl_->easy_strerror(rc); }

 private:
  Transfer(const Curl& curl, CURL* handle)
      : curl_(&curl), handle_(handle), error_(std::make_unique<std::array<char, CURL_ERROR_SIZE>>()) {}

  const Curl* curl_;
  CURL* handle_;
  curl_slist* headers_ = nullptr;
  // Where curl writes its text of a failure; it holds the address, so the
  // buffer does not move with the transfer.
  std::unique_ptr<std::array<char, CURL_ERROR_SIZE>> error_;
};

// A reply's body as it arrives, up to its limit.
struct ReplySink {
  std::string body;
  std::size_t most_bytes = kMostReplyBytes;
  bool too_long = false;
};

// The body never exceeds most_bytes, so the subtraction cannot wrap. With a limit of 4096 and 4000
// bytes held, a piece of 96 fits and one of 97 is refused whole. Returning less than was offered
// makes libcurl end the transfer with a write error.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  auto& sink = *static_cast<ReplySink*>(out);
  const size_t n = size * count;
  if (n > sink.most_bytes - sink.body.size()) {
    sink.too_long = true;
    return 0;  // ends the transfer
  }
  sink.body.append(data, n);
  return n;
}

// "64 MB" for a limit of whole megabytes, "4096 bytes" for a smaller one.
std::string size_text(std::uintmax_t bytes) {
  // 67108864 gives "64 MB"; 1572864 is one and a half megabytes, leaves a remainder and is written
  // as "1572864 bytes" rather than rounded.
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " bytes";
}

// Serves both GET and POST: a null post_body means GET, while an empty string still sends a POST
// with an empty body.
Result<HttpResponse> request(const std::string& url, const std::string* post_body,
                             std::chrono::milliseconds timeout, std::size_t most_bytes) {
  std::string why;
  auto transfer = Transfer::open(url, why);
  if (!transfer) return BackendError::other("cannot reach " + url + ": the HTTP client could not start: " + why);
  ReplySink sink;
  sink.most_bytes = most_bytes;
  // Bounds the whole request, from connecting to the last byte of the answer.
  transfer->set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  transfer->set(CURLOPT_WRITEFUNCTION, append_body);
  transfer->set(CURLOPT_WRITEDATA, &sink);
  if (post_body) {
    transfer->add_header("Content-Type: application/json");
    // libcurl does not copy this body; the caller's string must stay unchanged until perform
    // returns. The explicit size below lets it hold zero bytes.
    transfer->set(CURLOPT_POSTFIELDS, post_body->c_str());
    transfer->set(CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  CURLcode rc = transfer->perform();
  // Comes before the check of rc: a refused piece also makes rc an error, and the message would
  // then wrongly say that the server cannot be reached.
  if (sink.too_long) {
    return BackendError::other(url + " answered with more than " + size_text(most_bytes) +
                               ", more than any answer of ComfyUI's API");
  }
  if (rc != CURLE_OK) return BackendError::other("cannot reach " + url + ": " + transfer->failure_text(rc));
  HttpResponse response;
  response.status = transfer->status();
  response.body = std::move(sink.body);
  return response;
}

// Where a download's body goes: the file for a 200 answer, else the start of
// the body into memory, for the error that explains it.
struct DownloadSink {
  // Points at the transfer being run, so that the callback can ask for its status; the transfer
  // must not move while this is in use.
  const Transfer* transfer = nullptr;
  const std::filesystem::path* path = nullptr;
  std::uintmax_t most_bytes = 0;
  std::uintmax_t written = 0;
  bool too_large = false;
  // Empty until the first accepted piece of a 200 answer, so a refused connection or a 404 creates
  // no file.
  std::optional<AtomicFile> file;
  std::string other_body;
  // Carries a disk error out of the callback, which can tell libcurl only that it stopped.
  std::optional<BackendError> write_error;

  static constexpr size_t kOtherBodyLimit = 64 * 1024;
};

size_t write_download(char* data, size_t size, size_t count, void* out) {
  auto& sink = *static_cast<DownloadSink*>(out);
  const size_t n = size * count;
  // The headers arrive before the body, so the status is known here. Redirects are not followed,
  // so a 302 lands in this branch too.
  if (sink.transfer->status() != 200) {
    // Keeps what fits and drops the rest: with 65000 bytes held, 536 of a piece of 1000 are
    // stored. The full n is still returned, so the transfer runs to its end and the status reaches
    // the caller.
    size_t room = DownloadSink::kOtherBodyLimit - std::min(sink.other_body.size(), DownloadSink::kOtherBodyLimit);
    sink.other_body.append(data, std::min(n, room));
    return n;
  }
  // The count never passes most_bytes, so the subtraction cannot wrap.
  if (n > sink.most_bytes - sink.written) {
    sink.too_large = true;
    return 0;  // ends the transfer
  }
  sink.written += n;
  if (!sink.file) {
    auto file = AtomicFile::create(*sink.path);
    if (!file) {
      sink.write_error = std::move(file).error();
      return 0;
    }
    sink.file.emplace(std::move(file).value());
  }
  if (auto written = sink.file->write(std::string_view(data, n)); !written) {
    sink.write_error = std::move(written).error();
    return 0;
  }
  return n;
}

}  // namespace

Result<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout, std::size_t most_bytes) {
  return request(url, nullptr, timeout, most_bytes);
}

Result<HttpResponse> http_post_json(const std::string& url, const std::string& body,
                                    std::chrono::milliseconds timeout, std::size_t most_bytes) {
  return request(url, &body, timeout, most_bytes);
}

// Sends a multipart form, the plain fields first and the file last. The answer is held in memory
// under ReplySink's default limit.
Result<HttpResponse> http_post_file(const std::string& url, const std::vector<FormField>& fields,
                                    const FormFile& file, const DownloadLimits& limits) {
  std::string why;
  auto transfer = Transfer::open(url, why);
  if (!transfer) return BackendError::other("cannot send to " + url + ": the HTTP client could not start: " + why);
  const Curl& curl = transfer->curl();
  // The file is read as it is sent, a piece at a time: a video of gigabytes
  // never sits in memory.
  std::unique_ptr<curl_mime, decltype(curl.mime_free)> form(curl.mime_init(transfer->handle()), curl.mime_free);
  if (!form) return BackendError::other("cannot send to " + url + ": libcurl could not make a form");
  for (const FormField& f : fields) {
    curl_mimepart* part = curl.mime_addpart(form.get());
    curl.mime_name(part, f.name.c_str());
    // The length is passed explicitly, so a value may contain zero bytes.
    curl.mime_data(part, f.value.data(), f.value.size());
  }
  curl_mimepart* part = curl.mime_addpart(form.get());
  curl.mime_name(part, file.field.c_str());
  // Fails here for a file that cannot be read, before anything is sent.
  if (curl.mime_filedata(part, file.path.c_str()) != CURLE_OK) {
    return BackendError::other("cannot read " + file.path.string() + " to send it to " + url);
  }
  // Must follow curl_mime_filedata, which sets the part's file name to the last component of the
  // local path; this replaces it with the name meant for the server.
  curl.mime_filename(part, file.name.c_str());
  curl.mime_type(part, file.type.c_str());
  ReplySink sink;
  transfer->set(CURLOPT_MIMEPOST, form.get());
  transfer->set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.stall_timeout.count()));
  transfer->set(CURLOPT_LOW_SPEED_LIMIT, DownloadLimits::kSlowestBytesPerSecond);
  // Milliseconds rounded up to whole seconds, as in http_get_to_file.
  transfer->set(CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>((limits.stall_timeout.count() + 999) / 1000)));
  transfer->set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline.count()));
  transfer->set(CURLOPT_WRITEFUNCTION, append_body);
  transfer->set(CURLOPT_WRITEDATA, &sink);
  CURLcode rc = transfer->perform();
  if (sink.too_long) return BackendError::other(url + " answered with more than " + size_text(sink.most_bytes));
  if (rc != CURLE_OK) return BackendError::other("cannot send to " + url + ": " + transfer->failure_text(rc));
  HttpResponse response;
  response.status = transfer->status();
  response.body = std::move(sink.body);
  return response;
}

// Saves a 200 answer at `path` and returns it with an empty body. Another status leaves the path
// alone and returns the start of its body instead.
Result<HttpResponse> http_get_to_file(const std::string& url, const std::filesystem::path& path,
                                      const DownloadLimits& limits) {
  std::string why;
  auto transfer = Transfer::open(url, why);
  if (!transfer) return BackendError::other("cannot download " + url + ": the HTTP client could not start: " + why);
  DownloadSink sink;
  // The address stays valid because the transfer is not moved again in this function.
  sink.transfer = &*transfer;
  sink.path = &path;
  sink.most_bytes = limits.most_bytes;
  // libcurl counts this limit in whole seconds and takes 0 as no limit. Rounding up turns 1500 ms
  // into 2 s and 200 ms into 1 s, and the minimum of 1 keeps the check on even for 0 ms.
  const long stall_seconds = std::max<long>(1, static_cast<long>((limits.stall_timeout.count() + 999) / 1000));
  transfer->set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.stall_timeout.count()));
  // A trickle that keeps the connection alive is a stall too.
  transfer->set(CURLOPT_LOW_SPEED_LIMIT, DownloadLimits::kSlowestBytesPerSecond);
  transfer->set(CURLOPT_LOW_SPEED_TIME, stall_seconds);
  // An overall bound besides the stall check, for a download that is slow but never slow enough to
  // count as stalled.
  transfer->set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline.count()));
  // Refuses a file whose announced size is too large before its body is read; the count in
  // write_download covers answers that announce no size.
  transfer->set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.most_bytes));
  transfer->set(CURLOPT_WRITEFUNCTION, write_download);
  transfer->set(CURLOPT_WRITEDATA, &sink);
  CURLcode rc = transfer->perform();
  // The two size checks and the disk error come before the general one, since each also leaves rc
  // as an error with a less useful text.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return BackendError::other("cannot download " + url + ": the file is larger than " +
                               size_text(limits.most_bytes) + ", more than any result");
  }
  if (sink.write_error) {
    return BackendError::other("cannot save " + url + " as " + path.string() + ": " + sink.write_error->to_string());
  }
  if (rc != CURLE_OK) return BackendError::other("cannot download " + url + ": " + transfer->failure_text(rc));
  HttpResponse response;
  response.status = transfer->status();
  if (response.status != 200) {
    response.body = std::move(sink.other_body);
    return response;
  }
  // An empty file has no body to open it with.
  if (!sink.file) {
    auto file = AtomicFile::create(path);
    if (!file) {
      return BackendError::other("cannot save " + url + " as " + path.string() + ": " + file.error().to_string());
    }
    sink.file.emplace(std::move(file).value());
  }
  // Reached only after a complete transfer with status 200; each earlier return leaves the file
  // uncommitted.
  if (auto done = sink.file->commit(); !done) {
    return BackendError::other("cannot save " + url + " as " + path.string() + ": " + done.error().to_string());
  }
  return response;
}

// Works byte by byte, so UTF-8 text becomes one escape per byte: "a b/é" gives "a%20b%2F%C3%A9". A
// space becomes %20, not a plus sign.
std::string url_query_escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127: 0xC3 picks kHex[12] and
  // kHex[3], "C3". A negative char would index outside the table.
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace movelta
