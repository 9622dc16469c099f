/*
 * Collects progress events under one mutex and lets a test block until a wanted one has arrived;
 * two helpers build the JSON for scripted runs. Recording appends and then signals, and readers
 * get copies, so they hold no reference into the growing list.
 */
#include "tests/support/event_recorder.h"

#include <algorithm>

namespace movelta::testing {

void EventRecorder::record(const ProgressEvent& event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  changed_.notify_all();
}

std::vector<ProgressEvent> EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<ProgressEvent> EventRecorder::of(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  std::vector<ProgressEvent> out;
  for (const auto& e : events_) {
    if (e.job_id == job_id) out.push_back(e);
  }
  return out;
}

bool EventRecorder::wait_for(const std::function<bool(const ProgressEvent&)>& holds, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  // The list is searched again on each wake, so an event recorded before the call counts too.
  // `holds` runs with the mutex held and must not call back into the recorder.
  return changed_.wait_for(lock, limit, [&] { return std::any_of(events_.begin(), events_.end(), holds); });
}

bool EventRecorder::wait_done(const std::string& job_id, std::chrono::seconds limit) {
  return wait_for([&](const ProgressEvent& e) { return e.job_id == job_id && is_finished(e.status); }, limit);
}

nlohmann::json comfy_event(const char* type, nlohmann::json fields) {
  nlohmann::json e = {{"schema", "event/1"}, {"type", type}};
  // Keys in `fields` win over the two set above.
  e.update(fields);
  return e;
}

nlohmann::json run_output(const std::string& name, const std::string& content, double after_s) {
  return {{"name", name}, {"content", content}, {"mtime_offset_s", after_s}};
}

}  // namespace movelta::testing
