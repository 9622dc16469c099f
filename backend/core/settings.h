// The user's settings, kept in settings.json in the data folder: the engine
// a new video gets, a ComfyUI server elsewhere, and the Blender program the
// FBX export runs. The window's settings panel writes them; the window and
// movelta-cli read them. MOVELTA_COMFY_URL and MOVELTA_BLENDER win over them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "backend/core/result.h"
#include "backend/core/types.h"

namespace movelta {

namespace fs = std::filesystem;

struct Settings {
  // The engine the window chose last; none: GVHMR.
  std::optional<Engine> default_engine;
  // "http://HOST:PORT", as parse_comfy_server_url takes it.
  std::optional<std::string> comfy_url;
  // An executable file.
  std::optional<fs::path> blender;

  bool operator==(const Settings&) const = default;
};

inline constexpr const char* kSettingsFileName = "settings.json";
// The variable whose Blender program wins over the settings'.
inline constexpr const char* kBlenderVariable = "MOVELTA_BLENDER";
fs::path settings_path(const fs::path& data_dir);

// The settings in the data folder; none set when there is no file. A file
// that is no JSON object, or holds a value of the wrong type, is an error
// that names the file and what is wrong with it.
Result<Settings> read_settings(const fs::path& data_dir);

// What is wrong with a value, in the words the user sees: the server's URL
// is checked as MOVELTA_COMFY_URL is; the Blender program as MOVELTA_BLENDER
// is (check_blender_program).
Status check_settings(const Settings& settings);

// A Blender program the user names, in the settings or in MOVELTA_BLENDER,
// must be an executable file; the error says which file is not.
Status check_blender_program(const fs::path& program);

// Writes the settings into the file: the keys it knows become these values
// (a value not set is left out), every other key stays as it was. The file
// is replaced whole (a temporary file renamed over it). A file that cannot
// be read is an error, and is left as it is.
Status write_settings(const fs::path& data_dir, const Settings& settings);

}  // namespace movelta
