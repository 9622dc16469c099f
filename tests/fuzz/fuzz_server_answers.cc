// Fuzzes what the backend reads of a ComfyUI server elsewhere and of the
// records the library keeps: the server's URL as a user types it, its
// /system_stats and /history answers, the messages of its websocket during
// a run, and a job's job.json. Whatever the bytes, the readers answer or
// refuse, and what they accept is consistent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/core/json_reader.h"
#include "backend/core/server_address.h"
#include "backend/jobs/library.h"
#include "backend/runtime/comfy_run.h"
#include "backend/runtime/comfy_server.h"

using namespace movelta;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void server_url(std::string_view text) {
  auto address = parse_comfy_server_url(text);
  if (!address) return;
  check(address->port >= 1);
  check(address->url.starts_with("http://"));
  // A URL it made is read back as the same server.
  auto again = parse_comfy_server_url(address->url);
  check(again.ok() && again->url == address->url && again->port == address->port);
}

void answers(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return;
  if (auto stats = read_system_stats(*parsed)) {
    check(!stats.value->device.empty());
    check(stats.value->max_upload_bytes > 0);
  }
  if (auto files = read_prompt_outputs(*parsed, "p")) {
    for (const auto& f : *files.value) check(!f.filename.empty());
  }
}

// One message a line, in order, as a run reads them: every event is of the
// run's prompt, and none comes after its end.
void run_messages(std::string_view text) {
  const Json workflow = {{"1", {{"class_type", "EmptyImage"}, {"_meta", {{"title", "t"}}}}}};
  PromptMessages messages(workflow, "p", "http://127.0.0.1:1");
  auto now = std::chrono::steady_clock::now();
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const bool ended = messages.end() != PromptMessages::End::Running;
    if (auto message = parse_json(text.substr(start, end - start))) {
      const auto events = messages.read(*message, now);
      check(!ended || events.empty());
      for (const Json& e : events) check(e.is_object() && e.value("prompt_id", Json()) == "p");
    }
    now += std::chrono::milliseconds(30);
    start = end + 1;
  }
  if (messages.end() == PromptMessages::End::Error) check(!messages.failure().empty());
}

void record(std::string_view text) {
  auto entry = read_job_record(std::string(text));
  if (!entry) return;
  // What it read, written back, reads the same.
  auto again = read_job_record(job_record(entry->job).dump());
  check(again.ok());
  check(again->job.status == entry->job.status && again->job.engine == entry->job.engine &&
        again->job.artifacts.size() == entry->job.artifacts.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: server_url(text); break;
    case 1: answers(text); break;
    case 2: record(text); break;
    case 3: run_messages(text); break;
  }
  return 0;
}
