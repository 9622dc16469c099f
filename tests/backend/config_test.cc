/*
 * Checks how the backend's settings follow from a data directory, the environment and the files on
 * disk. Most tests set up a temporary folder and scoped variables, then call
 * AppConfig::for_data_dir or AppConfig::load and compare the fields. The order matters: the
 * configuration is built after the files and variables are in place, because it looks at them
 * while it is being built. The smaller functions behind it, such as comfy_gpu_flags and
 * run_idle_timeout, are also called directly, mostly over tables of cases.
 */
#include "backend/core/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace movelta {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::read_file;
using Json = nlohmann::json;

// The execute bit matters because "which" passes over files that lack it.
void make_executable(const fs::path& p, const std::string& script) {
  write_file(p, script);
  ::chmod(p.c_str(), 0755);
}

// A PATH holding only a folder of our own, optionally with a "comfy" in it,
// plus the system folders where "which" lives.
struct SearchPath {
  // Must stay the first member: path's initializer reads dir.path(), and members are initialized
  // in the order they are declared. Destruction runs the other way, so the folder outlives the
  // PATH setting that names it.
  TempDir dir;
  ScopedEnv path{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"};
  // Cleared so that a value in the tester's own environment cannot decide which program is found.
  ScopedEnv no_override{"MOVELTA_COMFY_CLI", std::nullopt};
  SearchPath() { fs::create_directories(dir.path() / "bin"); }
  // Until this is called the bin folder is empty, so one fixture serves both the "not found" and
  // the "found" case. The returned path is what "which" should print.
  fs::path add_comfy() {
    fs::path p = dir.path() / "bin" / "comfy";
    make_executable(p, "#!/bin/sh\nexit 0\n");
    return p;
  }
};

// Expects the machine to have no comfy in /usr/bin or /bin, since both stay on the PATH.
TEST(AppConfig, LayoutUnderTheDataDir) {
  SearchPath sp;
  TempDir data;
  auto c = AppConfig::for_data_dir(data.path());
  EXPECT_EQ(c.data_dir, data.path());
  EXPECT_EQ(c.comfy_workspace, data.path() / "comfy");
  EXPECT_EQ(c.jobs_dir, data.path() / "jobs");
  EXPECT_EQ(c.comfy_cli, fs::path("comfy"));  // found nowhere: the bare name
  EXPECT_FALSE(fs::exists(data.path() / "comfy"));  // nothing is created
}

// The steps build on one another in a single data directory, from the weakest source to the
// strongest. The launcher has to come last: once it exists it would win over every source tested
// before it.
TEST(AppConfig, ComfyCliResolution) {
  SearchPath sp;
  TempDir data;
  // "which" finds one on PATH (its trailing newline is trimmed).
  fs::path on_path = sp.add_comfy();
  EXPECT_EQ(AppConfig::for_data_dir(data.path()).comfy_cli, on_path);

  // MOVELTA_COMFY_CLI naming a regular file wins over PATH...
  fs::path named = data.path() / "elsewhere" / "comfy";
  // Writing this file also brings the "elsewhere" folder into being, which the loop below uses as
  // its example of a directory.
  make_executable(named, "#!/bin/sh\n");
  {
    ScopedEnv env("MOVELTA_COMFY_CLI", named.string());
    EXPECT_EQ(AppConfig::for_data_dir(data.path()).comfy_cli, named);
  }
  // ...but a directory or a missing file is ignored and "which" is asked.
  for (fs::path ignored : {data.path() / "elsewhere", data.path() / "missing"}) {
    ScopedEnv env("MOVELTA_COMFY_CLI", ignored.string());
    EXPECT_EQ(AppConfig::for_data_dir(data.path()).comfy_cli, on_path);
  }
  // The launcher in the data dir comes first, whatever the environment says.
  fs::path launcher = data.path() / "bin" / "comfy";
  make_executable(launcher, "#!/bin/sh\n");
  // Names a usable file again, so the launcher is seen to beat a valid override and not just the
  // PATH.
  ScopedEnv env("MOVELTA_COMFY_CLI", named.string());
  EXPECT_EQ(AppConfig::for_data_dir(data.path()).comfy_cli, launcher);
}

// A workspace counts as provisioned when main.py and the venv's Python lie in the same repository
// folder. A main.py at the top makes the workspace itself that folder, so in the last row the
// complete pair under ComfyUI does not help.
TEST(AppConfig, WorkspaceProvisioned) {
  struct Case {
    std::vector<std::string> files;
    bool provisioned;
  } cases[] = {
      {{}, false},
      {{"ComfyUI/main.py"}, false},
      {{"ComfyUI/main.py", "ComfyUI/.venv/bin/python"}, true},
      {{"ComfyUI/main.py", "ComfyUI/.venv/Scripts/python.exe"}, true},
      {{"ComfyUI/.venv/bin/python"}, false},
      {{"main.py", ".venv/bin/python"}, true},             // the workspace is its own repository
      {{"main.py", "ComfyUI/main.py", "ComfyUI/.venv/bin/python"}, false},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so that files from one row cannot complete the next.
    TempDir data;
    for (const auto& f : c.files) write_file(data.path() / "comfy" / f, "");
    auto cfg = AppConfig::for_data_dir(data.path());
    EXPECT_EQ(cfg.workspace_provisioned(), c.provisioned) << ::testing::PrintToString(c.files);
  }
  TempDir data;
  // The Python file is put in place too, leaving the folder named main.py as the only reason for
  // the false result.
  fs::create_directories(data.path() / "comfy" / "ComfyUI" / "main.py");  // a folder is not the script
  write_file(data.path() / "comfy" / "ComfyUI" / ".venv" / "bin" / "python", "");
  EXPECT_FALSE(AppConfig::for_data_dir(data.path()).workspace_provisioned());
}

// With no main.py at the top the answer is the ComfyUI subfolder, even though nothing exists there
// yet.
TEST(WorkspaceRepoDir, MainPyDecides) {
  TempDir ws;
  EXPECT_EQ(workspace_repo_dir(ws.path()), ws.path() / "ComfyUI");
  write_file(ws.path() / "main.py", "");
  EXPECT_EQ(workspace_repo_dir(ws.path()), ws.path());
}

// The value is split at commas and empty pieces are dropped, but spaces stay: "--amd, --x" gives
// "--amd" and " --x". Set but empty means no flags at all, while unset means the flag of the
// detected device, computed here so that the row holds on any machine.
TEST(GpuFlags, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> flags;
  } cases[] = {
      {std::nullopt, {gpu_flag_for(detect_device())}},
      {"", {}},
      {",--nvidia,,", {"--nvidia"}},
      {"--amd, --x", {"--amd", " --x"}},
      {"--m-series", {"--m-series"}},
  };
  for (const auto& c : cases) {
    ScopedEnv env("MOVELTA_GPU_FLAGS", c.value);
    EXPECT_EQ(comfy_gpu_flags(), c.flags) << c.value.value_or("(unset)");
  }
}

TEST(RuntimeRecord, TheInstallsDeviceIsReadBackByTheConfiguration) {
  TempDir data;
  EXPECT_EQ(read_runtime_device(data.path()), std::nullopt);
  EXPECT_EQ(AppConfig::for_data_dir(data.path()).device, std::nullopt) << "none before an install";
  // Each write replaces the record before it. Mps comes last, which is why the file is expected to
  // hold "mps" after the loop.
  for (Device d : {Device::Cpu, Device::Cuda, Device::Rocm, Device::Mps}) {
    ASSERT_TRUE(write_runtime_device(data.path(), d));
    EXPECT_EQ(read_runtime_device(data.path()), d);
    EXPECT_EQ(AppConfig::for_data_dir(data.path()).device, d);
    EXPECT_EQ(device_from_name(to_string(d)), d);
  }
  EXPECT_EQ(Json::parse(read_file(runtime_record_path(data.path()))), (Json{{"device", "mps"}}));
  // An unknown name, a value of the wrong type, a document that is no object and cut-off text all
  // read as no device, just like a missing file.
  for (const char* bad : {"{\"device\": \"tpu\"}", "{\"device\": 3}", "[]", "{\"dev"}) {
    write_file(runtime_record_path(data.path()), bad);
    EXPECT_EQ(read_runtime_device(data.path()), std::nullopt) << bad;
  }
}

// Only a whole number above zero that fits 32 bits overrides the default, which is 3600 seconds
// for Cpu and 600 otherwise. "12x" is not read as 12, and 99999999999 exceeds 4294967295, so both
// give 600 for Cuda.
TEST(RunIdleTimeout, ASettingOrTheDefaultOfTheDevice) {
  struct Case {
    std::optional<std::string> value;
    std::optional<Device> device;
    std::uint32_t seconds;
  } cases[] = {
      {std::nullopt, std::nullopt, 600}, {std::nullopt, Device::Cuda, 600}, {std::nullopt, Device::Mps, 600},
      {std::nullopt, Device::Cpu, 3600}, {"90", Device::Cpu, 90},           {"7200", Device::Cuda, 7200},
      {"0", Device::Cpu, 3600},          {"-5", Device::Cuda, 600},        {"12x", Device::Cuda, 600},
      {"", Device::Cuda, 600},           {"99999999999", Device::Cuda, 600},
  };
  for (const auto& c : cases) {
    ScopedEnv env("MOVELTA_RUN_IDLE_TIMEOUT", c.value);
    EXPECT_EQ(run_idle_timeout(c.device), c.seconds) << c.value.value_or("(unset)");
  }
}

TEST(ComfyPort, UsersAlwaysGetTheSameOne) {
  TempDir data;
  ScopedEnv none("MOVELTA_TEST_COMFY_PORT", std::nullopt);
  EXPECT_EQ(AppConfig::for_data_dir(data.path()).comfy_port, 8288);
}

TEST(RemoteServer, FromTheSettingOrNone) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> url;    // of the server read
    std::string error;                 // when the setting is refused: the start of the message
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"", std::nullopt, ""},
      {"  ", std::nullopt, ""},
      {"http://127.0.0.1:9188", "http://127.0.0.1:9188", ""},
      {" http://gpu-box:8188/ ", "http://gpu-box:8188", ""},
      {"http://[::1]:9188", "http://[::1]:9188", ""},
      {"https://gpu-box:8188", std::nullopt, "MOVELTA_COMFY_URL: `https://gpu-box:8188` is no ComfyUI server URL: "
                                             "comfy-cli speaks only plain HTTP"},
      {"127.0.0.1:9188", std::nullopt, "MOVELTA_COMFY_URL: `127.0.0.1:9188` is no ComfyUI server URL"},
      {"http://gpu-box", std::nullopt, "MOVELTA_COMFY_URL: `http://gpu-box` is no ComfyUI server URL: it names no port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("MOVELTA_COMFY_URL", c.value);
    // load() needs a home to find its data directory; without one it would fail for that reason
    // and hide the result for the URL.
    ScopedEnv home("HOME", "/home/ann");
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    auto setting = remote_server_setting();
    auto loaded = AppConfig::load();
    if (!c.error.empty()) {
      ASSERT_FALSE(setting.ok());
      EXPECT_THAT(setting.error().to_string(), ::testing::StartsWith(c.error));
      ASSERT_FALSE(loaded.ok()) << "the app does not start with a URL it cannot use";
      EXPECT_EQ(loaded.error().to_string(), setting.error().to_string());
      // A refused setting holds no value, so the dereferences below must not be reached.
      continue;
    }
    ASSERT_TRUE(setting.ok()) << setting.error().to_string();
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_EQ(loaded->remote_server, *setting);
    if (c.url) {
      ASSERT_TRUE(setting->has_value());
      EXPECT_EQ((*setting)->url, *c.url);
    } else {
      EXPECT_FALSE(setting->has_value());
    }
  }
  // A data directory alone never names a server.
  ScopedEnv env("MOVELTA_COMFY_URL", "http://127.0.0.1:9188");
  TempDir data;
  // The same URL is accepted in the table above, so an empty result shows that the variable was
  // not consulted here.
  EXPECT_FALSE(AppConfig::for_data_dir(data.path()).remote_server);
}

TEST(PlatformDataDir, FollowsXdgAndHome) {
#ifndef __APPLE__
  {
    ScopedEnv home("HOME", "/home/ann");
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(platform_config_dir(), fs::path("/cfg"));
    EXPECT_EQ(AppConfig::load()->data_dir, fs::path("/cfg/Movelta"));
  }
  {
    ScopedEnv home("HOME", "/home/ann");
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/cfg");  // not absolute: ignored
    EXPECT_EQ(platform_config_dir(), fs::path("/home/ann/.config"));
  }
#endif
  // With neither variable set there is no folder to fall back on, and load() reports that as an
  // error instead of choosing a path.
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_FALSE(platform_config_dir().has_value());
  auto loaded = AppConfig::load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().to_string(), "no app data dir on this OS");
}

}  // namespace
}  // namespace movelta
