/*
 * Follows one workflow run as a cursor over the pipeline's node table. Run events, log lines and
 * clock ticks move the cursor and the running node's fraction; stage, share done and time left are
 * worked out from that state on request. The fraction's sources are ranked, and a better one
 * replaces what a poorer one said. Times are passed in by the caller, who should use one steady
 * clock throughout.
 */
#include "backend/jobs/run_progress.h"

#include <algorithm>

#include "backend/runtime/comfycli.h"

namespace movelta {

namespace {

double seconds_between(RunProgress::Clock::time_point from, RunProgress::Clock::time_point to) {
  // Never negative, even if `to` is earlier than `from`.
  return std::max(std::chrono::duration<double>(to - from).count(), 0.0);
}

}  // namespace

RunProgress::RunProgress(const pipeline::Pipeline& pipeline, std::vector<std::optional<double>> expected,
                         std::optional<std::int64_t> frames)
    : table_(pipeline.stages), expected_(std::move(expected)), nodes_(pipeline.stages.size()) {
  // Makes `expected` match the table's length, so that one index serves table_, expected_ and
  // nodes_: a short or empty list is padded with none, a longer one is cut.
  expected_.resize(table_.size());
  for (Node& node : nodes_) node.log.frames = frames;
}

std::optional<size_t> RunProgress::index_of(std::string_view node) const {
  for (size_t i = 0; i < table_.size(); ++i) {
    if (table_[i].node == node) return i;
  }
  return std::nullopt;
}

void RunProgress::end(size_t index, Clock::time_point now) {
  Node& node = nodes_[index];
  // The first end counts: a later "executed" or finish() must not stretch the time already taken.
  // A node marked done without having started, such as a cached one, gets no seconds.
  if (node.done) return;
  node.done = true;
  if (node.started) node.seconds = seconds_between(*node.started, now);
}

void RunProgress::start(size_t index, Clock::time_point now) {
  // What ComfyUI runs before a node is done, or was served from its cache.
  if (running_ && *running_ != index) end(*running_, now);
  for (size_t i = 0; i < index; ++i) nodes_[i].done = true;
  running_ = index;
  nodes_[index].started = now;
  running_fraction_ = 0.0f;
  source_ = Source::None;
  // Only ever grows, so the stage shown does not fall back if an earlier node is started late.
  latest_ = std::max(latest_.value_or(0), index);
  // Lines read before the node started may already hold a fraction; it applies at once instead of
  // waiting for the next line.
  take_log_fraction();
}

void RunProgress::take(const nlohmann::json& event, Clock::time_point now) {
  if (!event.is_object()) return;
  const auto type_at = event.find("type");
  const std::string type = type_at != event.end() && type_at->is_string() ? type_at->get<std::string>() : "";
  if (type == "execution_cached") {
    // One node per event from `comfy run`, a list from ComfyUI's own message.
    std::vector<std::string> cached;
    if (auto node = node_id_from_event(event)) cached.push_back(*node);
    if (auto list = event.find("nodes"); list != event.end() && list->is_array()) {
      for (const auto& n : *list) {
        if (n.is_string()) cached.push_back(n.get<std::string>());
      }
    }
    for (const auto& node : cached) {
      if (auto i = index_of(node)) nodes_[*i].done = true;
    }
    return;
  }
  const auto node = node_id_from_event(event);
  const auto index = node ? index_of(*node) : std::nullopt;
  if (!index) return;
  if (type == "executing") {
    if (!nodes_[*index].done) start(*index, now);
  } else if (type == "progress") {
    // A node's last progress may come after the next node began: a node
    // that is done stays done.
    if (nodes_[*index].done) return;
    // A progress event can stand in for an "executing" that did not arrive; the node's time then
    // counts from here.
    if (running_ != index) start(*index, now);
    if (auto fraction = progress_fraction_from_event(event)) {
      // The first reported value replaces an estimate or a log figure even when lower; after that
      // the fraction only grows. An estimate of 0.6 followed by reports of 0.1, 0.05 and 0.3 gives
      // 0.1, 0.1 and 0.3.
      running_fraction_ = source_ == Source::Reported ? std::max(running_fraction_, *fraction) : *fraction;
      source_ = Source::Reported;
    }
  } else if (type == "executed") {
    end(*index, now);
    latest_ = std::max(latest_.value_or(0), *index);
  }
}

void RunProgress::take_log_fraction() {
  if (!running_ || source_ == Source::Reported) return;
  const pipeline::NodeLog& log = nodes_[*running_].log;
  if (!table_[*running_].log || !log.told) return;
  running_fraction_ = source_ == Source::Log ? std::max(running_fraction_, log.fraction) : log.fraction;
  source_ = Source::Log;
}

void RunProgress::take_log_line(std::string_view line) {
  // A node that has not started yet reads its lines too: the server may
  // log them before its "executing" event is here.
  for (size_t i = 0; i < table_.size(); ++i) {
    if (table_[i].log && !nodes_[i].done) table_[i].log(nodes_[i].log, line);
  }
  take_log_fraction();
}

void RunProgress::tick(Clock::time_point now) {
  // Relies on the order of Source's values: Log and Reported rank above Estimate, so the clock
  // never overrides what the node itself has told.
  if (!running_ || nodes_[*running_].done || source_ > Source::Estimate) return;
  const std::optional<double>& expected = expected_[*running_];
  if (table_[*running_].weight <= 1 || !expected || !(*expected > 0)) return;
  const double ran = seconds_between(*nodes_[*running_].started, now);
  // With 40 seconds expected, 10 seconds of running give 0.25, and 60 seconds give the cap, 0.95.
  running_fraction_ = std::max(running_fraction_, static_cast<float>(std::min(ran / *expected, double{kEstimateCap})));
  source_ = Source::Estimate;
}

void RunProgress::finish(Clock::time_point now) {
  if (running_) end(*running_, now);
}

std::optional<Stage> RunProgress::stage() const {
  if (!latest_) return std::nullopt;
  return table_[*latest_].stage;
}

RunProgress::Weights RunProgress::weights() const {
  Weights weights;
  const auto stage = this->stage();
  if (!stage) return weights;
  for (size_t i = 0; i < table_.size(); ++i) {
    if (table_[i].stage != *stage) continue;
    weights.total += table_[i].weight;
    // A done node counts in full and is not counted as running too, although running_ still points
    // at it until the next start.
    if (nodes_[i].done) weights.done += table_[i].weight;
    else if (running_ && i == *running_) weights.running = table_[i].weight;
  }
  return weights;
}

float RunProgress::stage_fraction() const {
  const Weights p = weights();
  if (p.total == 0) return 0.0f;
  // Each step rounded to float: the same value on every platform.
  const float done = static_cast<float>(p.done) + static_cast<float>(p.running) * running_fraction_;
  return std::min(done / static_cast<float>(p.total), 1.0f);
}

bool RunProgress::estimated() const {
  return running_ && !nodes_[*running_].done && source_ == Source::Estimate;
}

std::optional<double> RunProgress::seconds_left(Clock::time_point now) const {
  double left = 0;
  for (size_t i = 0; i < table_.size(); ++i) {
    if (nodes_[i].done) continue;
    const std::optional<double>& expected = expected_[i];
    const bool running = running_ && *running_ == i;
    if (running && (source_ == Source::Reported || source_ == Source::Log) && running_fraction_ > 0.0f) {
      // Its own pace so far.
      const double ran = seconds_between(*nodes_[i].started, now);
      // A node at 0.25 after 30 seconds has 30 * 0.75 / 0.25 = 90 seconds left. The check for a
      // fraction above zero keeps this from dividing by zero.
      left += ran * (1.0 - running_fraction_) / running_fraction_;
    } else if (expected) {
      // A node past its expected time adds zero, not a negative amount that would eat into the
      // nodes after it.
      left += running ? std::max(*expected - seconds_between(*nodes_[i].started, now), 0.0) : *expected;
    } else if (table_[i].weight > 1) {
      return std::nullopt;
    }
  }
  return left;
}

std::vector<RunProgress::NodeTime> RunProgress::node_times() const {
  std::vector<NodeTime> times;
  for (size_t i = 0; i < table_.size(); ++i) {
    if (nodes_[i].seconds) times.push_back({table_[i].node, *nodes_[i].seconds});
  }
  return times;
}

}  // namespace movelta
