// A result in another format (GLB, FBX through Blender, BVH), written where
// the user says in the window's save dialog; one export at a time.
#include "app/commands/export_commands.h"

#include <cctype>
#include <thread>

#include "app/commands/data_dir_paths.h"
#include "app/commands/handlers.h"
#include "backend/core/files.h"
#include "backend/core/guarded.h"
#include "backend/export/fbx.h"
#include "backend/jobs/library.h"

namespace movelta {

namespace {

constexpr ExportFormat kExportFormats[] = {ExportFormat::Glb, ExportFormat::Fbx, ExportFormat::Bvh};

const char* export_filter_name(ExportFormat f) {
  switch (f) {
    case ExportFormat::Glb: return "GLB: body and motion (glTF, three.js, Blender)";
    case ExportFormat::Fbx: return "FBX: body and motion (Blender, Unity, Unreal, Mixamo)";
    case ExportFormat::Bvh: return "BVH: skeleton motion only";
  }
  return "";
}

// Converts `source` into `destination` on a thread of its own (a conversion
// takes seconds), with its progress on "export://progress", and replies with
// the path written.
void convert(const std::shared_ptr<AppState>& state, const std::shared_ptr<ExportCancel>& cancel,
             const fs::path& source, const SaveChoice& choice, ReplyFn reply) {
  // Named variables rather than a structured binding: the lambda below
  // captures them, which not every compiler allows for bindings.
  const std::pair<ExportFormat, fs::path> picked = export_choice(choice);
  const ExportFormat format = picked.first;
  const fs::path destination = picked.second;
  state->set_last_export_folder(destination.parent_path());
  std::thread([state, cancel, source, format, destination, reply = std::move(reply)] {
    Status done = guarded("the export", [&] {
      return export_file(source, format, destination, [&state](const ExportProgress& p) {
        state->emit(kExportChannel, WireJson{{"fraction", p.fraction}, {"message", p.message}});
      }, *cancel, state->config().blender);
    });
    state->end_export();
    reply(done ? json_reply(WireJson(utf8_lossy(destination.native()))) : error_reply(done.error()));
  }).detach();
}

// Opens the save dialog, then converts into the file chosen. The dialog
// asks before replacing the file named, but the format's extension is
// added after it when the name typed lacks it ("dance" becomes
// "dance.bvh"): when that file exists, the dialog opens again with the
// whole name, and so asks about the file that would be replaced.
void ask_where(const std::shared_ptr<AppState>& state, const std::shared_ptr<ExportCancel>& cancel,
               const fs::path& source, const SaveDialog& dialog, ReplyFn reply) {
  const bool asked = state->ask_save_path(dialog, [state, cancel, source, dialog, reply](std::optional<SaveChoice> choice) {
    if (!choice) {
      state->end_export();
      reply(json_reply(WireJson(nullptr)));
      return;
    }
    const fs::path destination = export_choice(*choice).second;
    std::error_code ec;
    if (destination != fs::path(choice->path) && fs::exists(fs::symlink_status(destination, ec))) {
      SaveDialog again = dialog;
      again.folder = destination.parent_path().string();
      again.suggested_name = destination.filename().string();
      again.chosen = choice->filter;
      ask_where(state, cancel, source, again, reply);
      return;
    }
    convert(state, cancel, source, *choice, reply);
  });
  if (!asked) {
    state->end_export();
    reply(CommandReply::error("exporting needs the app's window to ask where to save"));
  }
}

}  // namespace

SaveDialog export_dialog(const fs::path& glb, ExportFormat format, const fs::path& last_folder) {
  SaveDialog dialog;
  dialog.title = "Export the animated body";
  // Named after the job's video when its record says which.
  std::string stem = utf8_lossy(glb.stem().native());
  fs::path video_folder;
  if (auto record = read_file_bytes(glb.parent_path() / kJobRecordName)) {
    if (auto entry = read_job_record(*record); entry && !entry->job.video_path.stem().empty()) {
      stem = utf8_lossy(entry->job.video_path.stem().native());
      video_folder = entry->job.video_path.parent_path();
    }
  }
  std::error_code ec;
  for (const fs::path& folder : {last_folder, video_folder}) {
    if (!folder.empty() && fs::is_directory(folder, ec)) {
      dialog.folder = folder.string();
      break;
    }
  }
  dialog.suggested_name = stem + std::string(export_extension(format));
  for (size_t i = 0; i < std::size(kExportFormats); ++i) {
    dialog.filters.push_back({export_filter_name(kExportFormats[i]), std::string(export_extension(kExportFormats[i]))});
    if (kExportFormats[i] == format) dialog.chosen = i;
  }
  return dialog;
}

std::pair<ExportFormat, fs::path> export_choice(const SaveChoice& choice) {
  const ExportFormat format = choice.filter < std::size(kExportFormats) ? kExportFormats[choice.filter] : ExportFormat::Glb;
  fs::path path = choice.path;
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != export_extension(format)) path += std::string(export_extension(format));
  return {format, path};
}

void cmd_export_artifact(CommandCall& call) {
  AppState& state = *call.state;
  const std::string format_name = call.text("format");
  auto format = export_format_from_name(format_name);
  if (!format) {
    call.reply(CommandReply::error("unknown export format `" + format_name + "`"));
    return;
  }
  auto glb = path_in_data_dir(state.config().data_dir, call.text("path"));
  if (!glb) {
    call.reply(error_reply(glb.error()));
    return;
  }
  // Said before the dialog rather than after it.
  if (*format == ExportFormat::Fbx) {
    if (auto blender = require_blender(state.config().blender); !blender) {
      call.reply(error_reply(blender.error()));
      return;
    }
  }
  auto cancel = state.start_export();
  if (!cancel) {
    call.reply(CommandReply::error("an export is already running"));
    return;
  }
  ask_where(call.state, cancel, *glb, export_dialog(*glb, *format, state.last_export_folder()), call.reply);
}

void cmd_cancel_export(CommandCall& call) {
  call.reply(call.state->cancel_export() ? json_reply(WireJson(nullptr)) : CommandReply::error("no export is running"));
}

}  // namespace movelta
