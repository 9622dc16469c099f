// FBX export: Blender, started without a window, converts the GLB with a
// driver script compiled into the program (backend/export/blender_fbx.py).
#pragma once

#include <filesystem>
#include <optional>

#include "backend/export/export.h"
#include "backend/core/result.h"

namespace movelta {

namespace fs = std::filesystem;

// The Blender program to run: the one MOVELTA_BLENDER names when it is set
// (none when that is no program: another Blender in its place would hide the
// slip), else `configured` (the settings' choice) when it is a program, else
// `blender` on PATH, else the application bundle's on macOS.
std::optional<fs::path> find_blender(const std::optional<fs::path>& configured = std::nullopt);

// find_blender's program, or why there is none: MOVELTA_BLENDER naming no
// program (check_blender_program's words, after the variable), else
// kFbxNeedsBlender.
Result<fs::path> require_blender(const std::optional<fs::path>& configured = std::nullopt);

// Converts `glb` into an FBX file at `out`: the armature and its skinned
// mesh in Maya's axis system (Y up, facing +Z) and centimetres, with the
// GLB's first clip baked at every frame into one take at the clip's own
// frame rate. A model without a clip becomes a mesh bound to its skeleton
// in the rest pose, with no take; one without a skin, plain meshes.
//
// Fails at once with kFbxNeedsBlender when there is no Blender. Progress
// comes from Blender as it works; `cancel` is checked every 100 ms and ends
// Blender's whole process group, then the result is kExportCancelled. When
// Blender fails, the error holds the last lines it printed. A file already
// at `out` is removed first, and a failure leaves none there.
Status write_fbx(const fs::path& glb, const fs::path& out, const ExportProgressFn& progress,
                 const ExportCancel& cancel, const std::optional<fs::path>& blender = std::nullopt);

}  // namespace movelta
