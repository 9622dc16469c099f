// Helpers shared by the C++ tests: temporary folders, environment overrides,
// and the doubles of outside programs.
#pragma once

#include <signal.h>
#include <sys/resource.h>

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

// A limit on the size of the files this process writes, for the life of the
// object: a write past it fails with EFBIG, as on a full disk, even for root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_;
  sighandler_t old_handler_;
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
  // The graphs posted to the server doubles' POST /prompt, in order.
  std::vector<Json> prompts() const;

 private:
  TempDir dir_;
  ScopedEnv fake_dir_;
  ScopedEnv path_;
  ScopedEnv home_;
  std::uint16_t port_;
  ScopedEnv port_env_;
};

void write_file(const fs::path& p, const std::string& content);
// A small test-pattern video made by ffmpeg at `rate` ("30", "30000/1001")
// with `frames` frames; false where ffmpeg cannot make one.
bool make_clip(const fs::path& p, const std::string& rate, int frames);
// A real little MP4 (a test pattern ffmpeg makes once per test program) at
// `p`, with `mark` in a box that readers skip ("free"), so that clips of
// different marks differ in their bytes; throws where ffmpeg cannot make it.
void write_clip(const fs::path& p, const std::string& mark);
std::string read_file(const fs::path& p);
// The JSON values of a file that holds one a line (a double's log); none
// when there is no file.
std::vector<Json> read_json_lines(const fs::path& p);

// A .npy array of zeros with this shape, as numpy writes it.
std::string npy_zeros(const std::vector<long>& shape, const std::string& descr = "<f8");
// A .npy file with this header (the dictionary's text) and data, laid out
// as numpy writes one: magic, version 1.0, the header padded to 64 bytes.
std::string npy_file(const std::string& header, const std::string& data);
// A .npy array of Python objects, as numpy writes one: dtype '|O' and a
// pickle (here of a dictionary, as SMPL-X keeps its joint names).
std::string npy_pickled(const std::vector<long>& shape);
// A zip archive (an .npz when its entries are .npy arrays), entries in order.
void write_zip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries);
// The names of an archive's entries, in order.
std::vector<std::string> zip_entries(const fs::path& p);
// The bytes of an archive with other bytes before it, its offsets moved so
// that zip readers still find every entry (as a self-extracting archive is
// made): what opens as a zip but does not start as one.
std::string zip_after(const std::string& prefix, const std::string& zip);
// The archive's bytes with their offsets moved for `offset` bytes before them.
std::string zip_moved_by(const std::string& zip, uint32_t offset);
// The bytes of an archive whose entry `name` declares this uncompressed size
// (in its local header and the central directory) whatever it holds.
std::string zip_declaring(const std::string& zip, const std::string& name, uint32_t size);
// A stand-in body model file: the arrays of a real one, all zero, with a
// template mesh of `vertices` rows, and any further members after them.
void write_body_model(const fs::path& p, long vertices,
                      const std::vector<std::pair<std::string, std::string>>& more = {});
// The three SMPL-X models in place in a workspace, as a user adds them.
void install_body_models(const fs::path& workspace);
// Both node packs in a repository's custom_nodes, each with the marker of a
// finished install at its commit.
void install_node_packs(const fs::path& repo);
// The record of a workspace whose own install finished (torch pinned, the
// core patched), as the install writes it.
void record_finished_workspace(const fs::path& workspace);

}  // namespace movelta::testing
