/*
 * Exercises the settings file of a data directory from reading and checking to writing and filling
 * a configuration. The tests plant raw JSON at settings_path() inside a fresh temporary directory,
 * call one of the functions, then compare the returned value, the error text or what is left on
 * disk. The last two tests also pin environment variables, because a configuration draws on both
 * the environment and the file. Error texts are compared by their start or a part, so their
 * wording is part of what is held fixed.
 */
#include "backend/core/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "backend/core/config.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScopedEnv;
using testing::TempDir;
using testing::read_file;
using testing::write_file;
using Json = nlohmann::json;

// Mode 0755 is what sets this file apart from the plain notes.txt that check_settings() refuses
// below. The script exits 0, so running it would succeed too.
fs::path program_in(const TempDir& dir, const char* name) {
  fs::path p = dir.path() / name;
  write_file(p, "#!/bin/sh\nexit 0\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(ReadSettings, NoFileIsNoSettings) {
  TempDir data;
  // The directory exists but holds no file, which must come back as success with default settings,
  // not as an error.
  auto settings = read_settings(data.path());
  ASSERT_TRUE(settings.ok()) << settings.error().to_string();
  EXPECT_EQ(*settings, Settings{});
  EXPECT_FALSE(fs::exists(settings_path(data.path()))) << "reading makes no file";
}

TEST(ReadSettings, TakesEachKeyItKnows) {
  TempDir data;
  // `window` is a key that Settings has no field for. It must neither fail the read nor disturb
  // the three known values.
  write_file(settings_path(data.path()),
             R"({"default_engine": "sam3dbody", "comfy_url": "http://127.0.0.1:9188", "blender": "/opt/blender/blender",
                 "window": {"width": 1400}})");
  auto settings = read_settings(data.path());
  ASSERT_TRUE(settings.ok()) << settings.error().to_string();
  EXPECT_EQ(settings->default_engine, Engine::Sam3dBody);
  EXPECT_EQ(settings->comfy_url, "http://127.0.0.1:9188");
  EXPECT_EQ(settings->blender, fs::path("/opt/blender/blender"));
}

// A file the user edited by hand and broke is said to be broken, naming it,
// rather than taken as empty (the next write would then drop what it held).
TEST(ReadSettings, ABrokenFileIsAnErrorNamingIt) {
  // The reasons cover three layers: text that does not parse, JSON whose top level is not an
  // object, and a known key with the wrong type or an unknown engine name. A file of zero bytes
  // falls in the first layer, while a missing file is no error at all.
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {R"({"comfy_url": "http://127.0.0.1:9188",)", "it is no JSON"},
      {"", "it is no JSON"},
      {R"(["gvhmr"])", "it holds no JSON object"},
      {R"({"comfy_url": 9188})", "`comfy_url` is no text"},
      {R"({"blender": ["blender"]})", "`blender` is no text"},
      {R"({"default_engine": "hmr2"})", "`default_engine` names no engine: hmr2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir data;
    write_file(settings_path(data.path()), c.text);
    auto settings = read_settings(data.path());
    ASSERT_FALSE(settings.ok());
    EXPECT_THAT(settings.error().to_string(),
                StartsWith("the settings file " + settings_path(data.path()).string() + " cannot be read: "));
    EXPECT_THAT(settings.error().to_string(), HasSubstr(c.why));
  }
}

TEST(ReadSettings, NullIsNotSet) {
  TempDir data;
  // A null under a known key reads the same as leaving the key out, whereas a number or a list
  // there is an error.
  write_file(settings_path(data.path()), R"({"default_engine": null, "comfy_url": null, "blender": null})");
  auto settings = read_settings(data.path());
  ASSERT_TRUE(settings.ok()) << settings.error().to_string();
  EXPECT_EQ(*settings, Settings{});
}

TEST(CheckSettings, TheServerAsTheVariableAndAProgram) {
  TempDir dir;
  const fs::path blender = program_in(dir, "blender");
  write_file(dir.path() / "notes.txt", "not a program");
  // The https case takes its expected text from parse_comfy_server_url(), so check_settings() has
  // to pass on the parser's own message. The last three cases are a file without execute
  // permission, a missing path and a directory. A directory usually carries execute permission as
  // well, so that bit alone cannot decide.
  struct Case {
    Settings settings;
    std::string error;  // the start of the message; empty: accepted
  } cases[] = {
      {{}, ""},
      {{Engine::Gvhmr, "http://127.0.0.1:9188", blender}, ""},
      {{std::nullopt, "http://gpu-box:8188/", std::nullopt}, ""},
      {{std::nullopt, "https://gpu-box:8188", std::nullopt},
       parse_comfy_server_url("https://gpu-box:8188").error().to_string()},
      {{std::nullopt, "http://gpu-box", std::nullopt}, "`http://gpu-box` is no ComfyUI server URL: it names no port"},
      {{std::nullopt, std::nullopt, dir.path() / "notes.txt"}, "`" + (dir.path() / "notes.txt").string() + "` is no program"},
      {{std::nullopt, std::nullopt, dir.path() / "missing"}, "`" + (dir.path() / "missing").string() + "` is no program"},
      {{std::nullopt, std::nullopt, dir.path()}, "`" + dir.path().string() + "` is no program"},
  };
  for (const auto& c : cases) {
    // Both fields are optional, so unset ones are traced as empty text.
    SCOPED_TRACE(c.settings.comfy_url.value_or("") + " " + c.settings.blender.value_or("").string());
    Status checked = check_settings(c.settings);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_THAT(checked.error().to_string(), StartsWith(c.error));
    }
  }
}

TEST(WriteSettings, ReadsBackWhatItWrote) {
  TempDir data;
  const Settings written{Engine::Sam3dBody, "http://127.0.0.1:9188", fs::path("/usr/bin/blender")};
  // The folder does not exist yet: write_settings() has to create it before it can write.
  ASSERT_TRUE(write_settings(data.path() / "new-folder", written).ok());
  auto read = read_settings(data.path() / "new-folder");
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(*read, written);
}

// Another version of Movelta, or the user, may keep more in the file.
TEST(WriteSettings, KeepsTheKeysItDoesNotKnowAndDropsWhatIsUnset) {
  TempDir data;
  write_file(settings_path(data.path()),
             R"({"comfy_url": "http://127.0.0.1:9188", "blender": "/usr/bin/blender", "theme": "dark", "window": {"width": 1400}})");
  // One write shows each outcome: `default_engine` is added, `comfy_url` is unset and so removed,
  // `blender` gets a new value, and `theme` and `window` are carried over.
  ASSERT_TRUE(write_settings(data.path(), Settings{Engine::Gvhmr, std::nullopt, fs::path("/opt/blender")}).ok());
  // Both sides are parsed first, so key order and spacing in the file do not matter.
  EXPECT_EQ(Json::parse(read_file(settings_path(data.path()))),
            Json::parse(R"({"default_engine": "gvhmr", "blender": "/opt/blender", "theme": "dark", "window": {"width": 1400}})"));
}

TEST(WriteSettings, LeavesABrokenFileAsItIs) {
  TempDir data;
  const std::string broken = R"({"comfy_url": "http://127.0.0.1:9188", "theme": )";
  write_file(settings_path(data.path()), broken);
  // Keeping unknown keys means reading the old file before writing, so one that does not parse has
  // to stop the write. The error is therefore a reading error, though the call was a write.
  Status written = write_settings(data.path(), Settings{Engine::Sam3dBody, std::nullopt, std::nullopt});
  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.error().to_string(), HasSubstr("cannot be read: it is no JSON"));
  EXPECT_EQ(read_file(settings_path(data.path())), broken);
}

TEST(WriteSettings, ReplacesTheFileWholeAndLeavesNoTemporary) {
  TempDir data;
  write_file(settings_path(data.path()), R"({"theme": "dark"})");
  // A reader holding the old file still reads the old one: it is replaced, not rewritten.
  struct stat before;
  ASSERT_EQ(::stat(settings_path(data.path()).c_str(), &before), 0);
  ASSERT_TRUE(write_settings(data.path(), Settings{Engine::Gvhmr, std::nullopt, std::nullopt}).ok());
  struct stat after;
  ASSERT_EQ(::stat(settings_path(data.path()).c_str(), &after), 0);
  // Two files that exist at once on one file system cannot share an inode number, so a changed
  // number shows that a new file took over the name. Writing in place would have kept the old
  // number.
  EXPECT_NE(before.st_ino, after.st_ino);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data.path())) names.push_back(entry.path().filename().string());
  // The whole listing is compared, so a leftover temporary would show up as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

// The configuration takes what the environment leaves open.
TEST(UseSettings, TheEnvironmentWinsOverTheFile) {
  TempDir data;
  TempDir tools;
  const fs::path blender = program_in(tools, "blender-4.2");
  // The program's path is spliced into the JSON unescaped, so it must hold no quote or backslash.
  write_file(settings_path(data.path()),
             R"({"comfy_url": "http://127.0.0.1:9188", "blender": ")" + blender.string() + R"("})");
  // An empty variable counts as unset: "" still yields port 9188 from the file, and only the
  // filled one yields 7000.
  struct Case {
    std::optional<std::string> variable;
    std::string url;
  } cases[] = {
      {std::nullopt, "http://127.0.0.1:9188"},
      {"", "http://127.0.0.1:9188"},
      {"http://127.0.0.1:7000", "http://127.0.0.1:7000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    ScopedEnv env(kComfyUrlVariable, c.variable);
    ScopedEnv home("HOME", "/nowhere");
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    AppConfig config = AppConfig::for_data_dir(data.path());
    auto remote = remote_server_setting();
    ASSERT_TRUE(remote.ok());
    // The environment's answer goes in first, then use_settings() fills what is still open. With
    // the variable at port 7000 the file's URL is passed over, yet its `blender` is still taken.
    config.remote_server = *remote;
    ASSERT_TRUE(use_settings(config).ok());
    ASSERT_TRUE(config.remote_server);
    EXPECT_EQ(config.remote_server->url, c.url);
    EXPECT_EQ(config.blender, blender);
  }
}

TEST(UseSettings, AProblemIsToldAndTheConfigStaysAsItWas) {
  // The first text is sound JSON whose URL lacks a port, so the error starts with the key. The
  // second does not parse, so it starts with the file.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"comfy_url": "http://gpu-box"})", "comfy_url in "},
      {R"({"comfy_url": )", "the settings file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir home;
    ScopedEnv env(kComfyUrlVariable, std::nullopt);
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    // With HOME set and XDG_CONFIG_HOME unset, this is the folder AppConfig::load() finds by
    // itself, so the load below meets the same file.
    const fs::path data = home.path() / ".config" / "Movelta";
    write_file(settings_path(data), c.text);
    AppConfig config = AppConfig::for_data_dir(data);
    Status used = use_settings(config);
    ASSERT_FALSE(used.ok());
    EXPECT_THAT(used.error().to_string(), StartsWith(c.error));
    EXPECT_FALSE(config.remote_server);
    // The app starts all the same, and says why the file was not used.
    auto loaded = AppConfig::load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_EQ(loaded->settings_problem, used.error().to_string());
    EXPECT_FALSE(loaded->remote_server);
  }
}

}  // namespace
}  // namespace movelta
