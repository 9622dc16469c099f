// Fuzzes the command surface with the page's calls: any arguments, for each
// command the page may call (but those that install, run jobs or open
// dialogs), and names that are none. Each call answers once, with JSON,
// bytes or an error, and never touches files outside its data folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/commands.h"

namespace fs = std::filesystem;
using namespace movelta;

namespace {

struct World {
  fs::path root, data;
  std::shared_ptr<AppState> state;
  std::unique_ptr<CommandSurface> surface;

  World() {
    char tmpl[] = "/tmp/movelta-fuzz-commands-XXXXXX";
    root = fs::canonical(::mkdtemp(tmpl));
    data = root / "Movelta";
    fs::create_directories(data / "jobs" / "job_1");
    AppConfig config = AppConfig::for_data_dir(data);
    config.comfy_cli = root / "no-comfy-cli";
    state = std::make_shared<AppState>(config, [](const std::string&, const std::string&) {});
    surface = std::make_unique<CommandSurface>(state);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The page's commands this target calls, and names that are none.
const char* const kNames[] = {
    "app_info",     "read_artifact", "debug_save_png", "runtime_status", "body_models",   "add_body_models",
    "job_status",   "job_list",      "cancel_job",     "job_video",      "library_list",  "library_delete",
    "save_thumbnail", "reveal_path", "export_artifact", "cancel_export", "",              "no_such_command",
    "APP_INFO",     "settings",      "save_settings",  "open_link",      "notify",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static World world;
  if (size == 0) return 0;
  const std::string name = kNames[bytes[0] % (sizeof kNames / sizeof kNames[0])];
  const std::string args(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const CommandReply reply = world.surface->call(name, args);
  if (reply.kind != CommandReply::Kind::Json && reply.kind != CommandReply::Kind::Bytes &&
      reply.kind != CommandReply::Kind::Error) {
    std::abort();
  }
  return 0;
}
