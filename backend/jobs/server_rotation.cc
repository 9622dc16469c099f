/*
 * Keeps, under one mutex, the reason each server left, and turns a worker's check or failed job
 * into a Decision. before_job and after_failure both go through leave, whose count settles whether
 * the worker stops or stays to fail the queue. A reason once set is not cleared, so a server does
 * not come back. The two decision methods must not hold the mutex themselves: the methods they
 * call lock it, and it is not recursive.
 */
#include "backend/jobs/server_rotation.h"

#include <algorithm>

namespace movelta {

ServerRotation::ServerRotation(const std::vector<ComfyServerAddress>& servers) {
  for (const auto& server : servers) members_.push_back({server.url, std::nullopt});
}

// Marking and counting share one lock: when the last two servers leave at once, one caller gets 1
// and the other 0, so one worker stays. An unknown url marks nothing and still gets the count.
std::size_t ServerRotation::leave(const std::string& url, const std::string& cause) {
  std::lock_guard lock(mutex_);
  for (Member& m : members_) {
    if (m.url == url && !m.left_because) m.left_because = cause;
  }
  return static_cast<std::size_t>(
      std::count_if(members_.begin(), members_.end(), [](const Member& m) { return !m.left_because; }));
}

bool ServerRotation::empty() const {
  std::lock_guard lock(mutex_);
  // True for an empty list too.
  return std::all_of(members_.begin(), members_.end(), [](const Member& m) { return m.left_because.has_value(); });
}

std::string ServerRotation::none_left_message() const {
  std::lock_guard lock(mutex_);
  std::string message = "no ComfyUI server is left for this job:";
  for (const Member& m : members_) {
    if (m.left_because) message += "\n" + m.url + " failed: " + *m.left_because;
  }
  return message;
}

ServerRotation::Decision ServerRotation::before_job(const std::string& url, const std::function<Status()>& check) {
  using Action = Decision::Action;
  if (empty()) return {Action::Fail, none_left_message()};
  // Runs with no lock held, so a slow server does not hold up the other workers' decisions.
  Status checked = check();
  if (checked) return {};
  const std::string cause = checked.error().to_string();
  // Nothing of the job has reached the server: another may take it.
  if (leave(url, cause) > 0) return {Action::HandBack, handed_back_message(url, cause), true};
  // The last server: its worker stays to fail whatever is queued.
  return {Action::Fail, none_left_message()};
}

ServerRotation::Decision ServerRotation::after_failure(const std::string& url, const std::string& job_id,
                                                       const std::string& job_error,
                                                       const std::optional<std::string>& gone) {
  using Action = Decision::Action;
  // A server that answers is healthy: the failure is the job's own.
  if (!gone) return {Action::Fail, job_error};
  // The stored cause names the job, since none_left_message shows it to later jobs; this job's own
  // message takes the bare reason.
  const bool others_go_on = leave(url, stopped_answering_cause(job_id, *gone)) > 0;
  return {Action::Fail, server_failed_message(url, *gone, job_error), others_go_on};
}

std::optional<std::string> server_gone(const ComfyServer& server) {
  auto stats = server.system_stats();
  if (stats) return std::nullopt;
  return stats.error().to_string();
}

std::string server_failed_message(const std::string& url, const std::string& cause, const std::string& job_error) {
  return "the ComfyUI server at " + url + " stopped answering during this job, so no further job goes to it: " +
         cause + "\n" + job_error;
}

std::string stopped_answering_cause(const std::string& job_id, const std::string& cause) {
  return "it stopped answering during " + job_id + " (" + cause + ")";
}

std::string handed_back_message(const std::string& url, const std::string& cause) {
  return "queued: the ComfyUI server at " + url + " left this batch (" + cause + "); another server takes this job";
}

}  // namespace movelta
