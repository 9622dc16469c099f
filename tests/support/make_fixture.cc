// Lays out test fixtures for tests written in other languages and for the
// fuzz targets' seeds:
//   movelta-test-fixture complete-runtime DATA_DIR
// makes DATA_DIR a complete runtime whose comfy-cli is the double beside this
// program: workspace (with the record of its finished install), node packs
// at their commits, every model file, the device record and the SMPL-X body
// model;
//   movelta-test-fixture glb-seeds DIR
// writes the GLB fuzz target's seeds (tests/fuzz/seeds/fuzz_glb): the
// skeleton cases of the export tests, a small SMPL-shaped body, and the
// smallest files of the ways a GLB once crashed the export;
//   movelta-test-fixture body-model-seeds DIR
// writes the body-model fuzz target's seeds (tests/fuzz/seeds/fuzz_body_model):
// .npy arrays of numbers and of objects, model files as numpy writes them
// (one with its joint names pickled, as the official ones), the official
// archive's shape, and the smallest files of the ways one slipped through;
//   movelta-test-fixture core-patch-lines FILE SOURCE
// prints the fixture of the core file the app patches
// (tests/backend/fixtures/mhr_rig.py.lines) from the file of the pinned
// ComfyUI core, SOURCE naming where it came from.
#include <cctype>
#include <iostream>

#include "backend/core/config.h"
#include "backend/provisioning/manifest.h"
#include "tests/support/core_patch_fixture.h"
#include "tests/support/glb_model.h"
#include "tests/support/skeleton_cases.h"
#include "tests/support/test_support.h"

using namespace movelta;

namespace {

int glb_seeds(const fs::path& dir) {
  fs::create_directories(dir);
  int n = 0;
  auto seed = [&](const std::string& name, const std::string& bytes) {
    testing::write_file(dir / (std::to_string(n++) + "_" + name + ".glb"), bytes);
  };
  for (const auto& c : testing::skeleton_cases()) {
    std::string name;
    for (char ch : c.what) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    seed(name.substr(0, 40), testing::glb_bytes(c.model));
  }
  seed("smpl_body", testing::glb_bytes(testing::smpl_like_model(4, 30, 6)));
  seed("one_joint", testing::raw_glb({0.0f, 1 / 30.0f, 2 / 30.0f}).bytes());
  testing::RawGlb wrap = testing::raw_glb({0.0f, 1 / 30.0f});
  wrap.json["accessors"][1]["count"] = (1ull << 62) + 1;
  seed("count_wraps", wrap.bytes());
  testing::RawGlb before = testing::raw_glb({0.0f, 1 / 30.0f});
  before.json["accessors"][1]["byteOffset"] = ~0ull - 15;
  seed("offset_wraps", before.bytes());
  testing::RawGlb empty = testing::raw_glb({0.0f, 1 / 30.0f});
  empty.json["buffers"][0]["byteLength"] = 0;
  seed("empty_buffer", empty.bytes());
  testing::RawGlb zeros = testing::raw_glb({0.0f, 1 / 30.0f});
  for (auto& a : zeros.json["accessors"]) {
    a.erase("bufferView");
    a["count"] = 1ull << 40;
  }
  seed("no_data", zeros.bytes());
  seed("times_far_apart", testing::raw_glb({0.0f, 1e30f, 2e30f}).bytes());
  return 0;
}

// A .npy file in format 2.0 (a four-byte header length), as numpy writes
// one whose header does not fit version 1.0.
std::string npy_version_2(const std::string& header_dict) {
  std::string header = header_dict;
  header.append((64 - (12 + header.size() + 1) % 64) % 64, ' ');
  header += '\n';
  std::string out = std::string("\x93NUMPY\x02\x00", 8);
  for (int i = 0; i < 4; ++i) out += static_cast<char>(header.size() >> (8 * i));
  return out + header + std::string(8 * 4, '\0');
}

int body_model_seeds(const fs::path& dir) {
  fs::create_directories(dir);
  auto seed = [&](const std::string& name, const std::string& bytes) { testing::write_file(dir / name, bytes); };
  auto model = [&](long vertices, const std::vector<std::pair<std::string, std::string>>& more = {}) {
    testing::write_body_model(dir / ".model.npz", vertices, more);
    std::string bytes = testing::read_file(dir / ".model.npz");
    fs::remove(dir / ".model.npz");
    return bytes;
  };
  const std::vector<std::pair<std::string, std::string>> pickled_names = {
      {"joint2num.npy", testing::npy_pickled({})}, {"part2num.npy", testing::npy_pickled({})}};
  seed("floats.npy", testing::npy_zeros({4, 3}));
  seed("big_endian_floats.npy", testing::npy_zeros({4, 3}, ">f8"));
  seed("bools.npy", testing::npy_zeros({4}, "|b1"));
  seed("one_integer.npy", testing::npy_zeros({}, "<i8"));
  seed("objects.npy", testing::npy_pickled({}));
  seed("records_with_objects.npy",
       testing::npy_file("{'descr': [('parent', '<i8'), ('name', '|O')], 'fortran_order': False, 'shape': (2,), }", ""));
  seed("version_2.npy", npy_version_2("{'descr': '<u4', 'fortran_order': True, 'shape': (4, 2), }"));
  seed("smplx_model.npz", model(10475));
  seed("smplx_model_with_pickled_names.npz", model(10475, pickled_names));
  seed("smpl_model.npz", model(6890));
  seed("pickle_then_model.npz", testing::zip_after("\x80\x02}q\x00.", model(10475)));
  std::string twins = model(10475, {{"x_template.npy", testing::npy_pickled({10475, 3})}});
  for (size_t at = twins.find("x_template.npy"); at != std::string::npos; at = twins.find("x_template.npy", at)) {
    twins[at] = 'v';
  }
  seed("model_with_two_templates.npz", twins);
  std::vector<std::pair<std::string, std::string>> official = {{"models/smplx/version.txt", "1.1\n"}};
  for (const char* g : {"FEMALE", "MALE", "NEUTRAL"}) {
    official.emplace_back(std::string("models/smplx/SMPLX_") + g + ".npz", model(10475, pickled_names));
    official.emplace_back(std::string("models/smplx/SMPLX_") + g + ".pkl", "pickled");
  }
  testing::write_zip(dir / ".archive.zip", official);
  const std::string archive = testing::read_file(dir / ".archive.zip");
  fs::remove(dir / ".archive.zip");
  seed("official_archive.zip", archive);
  seed("archive_declaring_less.zip", testing::zip_declaring(archive, "models/smplx/SMPLX_NEUTRAL.npz", 100));
  testing::write_zip(dir / ".twice.zip", {{"a/SMPLX_NEUTRAL.npz", model(10475)}, {"b/smplx_neutral.npz", model(10475)}});
  seed("archive_with_one_model_twice.zip", testing::read_file(dir / ".twice.zip"));
  fs::remove(dir / ".twice.zip");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "glb-seeds") return glb_seeds(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "body-model-seeds") return body_model_seeds(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "core-patch-lines") {
    std::cout << testing::core_patch_fixture(testing::read_file(argv[2]), argv[3]);
    return 0;
  }
  if (argc != 3 || std::string(argv[1]) != "complete-runtime") {
    std::cerr << "usage: movelta-test-fixture complete-runtime DATA_DIR\n"
                 "       movelta-test-fixture glb-seeds DIR\n"
                 "       movelta-test-fixture body-model-seeds DIR\n"
                 "       movelta-test-fixture core-patch-lines FILE SOURCE\n";
    return 2;
  }
  const fs::path data = argv[2];
  const fs::path bin = testing::FakeTools::bin_dir();
  const fs::path repo = data / "comfy" / "ComfyUI";
  fs::create_directories(data / "bin");
  fs::create_directories(repo / ".venv" / "bin");
  fs::create_directories(repo / "output");
  std::error_code ec;
  fs::create_symlink(bin / "comfy", data / "bin" / "comfy", ec);
  fs::create_symlink(bin / "python", repo / ".venv" / "bin" / "python", ec);
  testing::write_file(repo / "main.py", "");
  testing::record_finished_workspace(data / "comfy");
  testing::install_node_packs(repo);
  for (const auto& asset : MODEL_ASSETS) testing::write_file(asset.destination(repo), "weights");
  testing::install_body_models(data / "comfy");
  if (!write_runtime_device(data, Device::Cpu)) return 1;
  return 0;
}
