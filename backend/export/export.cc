#include "backend/export/export.h"

#include <unistd.h>

#include <cerrno>

#include "backend/export/bvh.h"
#include "backend/export/fbx.h"
#include "backend/core/config.h"
#include "backend/core/files.h"
#include "backend/core/guarded.h"
#include "backend/core/types.h"

namespace movelta {

std::string_view to_string(ExportFormat f) {
  switch (f) {
    case ExportFormat::Glb: return "glb";
    case ExportFormat::Fbx: return "fbx";
    case ExportFormat::Bvh: return "bvh";
  }
  return "glb";
}

std::optional<ExportFormat> export_format_from_name(std::string_view name) {
  for (ExportFormat f : {ExportFormat::Glb, ExportFormat::Fbx, ExportFormat::Bvh}) {
    if (to_string(f) == name) return f;
  }
  return std::nullopt;
}

std::string_view export_extension(ExportFormat f) {
  switch (f) {
    case ExportFormat::Glb: return ".glb";
    case ExportFormat::Fbx: return ".fbx";
    case ExportFormat::Bvh: return ".bvh";
  }
  return ".glb";
}

namespace {

// A name beside the destination that no other export or program uses, and
// that ends with the format's extension (Blender decides by it).
fs::path temporary_beside(const fs::path& destination, ExportFormat format) {
  return destination.parent_path() /
         ("." + destination.filename().string() + ".partial-" + std::to_string(::getpid()) +
          std::string(export_extension(format)));
}

Status copy_glb(const fs::path& glb, const fs::path& out) {
  auto bytes = read_file_bytes(glb);
  if (!bytes) return std::move(bytes).error();
  return write_file_atomic(out, *bytes);
}

// Blender writes the FBX file itself: under a temporary name, renamed into
// place once it is whole.
Status write_fbx_into_place(const fs::path& glb, const fs::path& destination, const ExportProgressFn& progress,
                            const ExportCancel& cancel) {
  const fs::path partial = temporary_beside(destination, ExportFormat::Fbx);
  Status written = write_fbx(glb, partial, progress, cancel);
  if (written && cancel.requested.load()) written = BackendError::other(kExportCancelled);
  if (written && ::rename(partial.c_str(), destination.c_str()) != 0) written = BackendError::io(errno);
  if (!written) remove_quietly(partial);
  return written;
}

}  // namespace

Status export_file(const fs::path& glb, ExportFormat format, const fs::path& destination,
                   const ExportProgressFn& progress, const ExportCancel& cancel) {
  auto report = [&progress](double fraction, std::string message) {
    if (progress) progress({fraction, std::move(message)});
  };
  if (!regular_file_exists(glb)) return BackendError::other("no model to export at " + utf8_lossy(glb.native()));
  if (format == ExportFormat::Fbx && !find_blender()) return BackendError::other(kFbxNeedsBlender);
  report(0.0, "exporting " + std::string(to_string(format)));
  // GLB and BVH go through write_file_atomic, which writes whole or not at all.
  // The model is outside input, and its reader's library may throw.
  Status written = guarded("the export", [&]() -> Status {
    switch (format) {
      case ExportFormat::Glb: return copy_glb(glb, destination);
      case ExportFormat::Bvh: return write_bvh(glb, destination, progress, cancel);
      case ExportFormat::Fbx: return write_fbx_into_place(glb, destination, progress, cancel);
    }
    return Status::success();
  });
  if (!written) return written;
  report(1.0, "exported " + utf8_lossy(destination.filename().native()));
  return Status::success();
}

}  // namespace movelta
