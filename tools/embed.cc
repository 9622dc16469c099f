// Build-time generator: turns files into C++ sources compiled into the program.
//   movelta_embed text <symbol> <input> <output.cc>
//       one file as a std::string_view named movelta::embedded::<symbol>
//   movelta_embed assets <dir> <output.cc>
//       every file under <dir>, brotli-compressed, in a table keyed "/<relative path>"
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

static void write_bytes(std::ostream& out, const std::string& bytes) {
  out << "{";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n  ";
    out << static_cast<int>(static_cast<unsigned char>(bytes[i])) << ",";
  }
  out << "0}";
}

static void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    try {
      if (read_file(path) == text) return;
    } catch (...) {
    }
  }
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

static std::string compress(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

int main(int argc, char** argv) try {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "text") {
    std::string data = read_file(args[2]);
    std::ostringstream out;
    out << "// Generated from " << fs::path(args[2]).filename().string() << "; do not edit.\n"
        << "#include <string_view>\nnamespace movelta::embedded {\nstatic const unsigned char k_"
        << args[1] << "[] = ";
    write_bytes(out, data);
    out << ";\nextern const std::string_view " << args[1] << ";\nconst std::string_view " << args[1]
        << "{reinterpret_cast<const char*>(k_" << args[1] << "), " << data.size() << "};\n}\n";
    write_if_changed(args[3], out.str());
    return 0;
  }
  if (args.size() == 3 && args[0] == "assets") {
    fs::path root = args[1];
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::ostringstream out;
    out << "// Generated from the page build; do not edit.\n#include \"app/assets.h\"\n"
        << "namespace movelta::assets {\nnamespace {\n";
    for (size_t i = 0; i < files.size(); ++i) {
      out << "const unsigned char k_asset_" << i << "[] = ";
      write_bytes(out, compress(read_file(files[i])));
      out << ";\n";
    }
    out << "const EmbeddedAsset k_assets[] = {\n";
    for (size_t i = 0; i < files.size(); ++i) {
      std::string key = "/" + fs::relative(files[i], root).generic_string();
      out << "  {\"" << key << "\", std::string_view(reinterpret_cast<const char*>(k_asset_" << i
          << "), sizeof k_asset_" << i << " - 1)},\n";
    }
    if (files.empty()) out << "  {\"\", {}},\n";
    out << "};\n}  // namespace\n"
        << "std::span<const EmbeddedAsset> embedded_assets() { return {k_assets, " << files.size()
        << "}; }\n}  // namespace movelta::assets\n";
    write_if_changed(args[2], out.str());
    return 0;
  }
  std::cerr << "usage: movelta_embed text <symbol> <input> <output.cc> | assets <dir> <output.cc>\n";
  return 2;
} catch (const std::exception& e) {
  std::cerr << "movelta_embed: " << e.what() << "\n";
  return 1;
}
