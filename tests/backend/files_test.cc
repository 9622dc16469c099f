// Files and locks shared with other processes.
#include "backend/core/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/test_support.h"

namespace movelta {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Holds a shared lock on the file as lock_is_held does, for an instant,
// from elsewhere: a process asking whether a job is live.
class Prober {
 public:
  explicit Prober(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CREAT, 0644)) {
    EXPECT_EQ(::flock(fd_, LOCK_SH | LOCK_NB), 0);
  }
  ~Prober() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST(FileLock, AcquireWaitsOutAProberThatTryAcquireGivesUpOn) {
  // A job's lock taken at the instant another process asked whether the
  // job was live stayed untaken: the job then read as interrupted.
  TempDir dir;
  const fs::path path = dir / ".lock";
  Prober prober(path);
  auto tried = FileLock::try_acquire(path);
  ASSERT_TRUE(tried.ok());
  EXPECT_FALSE(tried->held()) << "the prober holds it";

  auto waiting = std::async(std::launch::async, [&] { return FileLock::acquire(path, 60s); });
  std::this_thread::sleep_for(100ms);
  prober.release();
  auto lock = waiting.get();
  ASSERT_TRUE(lock.ok()) << lock.error().to_string();
  EXPECT_TRUE(lock->held());
  EXPECT_TRUE(lock_is_held(path));
}

TEST(FileLock, AcquireGivesUpOnALockThatStaysHeld) {
  TempDir dir;
  const fs::path path = dir / ".lock";
  auto other = FileLock::try_acquire(path);
  ASSERT_TRUE(other.ok() && other->held());
  auto lock = FileLock::acquire(path, 50ms);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().to_string(), "cannot lock " + path.string() + ": another process holds it");
}

}  // namespace
}  // namespace movelta
