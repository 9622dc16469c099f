/*
 * Keeps, under one mutex, a list of servers and the reason each one left, and builds the messages
 * that tell users about it. A server is in as long as it has no reason, so leaving, counting and
 * the final message all read that one field. The list's length and order stay as the constructor
 * set them.
 */
#include "backend/jobs/server_rotation.h"

#include <algorithm>

namespace movelta {

ServerRotation::ServerRotation(const std::vector<ComfyServerAddress>& servers) {
  for (const auto& server : servers) members_.push_back({server.url, std::nullopt});
}

// Of three servers, the first to leave makes this return 2, and a repeated call for it returns 2
// again. Marking and counting share one lock, so a caller that gets 0 knows that nobody is left.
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
  // A rotation built from no servers counts as empty, since all_of holds for an empty list.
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
