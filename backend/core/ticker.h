// A call made again and again on a thread of its own, `period` apart, for
// as long as the ticker lives: what moves a job's progress while the node
// running sends no word.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace movelta {

class Ticker {
 public:
  // The first call comes one period from now. Without a thread to spare
  // there are no calls at all.
  Ticker(std::chrono::milliseconds period, std::function<void()> tick);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();

  // Ends the calls: once it returns, none is under way or to come.
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace movelta
