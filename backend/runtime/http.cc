#include "backend/runtime/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/core/files.h"

namespace movelta {

namespace {

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A handle for one plain-HTTP request to `url` that keeps curl's own text of
// a failure in `error`.
CurlHandle open_handle(const std::string& url, char (&error)[CURL_ERROR_SIZE]) {
  init_once();
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return curl;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  // Only plain HTTP is spoken; a proxy from the environment never applies to
  // a server on this machine.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  return curl;
}

std::string failure_text(CURLcode rc, const char* error) { return error[0] ? error : curl_easy_strerror(rc); }

Result<HttpResponse> request(const std::string& url, const std::string* post_body,
                             std::chrono::milliseconds timeout) {
  char error[CURL_ERROR_SIZE] = {};
  CurlHandle curl = open_handle(url, error);
  if (!curl) return BackendError::other("cannot reach " + url + ": the HTTP client could not start");
  HttpResponse response;
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response.body);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (post_body) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) return BackendError::other("cannot reach " + url + ": " + failure_text(rc, error));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Where a download's body goes: the file for a 200 answer, else the start of
// the body into memory, for the error that explains it.
struct DownloadSink {
  CURL* curl = nullptr;
  const std::filesystem::path* path = nullptr;
  std::optional<AtomicFile> file;
  std::string other_body;
  std::optional<BackendError> write_error;

  static constexpr size_t kOtherBodyLimit = 64 * 1024;
};

size_t write_download(char* data, size_t size, size_t count, void* out) {
  auto& sink = *static_cast<DownloadSink*>(out);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    size_t room = DownloadSink::kOtherBodyLimit - std::min(sink.other_body.size(), DownloadSink::kOtherBodyLimit);
    sink.other_body.append(data, std::min(n, room));
    return n;
  }
  if (!sink.file) {
    auto file = AtomicFile::create(*sink.path);
    if (!file) {
      sink.write_error = std::move(file).error();
      return 0;  // ends the transfer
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

Result<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout) {
  return request(url, nullptr, timeout);
}

Result<HttpResponse> http_post_json(const std::string& url, const std::string& body,
                                    std::chrono::milliseconds timeout) {
  return request(url, &body, timeout);
}

Result<HttpResponse> http_get_to_file(const std::string& url, const std::filesystem::path& path,
                                      std::chrono::milliseconds stall_timeout) {
  char error[CURL_ERROR_SIZE] = {};
  CurlHandle curl = open_handle(url, error);
  if (!curl) return BackendError::other("cannot download " + url + ": the HTTP client could not start");
  DownloadSink sink;
  sink.curl = curl.get();
  sink.path = &path;
  const long stall_seconds = std::max<long>(1, static_cast<long>((stall_timeout.count() + 999) / 1000));
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(stall_timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, stall_seconds);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_download);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(curl.get());
  if (sink.write_error) {
    return BackendError::other("cannot save " + url + " as " + path.string() + ": " + sink.write_error->to_string());
  }
  if (rc != CURLE_OK) return BackendError::other("cannot download " + url + ": " + failure_text(rc, error));
  HttpResponse response;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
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
  if (auto done = sink.file->commit(); !done) {
    return BackendError::other("cannot save " + url + " as " + path.string() + ": " + done.error().to_string());
  }
  return response;
}

std::string url_query_escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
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
