// The queue of job ids a job manager's workers take their jobs from: first
// in, first out, a job handed back going to the head.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace movelta {

class JobQueue {
 public:
  void push(std::string id) {
    {
      std::lock_guard lock(mutex_);
      ids_.push_back(std::move(id));
    }
    ready_.notify_one();
  }

  // For the next worker that takes a job.
  void put_back(std::string id) {
    {
      std::lock_guard lock(mutex_);
      ids_.push_front(std::move(id));
    }
    ready_.notify_one();
  }

  // Waits for the next id; each id goes to one of the threads waiting.
  std::string pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !ids_.empty(); });
    std::string id = std::move(ids_.front());
    ids_.pop_front();
    return id;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> ids_;
};

}  // namespace movelta
