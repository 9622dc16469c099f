// BVH export of an SMPL-sized body (6,890 vertices, 22 joints, 300 frames at
// 30 fps, shaped like SMPLToGLB's GLB: the root's translation and every
// joint's rotation animated), and of the viewer's walk.glb when the build
// made it. The baseline, measured in the same run, is reading and parsing
// the same GLB alone with tinygltf (the first step of the export). Writing
// the text alone (a temporary file, fsync, rename) is timed too: it bounds
// what the export to a file can come down to on this disk.
//
//   build/bench/bvh_export_bench [runs]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tiny_gltf.h>

#include "bench/timing.h"
#include "backend/export/bvh.h"
#include "backend/core/files.h"
#include "tests/support/glb_model.h"

namespace {

using namespace movelta;
using bench::Clock;
using bench::median;
using bench::ms_since;

bool skip_image(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int, void*) {
  return true;
}

// Reads and parses the GLB as the export's first step does.
bool load_glb(const fs::path& glb) {
  auto bytes = read_file_bytes(glb);
  if (!bytes) return false;
  tinygltf::TinyGLTF loader;
  loader.SetImageLoader(skip_image, nullptr);
  tinygltf::Model model;
  std::string err, warn;
  return loader.LoadBinaryFromMemory(&model, &err, &warn, reinterpret_cast<const unsigned char*>(bytes->data()),
                                     static_cast<unsigned int>(bytes->size()), "") &&
         !model.animations.empty();
}

int measure(const char* label, const fs::path& glb, const fs::path& bvh, int runs) {
  std::vector<double> exporting, converting, writing, baseline;
  const ExportCancel never;
  size_t bytes = 0;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    if (!load_glb(glb)) return 1;
    baseline.push_back(ms_since(t));

    t = Clock::now();
    auto text = bvh_from_glb(glb, nullptr, never);
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().to_string().c_str());
      return 1;
    }
    converting.push_back(ms_since(t));
    bytes = text->size();

    t = Clock::now();
    if (!write_file_atomic(bvh, *text)) return 1;
    writing.push_back(ms_since(t));

    t = Clock::now();
    if (!write_bvh(glb, bvh)) return 1;
    exporting.push_back(ms_since(t));
  }
  std::printf("%-26s export to a file %.2f ms (to text %.2f ms, writing the text alone %.2f ms)"
              "   baseline (tinygltf reading the GLB alone) %.2f ms"
              "   ratio %.2f (text %.2f)   BVH %.0f KiB, GLB %.0f KiB\n",
              label, median(exporting), median(converting), median(writing), median(baseline),
              median(exporting) / median(baseline), median(converting) / median(baseline), bytes / 1024.0,
              fs::file_size(glb) / 1024.0);
  std::printf("%-26s runs [", "");
  for (size_t i = 0; i < exporting.size(); ++i) std::printf("%s%.2f", i ? ", " : "", exporting[i]);
  std::printf("]  baseline [");
  for (size_t i = 0; i < baseline.size(); ++i) std::printf("%s%.2f", i ? ", " : "", baseline[i]);
  std::printf("]\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  // Keeps freed memory in the process. Otherwise glibc hands the heap's top
  // back to the kernel whenever enough of it is free, which depends on the
  // sizes of the models and on which was measured first: then one model's
  // every run (baseline and export alike) paid hundreds of page faults that
  // the other's did not, and a baseline swollen by them made ratios look
  // better than the export's own work is.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
  char tmpl[] = "/tmp/movelta-bvh-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  testing::write_glb(dir / "smpl.glb", testing::smpl_like_model(300, 30, 6890));
  int failed = measure("SMPLToGLB-shaped body", dir / "smpl.glb", dir / "smpl.bvh", runs);
#ifdef MOVELTA_TEST_MODELS_DIR
  failed |= measure("viewer's walk.glb", fs::path(MOVELTA_TEST_MODELS_DIR) / "walk.glb", dir / "walk.bvh", runs);
#endif
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failed;
}
