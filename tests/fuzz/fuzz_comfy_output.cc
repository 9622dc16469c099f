// Fuzzes what the backend reads of comfy-cli's output and of a run's
// events: whole envelopes with their failure causes, events with the event
// readers, and the line reader that splits a tool's output.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/runtime/comfy_run.h"
#include "backend/runtime/comfycli.h"
#include "backend/core/json_reader.h"
#include "backend/core/line_reader.h"
#include "backend/core/types.h"

using namespace movelta;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void envelope(std::string_view text) {
  JsonParse parsed = parse_json_doc(text);
  if (!parsed.doc) return;
  const Json& value = parsed.doc->value;
  auto data = parse_envelope(value);
  if (!data) {
    check(data.error().kind() == BackendError::Kind::ComfyCliFailed);
    (void)data.error().to_string();
  }
  if (value.is_object() && value.contains("error")) {
    std::string cause = failure_cause(value["error"]);
    size_t lines = cause.empty() ? 0 : 1;
    for (char c : cause) lines += c == '\n';
    check(lines <= kMaxCauseLines);
  }
}

void event(std::string_view text) {
  JsonParse parsed = parse_json_doc(text);
  if (!parsed.doc) return;
  const Json& value = parsed.doc->value;
  (void)node_id_from_event(value);
  if (auto f = progress_fraction_from_event(value)) check(*f >= 0.0f && *f <= 1.0f);
  if (auto id = prompt_id_from_event(value)) check(!id->empty());
}

// The reader's lines are the input's lines, each valid UTF-8, until the first
// that is not.
void lines(std::string_view bytes) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  // A pipe holds 64 KiB: larger inputs are cut, which the reader cannot tell.
  std::string_view input = bytes.substr(0, 60000);
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  LineReader reader(fds[0]);
  std::string line;
  size_t consumed = 0;
  while (reader.next(line)) {
    check(line.find('\n') == std::string::npos);
    check(is_valid_utf8(line));
    size_t nl = input.find('\n', consumed);
    std::string_view expected = input.substr(consumed, nl == std::string_view::npos ? std::string_view::npos : nl - consumed);
    if (!expected.empty() && expected.back() == '\r' && nl != std::string_view::npos) expected.remove_suffix(1);
    check(line == expected);
    consumed = nl == std::string_view::npos ? input.size() : nl + 1;
  }
  ::close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: envelope(text); break;
    case 1: event(text); break;
    case 2: lines(text); break;
  }
  return 0;
}
