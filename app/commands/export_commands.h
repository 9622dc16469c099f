// The export's save dialog: the question asked for a result's GLB, and the
// format and path read from the answer.
#pragma once

#include <filesystem>
#include <utility>

#include "app/shell.h"
#include "backend/export/export.h"

namespace movelta {

namespace fs = std::filesystem;

// The formats as filters, `format` selected, and the job's video name with
// the format's extension, in `last_folder` (where this run's last export
// went) or else beside the video, when those folders exist.
SaveDialog export_dialog(const fs::path& glb, ExportFormat format, const fs::path& last_folder = {});
// The format of the filter the user chose, and the path with its extension
// (added when the name the user typed lacks it).
std::pair<ExportFormat, fs::path> export_choice(const SaveChoice& choice);

}  // namespace movelta
