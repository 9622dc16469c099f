// Export of a result's animated body (its GLB) to the formats other tools
// read: the GLB itself, BVH (skeleton and motion) and FBX (skinned mesh,
// skeleton and motion, converted by Blender).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/result.h"

namespace movelta {

namespace fs = std::filesystem;

enum class ExportFormat { Glb, Fbx, Bvh };

std::string_view to_string(ExportFormat f);  // "glb", "fbx", "bvh"
std::optional<ExportFormat> export_format_from_name(std::string_view name);
// The file name extension of the format, with its dot: ".glb", ".fbx", ".bvh".
std::string_view export_extension(ExportFormat f);

// How far an export has come: 0..1 and a line for the user.
struct ExportProgress {
  double fraction = 0.0;
  std::string message;
};
using ExportProgressFn = std::function<void(const ExportProgress&)>;

// Set from any thread to stop an export; it then ends with kExportCancelled.
struct ExportCancel {
  std::atomic<bool> requested{false};
};
inline constexpr const char* kExportCancelled = "export cancelled";
inline constexpr const char* kFbxNeedsBlender =
    "FBX export needs Blender; install it from your package manager or blender.org";

// Writes the export of `glb` in `format` to `destination`: first to a
// temporary name beside it, renamed into place once whole, so a failed or
// cancelled export never leaves a broken file (and an existing file at
// `destination` stays until the new one replaces it). FBX runs the Blender
// that find_blender gives for `blender`, the settings' program.
Status export_file(const fs::path& glb, ExportFormat format, const fs::path& destination,
                   const ExportProgressFn& progress, const ExportCancel& cancel,
                   const std::optional<fs::path>& blender);

}  // namespace movelta
