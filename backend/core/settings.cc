/*
 * Loads the settings as one JSON object and maps three of its text values to typed fields and
 * back. Reading and writing both start from the whole object, so a file that does not parse stops
 * either with an error, and a write carries unknown keys along. Reading checks JSON types and the
 * engine's name only; whether the URL parses or the program can run is for check_settings, which a
 * caller must call itself.
 */
#include "backend/core/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backend/core/files.h"
#include "backend/core/json_reader.h"
#include "backend/core/server_address.h"

namespace movelta {

namespace {

constexpr const char* kEngineKey = "default_engine";
constexpr const char* kComfyUrlKey = "comfy_url";
constexpr const char* kBlenderKey = "blender";

BackendError unreadable(const fs::path& file, const std::string& why) {
  return BackendError::other("the settings file " + file.string() + " cannot be read: " + why +
                             "; fix it or remove it, and Movelta leaves it as it is until then");
}

// The file as a JSON object; an empty object when there is no file.
Result<nlohmann::json> read_object(const fs::path& file) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as a file and goes on to the
  // read instead of passing for no settings.
  if (!fs::exists(fs::symlink_status(file, ec))) return nlohmann::json::object();
  auto bytes = read_file_bytes(file);
  if (!bytes) return unreadable(file, bytes.error().to_string());
  std::string error;
  std::optional<nlohmann::json> value = parse_json(*bytes, &error);
  if (!value) return unreadable(file, "it is no JSON (" + error + ")");
  // Text such as `[]` parses too, but indexing an array by key, as write_settings does, would
  // throw.
  if (!value->is_object()) return unreadable(file, "it holds no JSON object");
  return std::move(*value);
}

// The text of `key`, none when absent or null; an error for another type.
Result<std::optional<std::string>> text_of(const nlohmann::json& object, const char* key, const fs::path& file) {
  auto it = object.find(key);
  // Success with an empty optional inside: callers test the Result first, then the optional.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return unreadable(file, std::string("`") + key + "` is no text");
  return std::optional<std::string>(it->get<std::string>());
}

bool is_executable_file(const fs::path& path) {
  // stat follows links, so a link to a program passes; S_ISREG turns away directories, whose
  // execute bit means they can be entered.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

fs::path settings_path(const fs::path& data_dir) { return data_dir / kSettingsFileName; }

Result<Settings> read_settings(const fs::path& data_dir) {
  const fs::path file = settings_path(data_dir);
  auto object = read_object(file);
  if (!object) return std::move(object).error();
  Settings settings;
  auto engine = text_of(*object, kEngineKey, file);
  auto url = text_of(*object, kComfyUrlKey, file);
  auto blender = text_of(*object, kBlenderKey, file);
  // Pointers, since a braced list would copy the Results. With several wrong values, the engine's
  // error is the one reported.
  for (auto* read : {&engine, &url, &blender}) {
    if (!*read) return read->error();
  }
  if (*engine) {
    // One star opens the Result, the second the optional. Names match exactly, so "GVHMR" is an
    // error, not a fallback to the default.
    settings.default_engine = engine_from_name(**engine);
    if (!settings.default_engine) return unreadable(file, "`" + std::string(kEngineKey) + "` names no engine: " + **engine);
  }
  settings.comfy_url = std::move(*url);
  if (*blender) settings.blender = fs::path(**blender);
  return settings;
}

Status check_settings(const Settings& settings) {
  if (settings.comfy_url) {
    auto address = parse_comfy_server_url(*settings.comfy_url);
    if (!address) return std::move(address).error();
  }
  if (settings.blender) MOVELTA_TRY(check_blender_program(*settings.blender));
  return Status::success();
}

Status check_blender_program(const fs::path& program) {
  if (!is_executable_file(program)) {
    return BackendError::other("`" + program.string() + "` is no program: name Blender's executable file");
  }
  return Status::success();
}

Status write_settings(const fs::path& data_dir, const Settings& settings) {
  const fs::path file = settings_path(data_dir);
  auto object = read_object(file);
  if (!object) return std::move(object).error();
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) {
      (*object)[key] = *value;
    } else {
      // Erasing an absent key does nothing. With no Blender set, {"blender":"/b","x":1} becomes
      // {"x":1}.
      object->erase(key);
    }
  };
  put(kEngineKey, settings.default_engine ? std::optional<std::string>(to_string(*settings.default_engine))
                                          : std::nullopt);
  put(kComfyUrlKey, settings.comfy_url);
  put(kBlenderKey, settings.blender ? std::optional<std::string>(settings.blender->string()) : std::nullopt);
  // The folder may not exist before the first write.
  if (Status made = create_dirs(data_dir); !made) return made;
  // With `replace`, bytes in a path that are not UTF-8 become U+FFFD; by default dump would throw
  // on them.
  return write_file_atomic(file, object->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace movelta
