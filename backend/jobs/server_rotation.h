// A batch over several ComfyUI servers elsewhere: which of them still take
// jobs, why the others left, and how a server's failure is told from a job's.
//
// Each server runs one job at a time; a free server takes the oldest queued
// job (JobManager's workers, one per server, share one queue). Who is at
// fault when something goes wrong:
//
// - Before a job starts, its server is asked for its stats and its nodes
//   while the job is still queued. A server that does not answer, or lacks a
//   node the job's graphs use, leaves the rotation; nothing of the job has
//   reached it, so the job goes back to the head of the queue for another
//   server.
// - When a started job fails, the server is asked for its stats once more.
//   A server that no longer answers (a refused connection, a tunnel that
//   closed, a process that died) is at fault whatever the job's own error
//   said: the job fails naming the server, and the server leaves. A server
//   that answers is healthy, so the failure is the job's own (a graph the
//   server rejected, a node that raised, a video over the server's upload
//   limit, outputs it did not list): the job fails with its error and the
//   server takes the next job.
// - Once no server is left, every job still queued, and every job submitted
//   later, fails with the reason each server left.
//
// A manager with a single server has no rotation: every job tries it, as the
// app does with its one server, which the user may restart at any time.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/result.h"
#include "backend/core/server_address.h"
#include "backend/runtime/comfy_server.h"

namespace movelta {

class ServerRotation {
 public:
  explicit ServerRotation(const std::vector<ComfyServerAddress>& servers);

  // What the worker of a server does with a job it took or that failed.
  struct Decision {
    enum class Action { Run, HandBack, Fail };
    Action action = Action::Run;
    std::string message;        // the job's message, for HandBack and Fail
    bool worker_stops = false;  // the worker takes no further job
  };
  // Before a job on the server at `url`: run it, hand it back to the queue
  // for another server (the server leaves; its worker stops), or fail it
  // (no server is left; the worker stays, to fail what is still queued).
  // `check` asks the server whether it answers and has the job's nodes; it
  // is not called once no server is left.
  Decision before_job(const std::string& url, const std::function<Status()>& check);
  // After a job on the server at `url` failed with `job_error`: `gone` is
  // why the server no longer answers, none when it does. A server that no
  // longer answers is at fault: the job fails naming it and it leaves, its
  // worker stopping while other servers are left.
  Decision after_failure(const std::string& url, const std::string& job_id, const std::string& job_error,
                         const std::optional<std::string>& gone);

  // Takes the server at `url` out for good, for `cause`; a second leave keeps
  // the first cause. Returns how many servers are still in.
  std::size_t leave(const std::string& url, const std::string& cause);
  // Whether every server has left.
  bool empty() const;
  // Why a job finds no server: "no ComfyUI server is left for this job:",
  // then a line "<url> failed: <cause>" per server, in the order given.
  std::string none_left_message() const;

 private:
  struct Member {
    std::string url;
    std::optional<std::string> left_because;
  };
  mutable std::mutex mutex_;
  std::vector<Member> members_;
};

// Why a server is gone: it does not answer GET /system_stats (within
// `server.timeout`); none when it answers.
std::optional<std::string> server_gone(const ComfyServer& server);

// The message of a job whose server stopped answering while it ran: the
// server and why it is out first, what the job itself saw below.
std::string server_failed_message(const std::string& url, const std::string& cause, const std::string& job_error);
// The cause a server leaves with when it stopped answering during a job.
std::string stopped_answering_cause(const std::string& job_id, const std::string& cause);
// The message of a queued job whose server left before the job reached it.
std::string handed_back_message(const std::string& url, const std::string& cause);

}  // namespace movelta
