// The cache of person masks GVHMR starts from (mask_cache/ in the data
// folder): a video's mask is made once, then reused by every job on the
// same video, and never by a job on another video stored on the server
// under the same name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/result.h"

namespace movelta {

namespace fs = std::filesystem;

// The key of a server-side video name: every character that is not an
// ASCII letter or digit becomes "_", then "_" and the name's byte length
// follow ("walk 01.mp4" gives "walk_01_mp4_11").
std::string fingerprint(std::string_view name);

// The first 16 hexadecimal digits (lower case) of the SHA-256 of a file,
// read in chunks.
Result<std::string> file_digest_prefix(const fs::path& file);

// The cache file name of a video's mask: the fingerprint of its server-side
// name, "_", the digest prefix of the local file's bytes, ".mp4".
Result<std::string> mask_cache_name(std::string_view video_name, const fs::path& local_video);

class MaskCache {
 public:
  explicit MaskCache(fs::path data_dir) : dir_(std::move(data_dir) / "mask_cache") {}

  // Where the video's mask is (or would be) kept.
  Result<fs::path> path_for(std::string_view video_name, const fs::path& local_video) const;
  // Keeps the mask made at `made` under `cached` and removes `made`. The
  // cache only ever gets a whole mask under its final name: two jobs that
  // make the same mask at once each write it under a temporary name of their
  // own and rename it into place, the last rename winning with the same bytes.
  Status store(const fs::path& made, const fs::path& cached) const;

 private:
  fs::path dir_;
};

}  // namespace movelta
