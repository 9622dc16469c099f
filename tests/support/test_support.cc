/*
 * Prepares what a test needs and undoes it afterwards. Scoped objects change process-wide state
 * (environment, locale, file-size limit) in their constructors and restore the saved state in
 * their destructors, so overlapping ones must end in reverse order of creation. FakeTools combines
 * several of them with one temp folder, through which scripts go out to the doubles and their logs
 * come back. The remaining functions make fixtures: .npy bytes are packed by write_zip into body
 * models, and the zip helpers patch offsets or sizes in an archive held in a string.
 */
#include "tests/support/test_support.h"

#include "backend/core/process.h"
#include "backend/provisioning/body_models.h"
#include "backend/provisioning/bootstrap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zip.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace movelta::testing {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "movelta-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Canonical, so that tests comparing resolved paths see the same text.
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  // The error_code overloads keep cleanup problems from throwing out of the destructor.
  std::error_code ec;
  // Make everything writable again first: tests may have taken permissions away.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    // Symlinks are skipped because fs::permissions follows them and would change a target that may
    // lie outside this folder. A locked directory gets its permissions back here before the
    // iterator's next increment descends into it.
    if (!it->is_symlink(ec2)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The value is copied because the setenv below may invalidate getenv's pointer. If the variable
  // was unset, old_ stays empty and the destructor unsets it again instead of leaving an empty
  // string.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

// setlocale with nullptr only queries. Its result is copied into old_ because the next setlocale
// call may overwrite that buffer.
DecimalCommaLocale::DecimalCommaLocale() : old_(std::setlocale(LC_ALL, nullptr)) {
  // A missing locale makes setlocale return null and leaves the current one in force, so
  // available_ is then false.
  available_ = std::setlocale(LC_ALL, "de_DE.UTF-8") && std::string(std::localeconv()->decimal_point) == ",";
}

DecimalCommaLocale::~DecimalCommaLocale() { std::setlocale(LC_ALL, old_.c_str()); }

// Reads PATH as it is before FakeTools overrides it. The doubles' folder comes first so that a
// plain tool name finds the double, while programs without one are still found further along.
static std::string path_with_fakes() {
  const char* p = std::getenv("PATH");
  return FakeTools::bin_dir().string() + ":" + (p ? p : "/usr/bin:/bin");
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads which one it was. Closing
  // the socket ends the reservation, so the caller should bind the port soon.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Members are built in declaration order, which this relies on: dir_ must exist before the
// variables that name it, and port_ before port_env_. Destruction runs backwards, so the
// environment is restored before the folder is deleted.
FakeTools::FakeTools()
    : fake_dir_("MOVELTA_FAKE_DIR", dir_.path().string()),
      path_("PATH", path_with_fakes()),
      home_("HOME", (dir_.path() / "home").string()),
      port_(free_port()),
      port_env_("MOVELTA_TEST_COMFY_PORT", std::to_string(port_)) {
  fs::create_directories(dir_.path() / "home");
}
FakeTools::~FakeTools() = default;

fs::path FakeTools::bin_dir() { return MOVELTA_FAKES_BIN_DIR; }
fs::path FakeTools::tool(const std::string& name) { return bin_dir() / name; }

void FakeTools::script(const std::string& tool, const Json& script) const {
  write_file(dir() / (tool + ".json"), script.dump(2));
}

std::vector<Json> FakeTools::calls() const {
  std::vector<Json> out;
  // With no log yet, the stream fails to open, the loop never runs and the result is empty.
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

std::vector<Json> FakeTools::prompts() const {
  std::vector<Json> out;
  for (Json& post : read_json_lines(dir() / "comfyui_server_posts.jsonl")) {
    // A post to /prompt whose body is an object without a "prompt" key still counts, as a null
    // entry; other paths and non-object bodies are left out.
    if (post.value("path", "") == "/prompt" && post["body"].is_object()) out.push_back(post["body"].value("prompt", Json()));
  }
  return out;
}

bool make_clip(const fs::path& p, const std::string& rate, int frames) {
  // The testsrc pattern has no end of its own; -frames:v is what stops ffmpeg.
  Command ffmpeg("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=" + rate,
                            "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", p.string()});
  auto made = run_capture(ffmpeg);
  return made && made->status.success();
}

void write_clip(const fs::path& p, const std::string& mark) {
  // Built on the first call and kept for the rest of the process. The bytes are read into memory
  // before the TempDir goes away.
  static const std::string clip = [] {
    TempDir dir;
    if (!make_clip(dir / "clip.mp4", "30", 6)) throw std::runtime_error("ffmpeg cannot make a test clip");
    return read_file(dir / "clip.mp4");
  }();
  // An MP4 box starts with a four-byte big-endian size that counts itself and the four-byte type.
  // A mark of "ab" gives 8 + 2 = 10, stored as 0, 0, 0, 10.
  const std::uint32_t size = static_cast<std::uint32_t>(8 + mark.size());
  std::string box = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                     static_cast<char>(size)};
  write_file(p, clip + box + "free" + mark);
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// A file that cannot be opened reads as an empty string; nothing is thrown.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<Json> read_json_lines(const fs::path& p) {
  std::vector<Json> lines;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(Json::parse(line));
  }
  return lines;
}

std::string npy_file(const std::string& header_dict, const std::string& data) {
  // Magic, version 1.0, length; the header is padded so the data is 64-byte aligned.
  std::string header = header_dict;
  // The 10 covers magic, version and length field, the 1 the closing newline. A 60-byte dictionary
  // gives 71, so 57 spaces bring it to 128. The outer % 64 adds nothing when the total is already
  // aligned.
  size_t total = 10 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header += '\n';
  // The explicit length 8 keeps the zero byte of the version, where a plain C string would stop.
  std::string out = std::string("\x93NUMPY\x01\x00", 8);
  out += static_cast<char>(header.size() & 0xff);
  out += static_cast<char>(header.size() >> 8);
  out += header;
  return out + data;
}

namespace {

// The shape as Python's repr of a tuple: "()", "(5,)", "(5, 3)".
std::string shape_text(const std::vector<long>& shape) {
  std::string dims;
  for (size_t i = 0; i < shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(shape[i]);
  // In Python "(5)" is just a number; the comma makes it a tuple.
  if (shape.size() == 1) dims += ",";
  return "(" + dims + ")";
}

}  // namespace

std::string npy_zeros(const std::vector<long>& shape, const std::string& descr) {
  long count = 1;
  for (long d : shape) count *= d;
  // Takes the item size from the digits after byte order and kind: "<i8" gives 8, so shape {2, 4}
  // yields 64 zero bytes. An empty shape counts as one item.
  long item = std::stol(descr.substr(2));
  return npy_file("{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape_text(shape) + ", }",
                  std::string(static_cast<size_t>(count * item), '\0'));
}

std::string npy_pickled(const std::vector<long>& shape) {
  // A pickle (protocol 3) of {'pelvis': 0}, the kind of table SMPL-X keeps joint names in.
  static const char kPickle[] = "\x80\x03}q\x00X\x06\x00\x00\x00pelvisq\x01K\x00s.";
  // The pickle contains zero bytes, so its length comes from sizeof, less the literal's
  // terminator.
  const std::string pickle(kPickle, sizeof kPickle - 1);
  return npy_file("{'descr': '|O', 'fortran_order': False, 'shape': " + shape_text(shape) + ", }", pickle);
}

void write_zip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(p.parent_path());
  int err = 0;
  zip_t* zip = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!zip) throw std::runtime_error("cannot create " + p.string());
  for (const auto& [name, bytes] : entries) {
    // libzip reads the buffer when the archive is closed: keep a copy alive until then.
    void* copy = std::malloc(bytes.size() ? bytes.size() : 1);
    std::memcpy(copy, bytes.data(), bytes.size());
    // The final 1 hands the malloc'd copy to libzip, which frees it.
    zip_source_t* src = zip_source_buffer(zip, copy, bytes.size(), 1);
    // A repeated name replaces the earlier entry, so the last bytes given win.
    if (!src || zip_file_add(zip, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) throw std::runtime_error("zip_file_add");
  }
  if (zip_close(zip) != 0) throw std::runtime_error("cannot write " + p.string());
}

std::vector<std::string> zip_entries(const fs::path& p) {
  int err = 0;
  zip_t* zip = zip_open(p.c_str(), ZIP_RDONLY, &err);
  if (!zip) throw std::runtime_error("cannot open " + p.string());
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    names.emplace_back(zip_get_name(zip, static_cast<zip_uint64_t>(i), 0));
  }
  zip_discard(zip);
  return names;
}

namespace {

uint32_t le16(const std::string& b, size_t at) {
  // The unsigned char casts stop bytes of 0x80 and above from being sign-extended into the upper
  // bits.
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t le32(const std::string& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
void put_le32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Calls `visit` with the offset of each central directory entry of a zip
// written without a comment.
template <class Visit>
void each_central_entry(const std::string& zip, Visit visit) {
  // Without a comment, the 22-byte end record is the last thing in the archive. For shorter input
  // this subtraction wraps, but the size test below comes first and throws before the offset is
  // used.
  const size_t end = zip.size() - 22;
  if (zip.size() < 22 || le32(zip, end) != 0x06054b50) throw std::runtime_error("not a plain zip");
  size_t at = le32(zip, end + 16);
  for (uint32_t n = le16(zip, end + 10); n > 0; --n) {
    if (le32(zip, at) != 0x02014b50) throw std::runtime_error("bad central directory");
    visit(at);
    // Steps over the 46 fixed bytes plus the name, extra field and comment, whose lengths vary by
    // entry.
    at += 46 + le16(zip, at + 28) + le16(zip, at + 30) + le16(zip, at + 32);
  }
}

}  // namespace

std::string zip_moved_by(const std::string& zip, uint32_t offset) {
  std::string out = zip;
  const auto shift = [&](size_t at) { put_le32(out, at, le32(out, at) + offset); };
  each_central_entry(out, [&](size_t entry) { shift(entry + 42); });
  // Moved last, because the walk above finds the central directory through this field and the
  // bytes themselves have not moved.
  shift(out.size() - 22 + 16);
  return out;
}

std::string zip_after(const std::string& prefix, const std::string& zip) {
  return prefix + zip_moved_by(zip, static_cast<uint32_t>(prefix.size()));
}

std::string zip_declaring(const std::string& zip, const std::string& name, uint32_t size) {
  std::string out = zip;
  bool found = false;
  each_central_entry(out, [&](size_t entry) {
    if (out.compare(entry + 46, le16(out, entry + 28), name) != 0 || le16(out, entry + 28) != name.size()) return;
    found = true;
    // Only the declared size changes; the compressed size and stored data stay as they were.
    put_le32(out, entry + 24, size);
    put_le32(out, le32(out, entry + 42) + 22, size);  // the local header
  });
  if (!found) throw std::runtime_error("zip_declaring: no entry " + name);
  return out;
}

void write_body_model(const fs::path& p, long vertices,
                      const std::vector<std::pair<std::string, std::string>>& more) {
  std::vector<std::pair<std::string, std::string>> members = {
      {"v_template.npy", npy_zeros({vertices, 3})},
      {"f.npy", npy_zeros({vertices == 10475 ? 20908L : 13776L, 3}, "<u4")},
      {"weights.npy", npy_zeros({vertices, 4})},
      {"J_regressor.npy", npy_zeros({4, vertices})},
      {"kintree_table.npy", npy_zeros({2, 4}, "<i8")},
      {"shapedirs.npy", npy_zeros({vertices, 3, 2})}};
  members.insert(members.end(), more.begin(), more.end());
  write_zip(p, members);
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) throw std::runtime_error("getrlimit failed");
  // Ignoring SIGXFSZ makes an oversized write return an error instead of killing the process, so
  // it is set before the limit drops.
  old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_;
  // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft one
  // again without privileges.
  small.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &old_);
  ::signal(SIGXFSZ, old_handler_);
}

void install_body_models(const fs::path& workspace) {
  const fs::path dir = body_models_dir(workspace) / "smplx";
  for (const char* name : {"SMPLX_FEMALE.npz", "SMPLX_MALE.npz", "SMPLX_NEUTRAL.npz"}) {
    write_body_model(dir / name, 10475);
  }
}

void record_finished_workspace(const fs::path& workspace) {
  for (WorkspaceStep step : {WorkspaceStep::Core, WorkspaceStep::TorchPin, WorkspaceStep::CorePatch}) {
    if (!record_workspace_step(workspace, step)) throw std::runtime_error("cannot record the workspace's install");
  }
}

void install_node_packs(const fs::path& repo) {
  for (const auto& pack : NODE_PACKS) {
    // The commit comes from NODE_PACKS itself, so the markers follow that table when a pack's
    // commit changes.
    write_file(repo / "custom_nodes" / pack.folder_name / PACK_MARKER,
               Json{{"pack", pack.folder_name}, {"commit", pack.commit}, {"install_py", "none"}}.dump());
  }
}

}  // namespace movelta::testing
