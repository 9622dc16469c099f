/*
 * Keeps, in one JSON file, how long each node takes per frame, and uses it to predict the next
 * run. Figures are nested by engine, device, pipeline name and node id. record folds a finished
 * run's node times into running means, and expected scales those means to a video's length, in the
 * table order RunProgress wants. A missing or unreadable file counts as empty, so a prediction is
 * simply absent.
 */
#include "backend/jobs/run_timings.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "backend/core/files.h"

namespace movelta {

namespace {

using Json = nlohmann::json;

// The file's figures; nothing when it is missing or is not such a file.
Json read_timings(const fs::path& file) {
  auto text = read_file_bytes(file);
  if (!text) return Json::object();
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // and so ends up as the empty one.
  Json timings = Json::parse(*text, nullptr, false);
  return timings.is_object() ? timings : Json::object();
}

// The figures of one pipeline's nodes for one engine and device.
const Json* nodes_of(const Json& timings, Engine engine, std::string_view device, const pipeline::Pipeline& pipeline) {
  const Json* at = &timings;
  // The same keys in the same order as in record, or written figures would not be found. The
  // pointer returned points into `timings`, which must outlive it.
  for (std::string_view key : {to_string(engine), device, pipeline.name}) {
    auto next = at->find(std::string(key));
    if (next == at->end() || !next->is_object()) return nullptr;
    at = &*next;
  }
  return at;
}

// A node's seconds per frame, when its entry holds a figure that can be one.
std::optional<double> figure_of(const Json& node) {
  if (!node.is_object()) return std::nullopt;
  auto per_frame = node.find("seconds_per_frame");
  if (per_frame == node.end() || !per_frame->is_number()) return std::nullopt;
  const double s = per_frame->get<double>();
  // Written as a negation so that NaN is turned away along with negative numbers.
  if (!(s >= 0)) return std::nullopt;
  return s;
}

// Writers of this process take turns: each reads the file anew.
std::mutex g_write_mutex;

}  // namespace

std::vector<std::optional<double>> RunTimings::expected(Engine engine, std::string_view device,
                                                        const pipeline::Pipeline& pipeline,
                                                        std::int64_t frames) const {
  std::vector<std::optional<double>> seconds(pipeline.stages.size());
  if (frames <= 0) return seconds;
  const Json timings = read_timings(file_);
  const Json* nodes = nodes_of(timings, engine, device, pipeline);
  if (!nodes) return seconds;
  for (size_t i = 0; i < pipeline.stages.size(); ++i) {
    auto node = nodes->find(std::string(pipeline.stages[i].node));
    if (node == nodes->end()) continue;
    // A node at 0.05 seconds per frame is expected to take 15 seconds for 300 frames. Nodes
    // without a figure stay none.
    if (auto per_frame = figure_of(*node)) seconds[i] = *per_frame * static_cast<double>(frames);
  }
  return seconds;
}

Status RunTimings::record(Engine engine, std::string_view device, const pipeline::Pipeline& pipeline,
                          std::span<const RunProgress::NodeTime> times, std::int64_t frames) const {
  if (frames <= 0 || times.empty()) return Status::success();
  // Held from the read to the write: two jobs ending together would otherwise start from the same
  // file, and the later write would drop the other's figures.
  std::lock_guard lock(g_write_mutex);
  Json timings = read_timings(file_);
  Json* at = &timings;
  for (std::string_view key : {to_string(engine), device, pipeline.name}) {
    Json& next = (*at)[std::string(key)];
    // A missing key has just been created as null, and a damaged entry may be of another type;
    // either becomes an object that can be filled.
    if (!next.is_object()) next = Json::object();
    at = &next;
  }
  for (const RunProgress::NodeTime& time : times) {
    Json& node = (*at)[std::string(time.node)];
    const double per_frame = time.seconds / static_cast<double>(frames);
    int runs = 0;
    double mean = per_frame;
    if (auto before = figure_of(node)) {
      const Json& counted = node.contains("runs") ? node["runs"] : Json();
      // Capped before the cast so that a huge count fits an int; a figure without a usable count
      // is taken as one run.
      runs = counted.is_number_unsigned() ? static_cast<int>(std::min<std::uint64_t>(counted.get<std::uint64_t>(), 1000000)) : 1;
      // A running mean of the last kRunsKept runs, near enough.
      const int kept = std::clamp(runs, 1, kRunsKept - 1);
      // If kRunsKept is above 3, a mean of 0.2 over 3 runs and a new 0.4 give (0.2 * 3 + 0.4) / 4
      // = 0.25. Limiting `kept` gives a new run a weight of at least 1 / kRunsKept, so the mean
      // still follows a change after many runs.
      mean = (*before * kept + per_frame) / (kept + 1);
    }
    node = {{"seconds_per_frame", mean}, {"runs", runs + 1}};
  }
  MOVELTA_TRY(create_dirs(file_.parent_path()));
  return write_file_atomic(file_, timings.dump(2) + "\n");
}

}  // namespace movelta
