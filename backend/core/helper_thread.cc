#include "backend/core/helper_thread.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace movelta {

namespace {

using Clock = std::chrono::steady_clock;

// How long the helper looks for another task after one, before it sleeps.
// Waking a sleeping thread took 50–100 µs on the development machines,
// as long as converting a few dozen frames.
constexpr auto kAwakeAfterTask = std::chrono::microseconds(200);

// Whether the process may run on more than one processor: on one, a helper
// would only take turns with its caller, and one kept awake would take
// them from it.
bool several_processors() {
#ifdef __linux__
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
#endif
  return std::thread::hardware_concurrency() > 1;
}

// One call of share_steps, on its caller's stack.
struct Task {
  const std::function<void(int)>& step;
  const int count;
  std::atomic<int> next{0};     // the next step not taken
  std::atomic<bool> failed{false};
  std::exception_ptr helper_error;  // set by the helper before it lets go of the task
  bool helper_done = false;         // under Helper::mu_: the helper no longer touches the task
};

// Takes steps until none is left or one has failed.
void take_steps(Task& task) {
  for (int i = task.next.fetch_add(1); i < task.count && !task.failed.load(); i = task.next.fetch_add(1)) {
    try {
      task.step(i);
    } catch (...) {
      task.failed = true;
      throw;
    }
  }
}

class Helper {
 public:
  // The process's helper, started by the first call; nullptr when its
  // thread could not be started.
  static Helper* get() {
    static Helper* const helper = several_processors() ? start() : nullptr;
    return helper;
  }

  // Hands `task` over; false when the helper has another caller's.
  bool offer(Task& task) {
    {
      std::lock_guard lock(mu_);
      if (busy_) return false;
      offered_ = &task;
      busy_ = true;
    }
    wake_.notify_one();
    return true;
  }

  // Keeps the helper awake and looking for a task until `until`, waking it
  // now if it sleeps.
  void keep_awake(Clock::time_point until) {
    {
      std::lock_guard lock(mu_);
      if (until.time_since_epoch().count() <= awake_until_.load(std::memory_order_relaxed)) return;
      awake_until_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
    }
    wake_.notify_one();
  }

  // Once the caller has run out of steps: takes `task` back if the helper
  // has not picked it up, or waits until the helper has let go of it.
  void finish(Task& task) {
    std::unique_lock lock(mu_);
    if (offered_ == &task) {
      offered_ = nullptr;
      busy_ = false;
      return;
    }
    let_go_.wait(lock, [&] { return task.helper_done; });
  }

 private:
  static Helper* start() {
    // Never destroyed, its thread never joined: a thread may still call
    // share_steps while the process's static objects are being destroyed.
    auto* helper = new Helper;
    try {
      std::thread([helper] { helper->run(); }).detach();
    } catch (const std::system_error&) {
      delete helper;
      return nullptr;
    }
    return helper;
  }

  [[noreturn]] void run() {
    Clock::time_point after_task;  // looks for another task without sleeping until then
    for (;;) {
      Task* task = nullptr;
      {
        std::unique_lock lock(mu_);
        while (!offered_) {
          const Clock::time_point until = std::max(after_task, asked_awake_until());
          if (Clock::now() >= until) {
            wake_.wait(lock);  // for an offer or a longer keep_awake
            continue;
          }
          // Awake, it looks for an offer by reading one flag, without the
          // lock and without system calls.
          lock.unlock();
          while (!offered_.load() && Clock::now() < std::max(until, asked_awake_until())) {
          }
          lock.lock();
        }
        task = offered_;
        offered_ = nullptr;
      }
      std::exception_ptr error;
      try {
        take_steps(*task);
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(mu_);
        task->helper_error = error;
        task->helper_done = true;
        busy_ = false;
      }
      let_go_.notify_all();
      // A task often has another after it (an export's conversion, then its
      // writing): one offered soon after is taken without a wake-up.
      after_task = Clock::now() + kAwakeAfterTask;
    }
  }

  Clock::time_point asked_awake_until() const {
    return Clock::time_point(Clock::duration(awake_until_.load(std::memory_order_relaxed)));
  }

  std::mutex mu_;
  std::condition_variable wake_;    // a task is offered, or the helper is asked to stay awake
  std::condition_variable let_go_;  // the helper let go of a task
  std::atomic<Task*> offered_{nullptr};  // offered and not picked up yet; set under mu_, read without it too
  bool busy_ = false;               // a task is offered or in the helper's hands
  std::atomic<Clock::rep> awake_until_{0};   // asked by keep_helper_awake; written under mu_
};

}  // namespace

bool helper_thread_available() { return Helper::get() != nullptr; }

void keep_helper_awake(std::chrono::microseconds duration) {
  if (Helper* helper = Helper::get()) helper->keep_awake(Clock::now() + duration);
}

void share_steps(int count, const std::function<void(int)>& step) {
  Task task{step, count, {}, {}, {}, false};
  Helper* helper = count > 1 ? Helper::get() : nullptr;
  const bool shared = helper && helper->offer(task);
  std::exception_ptr error;
  try {
    take_steps(task);
  } catch (...) {
    error = std::current_exception();
  }
  if (shared) helper->finish(task);
  if (!error) error = task.helper_error;
  if (error) std::rethrow_exception(error);
}

}  // namespace movelta
