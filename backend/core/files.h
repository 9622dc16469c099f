// Small file-system helpers shared by the backend: folders made with their
// parents, whole-file reads, and writes that never leave a torn file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/result.h"

namespace movelta {

namespace fs = std::filesystem;

// The folder and its missing parents; an existing folder is fine.
Status create_dirs(const fs::path& dir);

// The whole file as bytes. Anything but a regular file (a FIFO, a device,
// a folder) is refused at once: reading a FIFO would wait for a writer
// that may never come.
Result<std::string> read_file_bytes(const fs::path& path);
inline constexpr const char* kNotARegularFile = "not a regular file";

// Writes `bytes` to a temporary file beside `path` and renames it over
// `path`, so a reader sees either the old file or the whole new one. The
// temporary file is removed on failure.
Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode = 0644);

// Whether the process `pid` is gone (no process has that id).
bool process_gone(pid_t pid);
// The process id in a temporary name this program makes: the digits after
// `marker` up to the next non-digit ("mesh.glb.tmp-4242-0", ".tmp-" gives
// 4242); none when there are none.
std::optional<pid_t> pid_in_name(std::string_view name, std::string_view marker);
// Removes the temporary files AtomicFile left in `dir` (regular files named
// "<name>.tmp-<pid>-<n>") whose process is gone: a kill cut their writer
// short. Files of a live process, and everything else, stay.
void remove_abandoned_temporaries(const fs::path& dir);

// Renames `from` to `to` in one step unless `to` exists, whatever it is;
// an Io error of EEXIST when it does.
Status rename_no_replace(const fs::path& from, const fs::path& to);

// Copies `from` to `to` the same way, a piece at a time: `to` is the whole
// copy or stays as it was. An error names the file that failed, and why
// ("no space left on the device").
Status copy_file_atomic(const fs::path& from, const fs::path& to);

// The same for a file written piece by piece (a download too large to hold):
// the pieces go to a temporary file beside `path`, and commit() renames it
// over `path`. Dropped without a commit, the temporary file is removed.
class AtomicFile {
 public:
  static Result<AtomicFile> create(const fs::path& path, mode_t mode = 0644);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  Status write(std::string_view bytes);
  // Flushes the file to disk and puts it in place; after a failure the
  // temporary file is gone and `path` is as it was.
  Status commit();

 private:
  AtomicFile(fs::path path, fs::path tmp, int fd) : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  void abandon();

  fs::path path_;
  fs::path tmp_;
  int fd_ = -1;
};

// Removes a file, ignoring any failure.
void remove_quietly(const fs::path& path);

// An advisory lock on a file (flock), shared by every process on the machine:
// held until release() or destruction, and by no one once its holder's
// process is gone, however it ended.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Takes the lock on `path` (creating the file) if no one holds it; an
  // empty FileLock when someone does.
  static Result<FileLock> try_acquire(const fs::path& path);
  // Takes the lock, waiting while someone holds it (a process asking
  // lock_is_held does, for an instant); an error after `patience`.
  static Result<FileLock> acquire(const fs::path& path, std::chrono::milliseconds patience);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// Whether some process holds the lock on `path` (false when there is no such file).
bool lock_is_held(const fs::path& path);

}  // namespace movelta
