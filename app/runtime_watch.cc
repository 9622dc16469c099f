/*
 * Folds configuration, installation and job events into one runtime state guarded by one mutex.
 * Each input updates its own fields, then changed_locked rebuilds the JSON and sends it only when
 * the text differs from the last one sent. current() builds the same JSON without sending.
 */
#include "app/runtime_watch.h"

#include "backend/jobs/jobs.h"

namespace movelta {

RuntimeWatch::RuntimeWatch(Emit emit, const AppConfig& config) : emit_(std::move(emit)) { configured(config); }

void RuntimeWatch::configured(const AppConfig& config) {
  std::lock_guard lock(mutex_);
  provisioned_ = config.workspace_provisioned() || config.remote_server.has_value();
  remote_ = config.remote_server ? std::optional(config.remote_server->url) : std::nullopt;
  changed_locked();
}

void RuntimeWatch::installing(bool running) {
  std::lock_guard lock(mutex_);
  installing_ = running;
  changed_locked();
}

void RuntimeWatch::job_changed(const ProgressEvent& event) {
  std::lock_guard lock(mutex_);
  if (is_finished(event.status)) {
    active_.erase(event.job_id);
  } else if (event.status == JobStatus::Processing) {
    const bool starting = !remote_ && event.stage == Stage::Preparing && event.message == kStartingLocalServer;
    // Nothing here clears this flag, so once jobs end a provisioned local runtime rests at
    // "ready", not "idle".
    if (!starting && !remote_) server_up_ = true;
    active_[event.job_id] = starting ? Phase::Starting : Phase::Running;
  }
  changed_locked();
}

WireJson RuntimeWatch::current() const {
  std::lock_guard lock(mutex_);
  return state_locked();
}

WireJson RuntimeWatch::state_locked() const {
  std::string state;
  WireJson job = nullptr;
  // The order is the precedence: an installation hides any active job, and job_id stays null.
  if (installing_) {
    state = "installing";
  } else if (!active_.empty()) {
    const auto& [id, phase] = *active_.begin();
    state = phase == Phase::Starting ? "starting" : "running";
    job = id;
  } else if (remote_) {
    state = "remote";
  } else if (!provisioned_) {
    state = "missing";
  } else {
    state = server_up_ ? "ready" : "idle";
  }
  WireJson out = WireJson::object();
  out["state"] = state;
  out["job_id"] = job;
  out["remote"] = remote_ ? WireJson(*remote_) : WireJson(nullptr);
  return out;
}

// Needs mutex_ held, so states go out in order; emit_ must not call back into this object, or it
// would deadlock.
void RuntimeWatch::changed_locked() {
  const std::string now = state_locked().dump();
  if (now == last_sent_) return;
  last_sent_ = now;
  if (emit_) emit_(kRuntimeStateChannel, now);
}

}  // namespace movelta
