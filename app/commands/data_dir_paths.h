// The files of the data directory the page may reach: a path the page names
// counts only when its canonical form (links followed, "." and ".." gone)
// lies inside the data directory's, compared by whole components.
#pragma once

#include <filesystem>
#include <string>

#include "backend/core/result.h"

namespace movelta {

namespace fs = std::filesystem;

// The canonical form of `path` when it lies inside the data directory; the
// reason otherwise.
Result<fs::path> path_in_data_dir(const fs::path& data_dir, const std::string& path);

// The file behind read_artifact, whole, when it lies inside the data directory.
Result<std::string> read_artifact(const fs::path& data_dir, const std::string& path);

}  // namespace movelta
