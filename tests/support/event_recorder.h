// Every progress event a job manager reports, kept for a test to wait on
// and read; and the events and outputs a test scripts the comfy-cli double's
// runs with, in the shapes the real comfy-cli prints.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/types.h"

namespace movelta::testing {

class EventRecorder {
 public:
  void record(const ProgressEvent& event);
  // Every event so far, in the order reported.
  std::vector<ProgressEvent> events() const;
  // Those of one job.
  std::vector<ProgressEvent> of(const std::string& job_id) const;
  // Waits until an event satisfies `holds`; false after `limit`, which is
  // generous: a loaded machine takes its time.
  bool wait_for(const std::function<bool(const ProgressEvent&)>& holds,
                std::chrono::seconds limit = std::chrono::seconds(120));
  // Waits for the job's last event, the one of its end (is_finished).
  bool wait_done(const std::string& job_id, std::chrono::seconds limit = std::chrono::seconds(120));

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ProgressEvent> events_;
};

// One event of a run, as comfy-cli's `run --json-stream` prints it and a
// job's script lists it: {"schema": "event/1", "type": type} with `fields`
// added.
nlohmann::json comfy_event(const char* type, nlohmann::json fields);

// A file a job's scripted run (the server double's) leaves in the output
// folder, dated `after_s` seconds after the run started.
nlohmann::json run_output(const std::string& name, const std::string& content, double after_s = 0.01);

}  // namespace movelta::testing
