#include "app/commands.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_map>
#include <future>
#include <thread>

#include "backend/core/guarded.h"
#include "backend/provisioning/body_models.h"
#include "backend/provisioning/bootstrap.h"
#include "backend/export/fbx.h"
#include "backend/core/files.h"
#include "backend/jobs/library.h"
#include "backend/core/process.h"
#include "backend/core/types.h"

namespace movelta {

namespace {

using Args = nlohmann::json;

std::string dump(const WireJson& j) { return j.dump(-1, ' ', false, WireJson::error_handler_t::replace); }

CommandReply json_reply(const WireJson& j) { return CommandReply::json(dump(j)); }

CommandReply json_reply(const Result<WireJson>& j) {
  if (!j) return CommandReply::error(j.error().to_string());
  return json_reply(j.value());
}

// An environment variable that is set, not empty and valid Unicode.
WireJson env_or_null(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !is_valid_utf8(v)) return nullptr;
  return std::string(v);
}

// The arguments a command declares, checked before it runs.
struct ArgSpec {
  const char* key;
  enum Type { String, ByteArray, StringArray } type;
};

std::optional<std::string> check_args(const std::string& command, const Args& args,
                                      std::initializer_list<ArgSpec> specs) {
  for (const auto& spec : specs) {
    auto it = args.find(spec.key);
    if (it == args.end()) {
      return "invalid args for command `" + command + "`: missing required key `" + spec.key + "`";
    }
    bool ok = false;
    if (spec.type == ArgSpec::String) {
      ok = it->is_string();
    } else if (spec.type == ArgSpec::StringArray) {
      ok = it->is_array();
      for (const auto& v : *it) ok = ok && v.is_string();
    } else {
      ok = it->is_array();
      for (const auto& b : *it) {
        ok = ok && b.is_number_integer() && b.get<long long>() >= 0 && b.get<long long>() <= 255;
      }
    }
    if (!ok) {
      const char* want = spec.type == ArgSpec::String        ? "a string"
                         : spec.type == ArgSpec::StringArray ? "an array of strings"
                                                             : "an array of integers from 0 to 255";
      return "invalid args for command `" + command + "`: key `" + spec.key + "` must be " + want;
    }
  }
  return std::nullopt;
}

// The first components of `path` are exactly those of `dir`.
bool within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// Queues a job on the current manager and replies with its id or the error.
void submit(AppState& st, const fs::path& video, Engine engine, const ReplyFn& reply) {
  auto id = st.manager()->submit(video, engine);
  if (!id) {
    reply(CommandReply::error(id.error().to_string()));
    return;
  }
  st.mark_job_submitted();
  reply(json_reply(WireJson(id.value())));
}

}  // namespace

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

// The canonical absolute form of a path (links followed, "." and ".." gone),
// as the operating system resolves it.
Result<fs::path> canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return BackendError::io(errno);
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

Result<fs::path> path_in_data_dir(const fs::path& data_dir, const std::string& path) {
  auto file = canonical_path(path);
  if (!file) return std::move(file).error();
  auto dir = canonical_path(data_dir.string());
  if (!dir) return std::move(dir).error();
  if (!within(*file, *dir)) return BackendError::other("path is outside the Movelta data dir");
  return std::move(*file);
}

Result<std::string> read_artifact(const fs::path& data_dir, const std::string& path) {
  auto file_r = path_in_data_dir(data_dir, path);
  if (!file_r) return std::move(file_r).error();
  return read_file_bytes(*file_r);
}

void CommandSurface::dispatch(const std::string& name, const std::string& args_json, ReplyFn reply) {
  Args args = Args::parse(args_json.empty() ? "{}" : args_json, nullptr, false);
  if (!args.is_object()) {
    reply(CommandReply::error("invalid args for command `" + name + "`: expected a JSON object"));
    return;
  }
  auto reject = [&](std::initializer_list<ArgSpec> specs) {
    auto problem = check_args(name, args, specs);
    if (problem) reply(CommandReply::error(*problem));
    return problem.has_value();
  };
  AppState& st = *state_;

  if (name == "app_info") {
    WireJson info = WireJson::object();
    info["data_dir"] = utf8_lossy(st.config().data_dir.native());
    info["comfy_cli_version"] = COMFY_CLI_VERSION;
    info["comfy_core_version"] = COMFY_CORE_VERSION;
    info["auto_glb"] = env_or_null("MOVELTA_AUTO_GLB");
    info["screenshot_out"] = env_or_null("MOVELTA_SCREENSHOT_OUT");
    reply(json_reply(info));
  } else if (name == "runtime_status") {
    reply(json_reply(to_json(st.manager()->runtime_status())));
  } else if (name == "runtime_install") {
    if (!st.start_installing()) {
      reply(CommandReply::error("runtime installation already in progress"));
      return;
    }
    // A multi-gigabyte install runs off the event loop, so the window keeps
    // painting and the progress events reach the page as they happen.
    std::thread([state = state_, reply = std::move(reply)] {
      run_guarded("the runtime installation", [&] {
        AppConfig config = state->config();
        Status done = guarded("the runtime installation", [&] {
          return ensure_runtime(config, [&state](const BootstrapProgress& progress) {
            state->emit(kBootstrapChannel, to_json(progress));
          });
        });
        if (!done) {
          const std::string why = done.error().to_string();
          // Jobs dropped during the installation fail with its reason.
          for (auto& held : state->finish_installing()) held.reply(CommandReply::error(why));
          reply(CommandReply::error(why));
          return;
        }
        state->set_config(std::move(config));
        state->drop_manager();
        CommandReply answer = json_reply(to_json(state->manager()->runtime_status()));
        // The jobs dropped during the installation go to the new manager.
        for (auto& held : state->finish_installing()) submit(*state, held.video, held.engine, held.reply);
        reply(std::move(answer));
      });
    }).detach();
  } else if (name == "submit_job") {
    if (reject({{"videoPath", ArgSpec::String}, {"engine", ArgSpec::String}})) return;
    std::string engine_name = args["engine"].get<std::string>();
    auto engine = engine_from_name(engine_name);
    if (!engine) {
      reply(CommandReply::error("unknown engine `" + engine_name + "`"));
      return;
    }
    AppState::HeldSubmission held{fs::path(args["videoPath"].get<std::string>()), *engine, reply};
    // During an installation the manager is about to be replaced: the job
    // waits for the new one, and the reply with it.
    if (st.hold_if_installing(held)) return;
    submit(st, held.video, held.engine, reply);
  } else if (name == "job_status") {
    if (reject({{"jobId", ArgSpec::String}})) return;
    reply(json_reply(to_json(st.manager()->status(args["jobId"].get<std::string>()))));
  } else if (name == "job_list") {
    reply(json_reply(to_json(st.manager()->list())));
  } else if (name == "cancel_job") {
    if (reject({{"jobId", ArgSpec::String}})) return;
    Status s = st.manager()->cancel(args["jobId"].get<std::string>());
    reply(s ? json_reply(WireJson(nullptr)) : CommandReply::error(s.error().to_string()));
  } else if (name == "job_video") {
    // Where the page's <video> finds the job's source video.
    if (reject({{"jobId", ArgSpec::String}})) return;
    const std::string id = args["jobId"].get<std::string>();
    auto job = st.find_job(id);
    if (!job) {
      reply(CommandReply::error(job.error().to_string()));
      return;
    }
    const fs::path& video = job->video_path;
    if (video.empty()) {
      reply(CommandReply::error("the record of this job names no video"));
      return;
    }
    if (!regular_file_exists(video)) {
      reply(CommandReply::error("the video of this job is no longer at " + utf8_lossy(video.native())));
      return;
    }
    auto url = st.videos().url_for(id);
    if (!url) {
      reply(CommandReply::error(url.error().to_string()));
      return;
    }
    reply(json_reply(WireJson{{"url", *url}, {"name", utf8_lossy(video.filename().native())}}));
  } else if (name == "read_artifact") {
    if (reject({{"path", ArgSpec::String}})) return;
    auto bytes = read_artifact(st.config().data_dir, args["path"].get<std::string>());
    reply(bytes ? CommandReply::bytes(std::move(bytes).value()) : CommandReply::error(bytes.error().to_string()));
  } else if (name == "body_models") {
    // GVHMR's body model: which required files are missing, and where they go.
    const fs::path workspace = st.config().comfy_workspace;
    WireJson info = WireJson::object();
    info["missing"] = missing_body_models(workspace);
    info["folder"] = utf8_lossy(body_models_dir(workspace).native());
    reply(json_reply(info));
  } else if (name == "add_body_models") {
    if (reject({{"paths", ArgSpec::StringArray}})) return;
    std::vector<fs::path> files;
    for (const auto& p : args["paths"]) files.emplace_back(p.get<std::string>());
    auto added = add_body_models(st.config().comfy_workspace, files);
    if (!added) {
      reply(CommandReply::error(added.error().to_string()));
      return;
    }
    WireJson result = WireJson::object();
    result["added"] = added->added;
    result["missing"] = added->missing;
    reply(json_reply(result));
  } else if (name == "library_list") {
    // Every job on disk, newest first, or the newest "limit" of them; this
    // run's jobs as they stand now. Reading thousands of records takes a
    // while: off the event loop.
    std::optional<std::size_t> limit;
    if (auto it = args.find("limit"); it != args.end()) {
      if (!it->is_number_unsigned()) {
        reply(CommandReply::error("invalid args for command `library_list`: key `limit` must be a non-negative integer"));
        return;
      }
      limit = it->get<std::size_t>();
    }
    std::thread([state = state_, limit, reply] {
      WireJson list = WireJson::array();
      Status listed = guarded("reading the library", [&] {
        std::vector<LibraryEntry> entries = load_library(state->config().jobs_dir, limit);
        if (state->has_manager()) {
          std::unordered_map<std::string, Job> live;
          for (Job& job : state->manager()->list()) live.emplace(job.id, std::move(job));
          for (LibraryEntry& entry : entries) {
            if (auto it = live.find(entry.job.id); it != live.end()) entry.job = it->second;
          }
        }
        for (const LibraryEntry& entry : entries) list.push_back(to_json(entry));
        return Status::success();
      });
      reply(listed ? json_reply(list) : CommandReply::error(listed.error().to_string()));
    }).detach();
  } else if (name == "library_delete") {
    if (reject({{"jobId", ArgSpec::String}})) return;
    const std::string id = args["jobId"].get<std::string>();
    Status deleted = delete_library_job(st.config().jobs_dir, id);
    // Gone from disk: gone from this run's list too.
    if (st.has_manager() && (deleted || deleted.error().kind() == BackendError::Kind::JobNotFound)) {
      st.manager()->forget(id);
    }
    reply(deleted ? json_reply(WireJson(nullptr)) : CommandReply::error(deleted.error().to_string()));
  } else if (name == "save_thumbnail") {
    if (reject({{"jobId", ArgSpec::String}, {"png", ArgSpec::ByteArray}})) return;
    std::string png;
    png.reserve(args["png"].size());
    for (const auto& b : args["png"]) png.push_back(static_cast<char>(b.get<int>()));
    Status saved = save_thumbnail(st.config().jobs_dir, args["jobId"].get<std::string>(), png);
    reply(saved ? json_reply(WireJson(nullptr)) : CommandReply::error(saved.error().to_string()));
  } else if (name == "reveal_path") {
    if (reject({{"path", ArgSpec::String}})) return;
    auto path = path_in_data_dir(st.config().data_dir, args["path"].get<std::string>());
    Status shown = path ? st.reveal(*path) : Status(std::move(path).error());
    reply(shown ? json_reply(WireJson(nullptr)) : CommandReply::error(shown.error().to_string()));
  } else if (name == "export_artifact") {
    if (reject({{"path", ArgSpec::String}, {"format", ArgSpec::String}})) return;
    const std::string format_name = args["format"].get<std::string>();
    auto format = export_format_from_name(format_name);
    if (!format) {
      reply(CommandReply::error("unknown export format `" + format_name + "`"));
      return;
    }
    auto glb = path_in_data_dir(st.config().data_dir, args["path"].get<std::string>());
    if (!glb) {
      reply(CommandReply::error(glb.error().to_string()));
      return;
    }
    // Said before the dialog rather than after it.
    if (*format == ExportFormat::Fbx && !find_blender()) {
      reply(CommandReply::error(kFbxNeedsBlender));
      return;
    }
    auto cancel = st.start_export();
    if (!cancel) {
      reply(CommandReply::error("an export is already running"));
      return;
    }
    auto state = state_;
    const bool asked = st.ask_save_path(export_dialog(*glb, *format, st.last_export_folder()), [state, cancel, source = *glb,
                                                                       reply](std::optional<SaveChoice> choice) {
      if (!choice) {
        state->end_export();
        reply(json_reply(WireJson(nullptr)));
        return;
      }
      // Named variables rather than a structured binding: the lambda below
      // captures them, which not every compiler allows for bindings.
      const std::pair<ExportFormat, fs::path> picked = export_choice(*choice);
      const ExportFormat chosen = picked.first;
      const fs::path destination = picked.second;
      state->set_last_export_folder(destination.parent_path());
      // A conversion takes seconds: off the event loop, with its progress.
      std::thread([state, cancel, source, chosen, destination, reply] {
        Status done = guarded("the export", [&] {
          return export_file(source, chosen, destination, [&state](const ExportProgress& p) {
            state->emit(kExportChannel, WireJson{{"fraction", p.fraction}, {"message", p.message}});
          }, *cancel);
        });
        state->end_export();
        reply(done ? json_reply(WireJson(utf8_lossy(destination.native())))
                   : CommandReply::error(done.error().to_string()));
      }).detach();
    });
    if (!asked) {
      st.end_export();
      reply(CommandReply::error("exporting needs the app's window to ask where to save"));
    }
  } else if (name == "cancel_export") {
    reply(st.cancel_export() ? json_reply(WireJson(nullptr)) : CommandReply::error("no export is running"));
  } else if (name == "debug_save_png") {
    if (reject({{"bytes", ArgSpec::ByteArray}, {"path", ArgSpec::String}})) return;
    reply(CommandReply::error("debug_save_png is only available in debug builds"));
  } else {
    reply(CommandReply::error("command `" + name + "` not found"));
  }
}

CommandReply CommandSurface::call(const std::string& name, const std::string& args_json) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto future = promise->get_future();
  dispatch(name, args_json, [promise](CommandReply r) { promise->set_value(std::move(r)); });
  return future.get();
}

std::optional<std::string> CommandSurface::close_question() const {
  if (state_->installing()) return std::string(kCloseDuringInstall);
  return std::nullopt;
}

void CommandSurface::on_exit() {
  terminate_children();
  if (!state_->job_submitted()) return;
  // A server that no job of this run used is left alone.
  (void)state_->manager()->cli().stop();
}

}  // namespace movelta
