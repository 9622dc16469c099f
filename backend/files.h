// Small file-system helpers shared by the backend: folders made with their
// parents, whole-file reads, and writes that never leave a torn file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "backend/result.h"

namespace movelta {

namespace fs = std::filesystem;

// The folder and its missing parents; an existing folder is fine.
Status create_dirs(const fs::path& dir);

// The whole file as bytes.
Result<std::string> read_file_bytes(const fs::path& path);

// Writes `bytes` to a temporary file beside `path` and renames it over
// `path`, so a reader sees either the old file or the whole new one. The
// temporary file is removed on failure.
Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode = 0644);

// Removes a file, ignoring any failure.
void remove_quietly(const fs::path& path);

}  // namespace movelta
