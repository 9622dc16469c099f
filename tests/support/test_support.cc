#include "tests/support/test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace movelta::testing {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "movelta-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Canonical, so that tests comparing resolved paths see the same text.
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again first: tests may have taken permissions away.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_symlink(ec2)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

static std::string path_with_fakes() {
  const char* p = std::getenv("PATH");
  return FakeTools::bin_dir().string() + ":" + (p ? p : "/usr/bin:/bin");
}

FakeTools::FakeTools() : fake_dir_("MOVELTA_FAKE_DIR", dir_.path().string()), path_("PATH", path_with_fakes()) {}
FakeTools::~FakeTools() = default;

fs::path FakeTools::bin_dir() { return MOVELTA_FAKES_BIN_DIR; }
fs::path FakeTools::tool(const std::string& name) { return bin_dir() / name; }

void FakeTools::script(const std::string& tool, const Json& script) const {
  write_file(dir() / (tool + ".json"), script.dump(2));
}

std::vector<Json> FakeTools::calls() const {
  std::vector<Json> out;
  std::ifstream in(dir() / "log.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

std::vector<Json> FakeTools::calls(const std::string& tool) const {
  std::vector<Json> out;
  for (auto& c : calls()) {
    if (c["tool"] == tool) out.push_back(c);
  }
  return out;
}

std::vector<std::vector<std::string>> FakeTools::argvs(const std::string& tool) const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : calls(tool)) out.push_back(c["argv"].get<std::vector<std::string>>());
  return out;
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace movelta::testing
