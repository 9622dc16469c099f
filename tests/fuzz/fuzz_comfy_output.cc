// Fuzzes what the backend reads of comfy-cli's output and of a run's
// events: whole envelopes with their failure causes, and events with the
// event readers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/runtime/comfy_run.h"
#include "backend/runtime/comfycli.h"
#include "backend/core/json_reader.h"

using namespace movelta;

namespace {

// Aborting makes the fuzzer report a broken rule as a crash, and unlike assert it stays active in
// release builds.
void check(bool ok) {
  if (!ok) std::abort();
}

void envelope(std::string_view text) {
  JsonParse parsed = parse_json_doc(text);
  if (!parsed.doc) return;
  const Json& value = parsed.doc->value;
  auto data = parse_envelope(value);
  if (!data) {
    // Every refusal of a parsed document must carry this one kind.
    check(data.error().kind() == BackendError::Kind::ComfyCliFailed);
    (void)data.error().to_string();
  }
  if (value.is_object() && value.contains("error")) {
    std::string cause = failure_cause(value["error"]);
    size_t lines = cause.empty() ? 0 : 1;
    // A final newline counts as a further line: "a\n" makes 2.
    for (char c : cause) lines += c == '\n';
    check(lines <= kMaxCauseLines);
  }
}

void event(std::string_view text) {
  JsonParse parsed = parse_json_doc(text);
  if (!parsed.doc) return;
  const Json& value = parsed.doc->value;
  (void)node_id_from_event(value);
  // A NaN fails both comparisons, so it aborts as well.
  if (auto f = progress_fraction_from_event(value)) check(*f >= 0.0f && *f <= 1.0f);
  if (auto id = prompt_id_from_event(value)) check(!id->empty());
}

}  // namespace

// The first byte picks the reader, even for envelopes and odd for events, and the rest is the
// text. An empty input has no such byte and is left at once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 2) {
    case 0: envelope(text); break;
    case 1: event(text); break;
  }
  return 0;
}
