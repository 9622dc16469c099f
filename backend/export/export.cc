#include "backend/export/export.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "backend/export/bvh.h"
#include "backend/export/fbx.h"
#include "backend/core/config.h"
#include "backend/core/files.h"
#include "backend/core/guarded.h"
#include "backend/core/types.h"

namespace movelta {

namespace {

constexpr ExportFormat kFormats[] = {ExportFormat::Glb, ExportFormat::Fbx, ExportFormat::Bvh};

}  // namespace

std::string_view to_string(ExportFormat f) {
  switch (f) {
    case ExportFormat::Glb: return "glb";
    case ExportFormat::Fbx: return "fbx";
    case ExportFormat::Bvh: return "bvh";
  }
  // Reached only with a value that is none of the enumerators.
  return "glb";
}

std::optional<ExportFormat> export_format_from_name(std::string_view name) {
  for (ExportFormat f : kFormats) {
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
  // In process 41, walk.fbx becomes .walk.fbx.partial-41.fbx. Staying in the same folder keeps the
  // later rename within one directory.
  return destination.parent_path() /
         ("." + destination.filename().string() + ".partial-" + std::to_string(::getpid()) +
          std::string(export_extension(format)));
}

// Whether `name` ends with the extension of a format the export writes.
bool names_an_export(std::string_view name) {
  return std::any_of(std::begin(kFormats), std::end(kFormats),
                     [&](ExportFormat f) { return name.ends_with(export_extension(f)); });
}

// What an export killed in the middle left beside a destination in `dir`,
// of processes that are gone: Blender's file under the name temporary_beside
// gives (".walk.fbx.partial-<pid>.fbx"), a file being written whole
// ("walk.bvh.tmp-<pid>-<n>"). The folder is the user's: nothing else in it
// is touched.
void remove_abandoned_exports(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!fs::is_regular_file(it->symlink_status(e))) continue;
    const std::string name = it->path().filename().string();
    std::optional<pid_t> pid;
    if (name.starts_with(".") && names_an_export(name)) pid = pid_in_name(name, ".partial-");
    if (const size_t tmp = name.rfind(".tmp-"); tmp != std::string::npos && names_an_export(name.substr(0, tmp))) {
      pid = pid_in_name(name, ".tmp-");
    }
    if (pid && process_gone(*pid)) remove_quietly(it->path());
  }
}

Status copy_glb(const fs::path& glb, const fs::path& out) {
  auto bytes = read_file_bytes(glb);
  if (!bytes) return std::move(bytes).error();
  return write_file_atomic(out, *bytes);
}

// Blender writes the FBX file itself: under a temporary name, renamed into
// place once it is whole.
Status write_fbx_into_place(const fs::path& glb, const fs::path& destination, const ExportProgressFn& progress,
                            const ExportCancel& cancel, const std::optional<fs::path>& blender) {
  const fs::path partial = temporary_beside(destination, ExportFormat::Fbx);
  Status written = write_fbx(glb, partial, progress, cancel, blender);
  if (written && cancel.requested.load()) written = BackendError::other(kExportCancelled);
  if (written && ::rename(partial.c_str(), destination.c_str()) != 0) written = BackendError::io(errno);
  if (!written) remove_quietly(partial);
  return written;
}

}  // namespace

Status export_file(const fs::path& glb, ExportFormat format, const fs::path& destination,
                   const ExportProgressFn& progress, const ExportCancel& cancel,
                   const std::optional<fs::path>& blender) {
  auto report = [&progress](double fraction, std::string message) {
    if (progress) progress({fraction, std::move(message)});
  };
  if (!regular_file_exists(glb)) return BackendError::other("no model to export at " + utf8_lossy(glb.native()));
  if (format == ExportFormat::Fbx) {
    if (auto found = require_blender(blender); !found) return std::move(found).error();
  }
  remove_abandoned_exports(destination.parent_path());
  report(0.0, "exporting " + std::string(to_string(format)));
  // GLB and BVH go through write_file_atomic, which writes whole or not at all.
  // The model is outside input, and its reader's library may throw.
  Status written = guarded("the export", [&]() -> Status {
    switch (format) {
      case ExportFormat::Glb: return copy_glb(glb, destination);
      case ExportFormat::Bvh: return write_bvh(glb, destination, progress, cancel);
      case ExportFormat::Fbx: return write_fbx_into_place(glb, destination, progress, cancel, blender);
    }
    return Status::success();
  });
  if (!written) return written;
  report(1.0, "exported " + utf8_lossy(destination.filename().native()));
  return Status::success();
}

}  // namespace movelta
