// Fuzzes the two places where page-controlled paths meet the file system:
// the page table lookup and the read_artifact confinement.
#include <brotli/encode.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/commands/data_dir_paths.h"
#include "app/page_server.h"

namespace fs = std::filesystem;
using namespace movelta;

namespace {

std::string compress(const std::string& text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

struct World {
  fs::path root, data, outside;
  std::string index_c, js_c;
  std::vector<assets::EmbeddedAsset> table;

  World() {
    char tmpl[] = "/tmp/movelta-fuzz-XXXXXX";
    root = fs::canonical(::mkdtemp(tmpl));
    data = root / "Movelta";
    outside = root / "outside";
    fs::create_directories(data / "jobs" / "j");
    fs::create_directories(outside);
    fs::create_directories(root / "Movelta-suffix");
    std::ofstream(data / "jobs" / "j" / "mesh.glb") << "GLB";
    std::ofstream(outside / "secret") << "secret";
    std::ofstream(root / "Movelta-suffix" / "x") << "sibling";
    fs::create_symlink(outside, data / "out");
    fs::create_symlink(data / "jobs", outside / "in");
    index_c = compress("<!doctype html><title>Movelta</title>");
    js_c = compress("console.log(1)");
    table = {{"/index.html", index_c}, {"/assets/index-A.js", js_c}};
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

World& world() {
  static World w;
  return w;
}

bool starts_with_components(const fs::path& p, const fs::path& dir) {
  auto it = p.begin();
  for (const auto& part : dir) {
    if (it == p.end() || *it != part) return false;
    ++it;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  std::string input(reinterpret_cast<const char*>(data), size);
  if (input.find('\0') != std::string::npos) return 0;

  // The page always gets an answer from the table: a stored entry or the index.
  auto served = serve_page(input, w.table);
  if (!served) std::abort();
  if (served->key != "index.html" && served->key != "assets/index-A.js") std::abort();

  // Paths are tried relative to the fuzz world so they reach its links.
  for (const std::string& path : {input, w.data.string() + "/" + input, w.outside.string() + "/" + input}) {
    auto r = read_artifact(w.data, path);
    if (!r.ok()) continue;
    // A successful read always names a file inside the data dir.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) std::abort();
    fs::path resolved(real);
    std::free(real);
    if (!starts_with_components(resolved, w.data)) std::abort();
    if (r.value() == "secret" || r.value() == "sibling") std::abort();
  }
  return 0;
}
