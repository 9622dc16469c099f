#include "app/commands/data_dir_paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "backend/core/files.h"

namespace movelta {

namespace {

// The canonical absolute form of a path, as the operating system resolves it.
Result<fs::path> canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return BackendError::io(errno);
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// The first components of `path` are exactly those of `dir`.
bool within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace

Result<fs::path> path_in_data_dir(const fs::path& data_dir, const std::string& path) {
  auto file = canonical_path(path);
  if (!file) return std::move(file).error();
  auto dir = canonical_path(data_dir.string());
  if (!dir) return std::move(dir).error();
  if (!within(*file, *dir)) return BackendError::other("path is outside the Movelta data dir");
  return std::move(*file);
}

Result<std::string> read_artifact(const fs::path& data_dir, const std::string& path) {
  auto file = path_in_data_dir(data_dir, path);
  if (!file) return std::move(file).error();
  return read_file_bytes(*file);
}

}  // namespace movelta
