// The runtime's state as the window shows it (missing, installing, idle,
// starting the server, running a job, server ready, a server elsewhere),
// followed from what happens here rather than asked for, and sent on
// "runtime://state" whenever it changes:
//   {"state": "running", "job_id": "job_…", "remote": null}
// "job_id" names the job being started or run (null otherwise), "remote"
// the server elsewhere the jobs go to (null for the local runtime).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "backend/core/config.h"
#include "backend/core/types.h"

namespace movelta {

inline constexpr const char* kRuntimeStateChannel = "runtime://state";

class RuntimeWatch {
 public:
  // Sends one event (channel, JSON payload text); any thread.
  using Emit = std::function<void(const std::string& channel, const std::string& payload_json)>;
  RuntimeWatch(Emit emit, const AppConfig& config);

  // What the runtime is now, from the configuration (after an install).
  void configured(const AppConfig& config);
  void installing(bool running);
  // A job's event: it starts the server, runs, ends.
  void job_changed(const ProgressEvent& event);

  // The state's wire form, as last sent (or as it would be).
  WireJson current() const;

 private:
  enum class Phase { Starting, Running };
  WireJson state_locked() const;
  void changed_locked();

  mutable std::mutex mutex_;
  const Emit emit_;
  bool provisioned_ = false;
  std::optional<std::string> remote_;
  bool installing_ = false;
  // A job of this run has brought the local server up.
  bool server_up_ = false;
  std::map<std::string, Phase> active_;  // by job id, the oldest first
  std::string last_sent_;
};

}  // namespace movelta
