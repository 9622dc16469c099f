// Helpers shared by the C++ tests: temporary folders, environment overrides,
// and the doubles of outside programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace movelta::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A fresh folder under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of
// the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs this process in de_DE.UTF-8, a locale whose decimal point is a
// comma, for the life of the object, then restores the locale before: the
// GTK shell takes its locale from the environment, and numbers read by
// strtod or printed by printf would follow it.
class DecimalCommaLocale {
 public:
  DecimalCommaLocale();
  ~DecimalCommaLocale();
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;
  // False on a machine without the locale (scripts/run-tests makes it).
  bool available() const { return available_; }
  static constexpr const char* kMissing =
      "this machine has no de_DE.UTF-8 locale (localedef -i de_DE -f UTF-8 de_DE.UTF-8 makes it)";

 private:
  std::string old_;
  bool available_ = false;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t free_port();

// The doubles of comfy-cli, curl, uv, git and tar for one test: their folder
// goes first on PATH, their scripts and log live in a temp folder. HOME is a
// fresh folder too, and the ComfyUI port of every configuration made while
// they live (in this process and in the programs it starts) is a free one.
class FakeTools {
 public:
  FakeTools();
  ~FakeTools();
  // The ComfyUI port of this test.
  std::uint16_t port() const { return port_; }
  // The folder holding the doubles, and the path of one of them.
  static fs::path bin_dir();
  static fs::path tool(const std::string& name);
  const fs::path& dir() const { return dir_.path(); }
  // Writes the script of a tool (see tests/fakes/fake_common.h).
  void script(const std::string& tool, const Json& script) const;
  // Every logged invocation, in order; or those of one tool.
  std::vector<Json> calls() const;
  std::vector<Json> calls(const std::string& tool) const;
  // The argv of each call of a tool.
  std::vector<std::vector<std::string>> argvs(const std::string& tool) const;

 private:
  TempDir dir_;
  ScopedEnv fake_dir_;
  ScopedEnv path_;
  ScopedEnv home_;
  std::uint16_t port_;
  ScopedEnv port_env_;
};

void write_file(const fs::path& p, const std::string& content);
std::string read_file(const fs::path& p);

// A .npy array of zeros with this shape, as numpy writes it.
std::string npy_zeros(const std::vector<long>& shape, const std::string& descr = "<f8");
// A zip archive (an .npz when its entries are .npy arrays), entries in order.
void write_zip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries);
// A stand-in body model file: the arrays of a real one, all zero, with a
// template mesh of `vertices` rows.
void write_body_model(const fs::path& p, long vertices);
// The three SMPL-X models in place in a workspace, as a user adds them.
void install_body_models(const fs::path& workspace);
// Both node packs in a repository's custom_nodes, each with the marker of a
// finished install at its commit.
void install_node_packs(const fs::path& repo);

}  // namespace movelta::testing
