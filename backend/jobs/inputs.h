// A job's files where the local ComfyUI reads them: its input folder, which
// workflows load files from by name.
#pragma once

#include <filesystem>
#include <string>

#include "backend/core/result.h"

namespace movelta {

namespace fs = std::filesystem;

// The local ComfyUI's input folder inside a workspace (not checked).
fs::path input_dir(const fs::path& workspace);

// Puts a copy of `file` into the input folder under its own name, replacing
// a file of that name in one step: a clone sharing its blocks where the file
// system allows (at once whatever the size), else a copy. The name
// workflows load it by. The same as an upload to the server, without a byte
// through it.
Result<std::string> place_input(const fs::path& workspace, const fs::path& file);

}  // namespace movelta
