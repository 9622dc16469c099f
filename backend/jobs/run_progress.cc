#include "backend/jobs/run_progress.h"

#include <algorithm>

#include "backend/runtime/comfycli.h"

namespace movelta {

RunProgress::RunProgress(const pipeline::Pipeline& pipeline)
    : nodes_(pipeline.stages), done_(pipeline.stages.size(), false) {}

std::optional<size_t> RunProgress::index_of(std::string_view node) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].node == node) return i;
  }
  return std::nullopt;
}

void RunProgress::start(size_t index) {
  // What ComfyUI runs before a node is done, or was served from its cache.
  for (size_t i = 0; i < index; ++i) done_[i] = true;
  if (running_ && *running_ != index) done_[*running_] = true;
  running_ = index;
  running_fraction_ = 0.0f;
  reported_ = false;
  estimated_ = false;
  latest_ = std::max(latest_.value_or(0), index);
}

void RunProgress::take(const nlohmann::json& event) {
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
      if (auto i = index_of(node)) done_[*i] = true;
    }
    return;
  }
  const auto node = node_id_from_event(event);
  const auto index = node ? index_of(*node) : std::nullopt;
  if (!index) return;
  if (type == "executing") {
    if (!done_[*index]) start(*index);
  } else if (type == "progress") {
    // A node's last progress may come after the next node began: a node
    // that is done stays done.
    if (done_[*index]) return;
    if (running_ != index) start(*index);
    if (auto fraction = progress_fraction_from_event(event)) {
      running_fraction_ = estimated_ ? *fraction : std::max(running_fraction_, *fraction);
      reported_ = true;
      estimated_ = false;
    }
  } else if (type == "executed") {
    done_[*index] = true;
    latest_ = std::max(latest_.value_or(0), *index);
  }
}

void RunProgress::set_running_fraction(float fraction, bool estimated) {
  if (!running_ || done_[*running_] || reported_) return;
  running_fraction_ = std::clamp(fraction, 0.0f, 1.0f);
  estimated_ = estimated;
}

std::optional<Stage> RunProgress::stage() const {
  if (!latest_) return std::nullopt;
  return nodes_[*latest_].stage;
}

RunProgress::Parts RunProgress::parts() const {
  Parts parts;
  const auto stage = this->stage();
  if (!stage) return parts;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].stage != *stage) continue;
    parts.total += nodes_[i].weight;
    if (done_[i]) parts.done += nodes_[i].weight;
    else if (running_ && i == *running_) parts.running = nodes_[i].weight;
  }
  return parts;
}

float RunProgress::stage_fraction() const {
  const Parts p = parts();
  if (p.total == 0) return 0.0f;
  // Each step rounded to float: the same value on every platform.
  const float done = static_cast<float>(p.done) + static_cast<float>(p.running) * running_fraction_;
  return std::min(done / static_cast<float>(p.total), 1.0f);
}

std::pair<float, float> RunProgress::running_slot() const {
  const Parts p = parts();
  if (p.total == 0) return {0.0f, 0.0f};
  const float total = static_cast<float>(p.total);
  return {static_cast<float>(p.done) / total, static_cast<float>(p.done + p.running) / total};
}

std::optional<std::string_view> RunProgress::running_node() const {
  if (!running_ || done_[*running_]) return std::nullopt;
  return nodes_[*running_].node;
}

bool RunProgress::running_reported() const { return reported_; }

bool RunProgress::estimated() const { return running_node() && estimated_; }

}  // namespace movelta
