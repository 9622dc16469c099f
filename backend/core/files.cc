/*
 * Reads, writes, copies, renames and locks files through POSIX calls, turning errno into a
 * BackendError. Both atomic writers go through AtomicFile: create opens a temporary beside the
 * target, write appends to it, and commit syncs and renames it into place. A kill in between
 * leaves the temporary behind, and remove_abandoned_temporaries finds it by the process id in its
 * name. FileLock is separate: it wraps flock on a descriptor. In both classes fd_ is the whole
 * state, with -1 meaning nothing is owned.
 */
#include "backend/core/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <cerrno>
#include <thread>

#include "backend/core/types.h"

namespace movelta {

Status create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return BackendError::io(ec);
  return Status::success();
}

Result<std::string> read_file_bytes(const fs::path& path) {
  // Opened without waiting (a FIFO's open waits for a writer), then judged.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return BackendError::io(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    return folder ? BackendError::io(EISDIR) : BackendError::other(kNotARegularFile);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Read straight into a buffer of the file's size: growing it chunk by
  // chunk copied a model several times over and touched twice its memory.
  // One spare byte lets the read that finds the end need no growth; a file
  // that reports no size (or grows meanwhile) still reads whole.
  const size_t expected = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  std::string bytes(expected > 0 ? expected + 1 : size_t{1} << 16, '\0');
  size_t used = 0;
  for (;;) {
    // A read into no space returns 0, just as the end of the file does, so a full buffer must grow
    // first. A 10-byte file gets 11 bytes: one read fills 10, the next asks for 1 and gets 0.
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n > 0) {
      used += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return BackendError::io(err);
    }
  }
  ::close(fd);
  bytes.resize(used);
  return bytes;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto file = AtomicFile::create(path, mode);
  if (!file) return std::move(file).error();
  MOVELTA_TRY(file->write(bytes));
  return file->commit();
}

// Signal 0 delivers nothing and only checks that the process exists. EPERM means it exists under
// another user, so only ESRCH counts as gone. Zero and negative ids would address process groups,
// hence the test for pid > 0.
bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

std::optional<pid_t> pid_in_name(std::string_view name, std::string_view marker) {
  const size_t at = name.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = name.substr(at + marker.size());
  size_t n = 0;
  while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
  // Nine digits, at most 999999999, fit a 32-bit pid_t; a longer run is refused instead of
  // overflowing.
  if (n == 0 || n > 9) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(digits.substr(0, n))));
}

void remove_abandoned_temporaries(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    // The entry's own status, not its target's: a symbolic link is skipped even when it points to
    // a regular file.
    if (!fs::is_regular_file(it->symlink_status(e))) continue;
    const std::string name = it->path().filename().string();
    const auto pid = pid_in_name(name, ".tmp-");
    // "<name>.tmp-<pid>-<n>", as AtomicFile names them.
    if (!pid || name.find('-', name.rfind(".tmp-") + 5) == std::string::npos || !process_gone(*pid)) continue;
    remove_quietly(it->path());
  }
}

Status rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) != 0) return BackendError::io(errno);
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return BackendError::io(errno);
#endif
  return Status::success();
}

Status copy_file_atomic(const fs::path& from, const fs::path& to) {
  auto failed = [&](const fs::path& which, int err) {
    return BackendError::other("cannot copy " + utf8_lossy(from.native()) + " to " + utf8_lossy(to.native()) + ": " +
                               utf8_lossy(which.native()) + ": " + os_error_text(err));
  };
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return failed(from, errno);
  auto out = AtomicFile::create(to);
  if (!out) {
    const int err = out.error().os_error();
    ::close(in);
    // The temporary is made in the target's folder, so a failure to create it is reported against
    // that folder.
    return failed(to.parent_path(), err);
  }
  std::string buffer(std::size_t{1} << 16, '\0');
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(in);
      // Returning here destroys `out` uncommitted, which removes the partial copy and leaves `to`
      // untouched.
      return failed(from, err);
    }
    if (n == 0) break;
    if (Status written = out->write(std::string_view(buffer.data(), static_cast<size_t>(n))); !written) {
      ::close(in);
      return failed(to, written.error().os_error());
    }
  }
  ::close(in);
  if (Status done = out->commit(); !done) return failed(to, done.error().os_error());
  return Status::success();
}

Result<AtomicFile> AtomicFile::create(const fs::path& path, mode_t mode) {
  // Unique per process and call, so two writers never share a temporary file.
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  // Same folder as the target, because rename cannot cross file systems. The suffix must keep the
  // form that remove_abandoned_temporaries looks for, or leftovers would stay.
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return BackendError::io(errno);
  return AtomicFile(path, std::move(tmp), fd);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)), tmp_(std::move(other.tmp_)), fd_(other.fd_) {
  // Ownership is the descriptor alone: with -1 here, the moved-from object's destructor neither
  // closes the file nor removes the temporary.
  other.fd_ = -1;
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    abandon();
    path_ = std::move(other.path_);
    tmp_ = std::move(other.tmp_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

AtomicFile::~AtomicFile() { abandon(); }

// Does nothing once fd_ is -1, so it may follow a commit, a move or an earlier failure.
void AtomicFile::abandon() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  remove_quietly(tmp_);
}

Status AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0) return BackendError::io(EBADF);
  size_t off = 0;
  // One write may take only part of the bytes; the loop goes on from where it stopped.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // A failed write ends the whole file: later calls to write or commit get EBADF, so a file
      // with a gap can't be put in place. errno is saved first because the cleanup may change it.
      abandon();
      return BackendError::io(err);
    }
    off += static_cast<size_t>(n);
  }
  return Status::success();
}

Status AtomicFile::commit() {
  if (fd_ < 0) return BackendError::io(EBADF);
  int err = 0;
  // Synced before the rename, so that the new name does not reach the disk ahead of its contents.
  // The first error is the one kept, and any error skips the rename.
  if (::fsync(fd_) != 0) err = errno;
  if (::close(fd_) != 0 && err == 0 && errno != EINTR) err = errno;
  fd_ = -1;
  if (err == 0 && ::rename(tmp_.c_str(), path_.c_str()) != 0) err = errno;
  if (err != 0) {
    remove_quietly(tmp_);
    return BackendError::io(err);
  }
  return Status::success();
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) {
    // A child being spawned on another thread holds a copy of the
    // descriptor until its exec; unlocking drops the lock for every copy.
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

Result<FileLock> FileLock::try_acquire(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return BackendError::io(errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  FileLock lock;
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    // Someone else holding the lock is not an error: the caller gets a successful Result with an
    // empty lock and must check held().
    if (err == EWOULDBLOCK) return lock;
    return BackendError::io(err);
  }
  lock.fd_ = fd;
  return lock;
}

// Polls try_acquire about every 5 ms. The deadline is checked after a try, so zero patience still
// makes one attempt.
Result<FileLock> FileLock::acquire(const fs::path& path, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto lock = try_acquire(path);
    if (!lock || lock->held()) return lock;
    if (std::chrono::steady_clock::now() >= deadline) {
      return BackendError::other("cannot lock " + path.string() + ": another process holds it");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool lock_is_held(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Asks for a shared lock, so two processes asking at once don't take each other for a holder. If
  // it is granted, closing the descriptor drops it again.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace movelta
