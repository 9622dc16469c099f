#include "backend/jobs/inputs.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#elif defined(__APPLE__)
#include <sys/clonefile.h>
#endif

#include <cerrno>

#include "backend/core/config.h"
#include "backend/core/files.h"
#include "backend/core/types.h"

namespace movelta {

namespace {

// A copy of `from` at `to` that shares its blocks until either changes
// (btrfs, XFS, APFS): at once whatever the size. False where the file
// system cannot, and nothing is left at `to` then.
bool clone_file(const fs::path& from, const fs::path& to) {
#if defined(__linux__)
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const bool cloned = out >= 0 && ::ioctl(out, FICLONE, in) == 0 && ::fsync(out) == 0;
  if (out >= 0) ::close(out);
  ::close(in);
  if (!cloned) remove_quietly(to);
  return cloned;
#elif defined(__APPLE__)
  return ::clonefile(from.c_str(), to.c_str(), 0) == 0;
#else
  (void)from;
  (void)to;
  return false;
#endif
}

// A copy of `from` at `to` (which must not exist), made in the kernel
// where it can be (copy_file_range), as cp makes it. Not flushed to disk: the
// server reads it at once, and a copy lost to a crash is made again.
Status copy_for_server(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return BackendError::io(errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return BackendError::io(err);
  }
  // By hand, from wherever the input is: an errno, or 0.
  auto copy_rest = [&]() -> int {
    std::string buffer(std::size_t{1} << 20, '\0');
    for (;;) {
      const ssize_t r = ::read(in, buffer.data(), buffer.size());
      if (r == 0) return 0;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errno;
      for (ssize_t done = 0; done < r;) {
        const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(r - done));
        if (w < 0 && errno != EINTR) return errno;
        if (w > 0) done += w;
      }
    }
  };
  int err = 0;
#if defined(__linux__)
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    // Not between these file systems (or not at all): by hand.
    if (n < 0) err = (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) ? copy_rest() : errno;
    break;
  }
#else
  err = copy_rest();
#endif
  if (::close(out) != 0 && err == 0) err = errno;
  ::close(in);
  if (err != 0) {
    remove_quietly(to);
    return BackendError::io(err);
  }
  return Status::success();
}

}  // namespace

fs::path input_dir(const fs::path& workspace) { return workspace_repo_dir(workspace) / "input"; }

Result<std::string> place_input(const fs::path& workspace, const fs::path& file) {
  const fs::path dir = input_dir(workspace);
  const std::string name = file.filename().string();
  auto cannot = [&](const std::string& why) {
    return BackendError::other("cannot put " + utf8_lossy(file.native()) + " into " + utf8_lossy(dir.native()) +
                               ": " + why);
  };
  if (Status made = create_dirs(dir); !made) return cannot(made.error().to_string());
  const fs::path target = dir / name;
  // A file of its own, never a link of the user's: ComfyUI's video loader
  // knows a file by its time of change, so a link would make the next job
  // on the same video look unchanged, answered from the server's cache with
  // nothing new to collect.
  const fs::path placing = dir / ("." + name + ".placing-" + std::to_string(::getpid()));
  remove_quietly(placing);
  if (!clone_file(file, placing)) {
    if (Status copied = copy_for_server(file, placing); !copied) return cannot(copied.error().to_string());
  }
  if (::rename(placing.c_str(), target.c_str()) != 0) {
    const int err = errno;
    remove_quietly(placing);
    return cannot(os_error_text(err));
  }
  return name;
}

}  // namespace movelta
