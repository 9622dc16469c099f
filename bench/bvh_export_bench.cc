// BVH export of an SMPL-sized body (6,890 vertices, 22 joints, 300 frames at
// 30 fps, shaped like SMPLToGLB's GLB: the root's translation and every
// joint's rotation animated), and of the viewer's walk.glb when the build
// made it. The baseline, measured in the same run, is reading and parsing
// the same GLB alone with tinygltf (the first step of the export, which then
// converts the joints on the calling thread and the backend's helper thread).
//
// Three figures set against it: the export to text (reading plus the
// conversion), the export to a file (that, plus writing it whole through a
// temporary file, fsync and rename), and writing the text alone, step by
// step as write_file_atomic does, with its fsync and its rename timed on
// their own: they wait for the disk, not for the conversion. (Each run
// writes over the file of the run before, as an export over an earlier one
// does, and the rename then frees the old file's blocks: on a file system
// mounted with discard, as the development machines' is, that waits for the
// disk as long as unlinking the old file would.)
//
//   build/bench/bvh_export_bench [runs]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tiny_gltf.h>

#include "bench/timing.h"
#include "backend/core/files.h"
#include "backend/export/bvh.h"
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

// How long writing the text took, step by step as write_file_atomic does it
// (a temporary file beside `path`, fsync, close, rename over `path`).
struct WriteSteps {
  double fsync = 0;   // waiting for the disk to hold the text
  double rename = 0;  // putting it in place of the file there
};

std::optional<WriteSteps> write_step_by_step(const fs::path& path, const std::string& text) {
  const fs::path tmp = fs::path(path) += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  WriteSteps steps;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  auto t = Clock::now();
  ok = ok && ::fsync(fd) == 0;
  steps.fsync = ms_since(t);
  ok = ::close(fd) == 0 && ok;
  t = Clock::now();
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  steps.rename = ms_since(t);
  if (!ok) return std::nullopt;
  return steps;
}

void print_runs(const char* what, const std::vector<double>& runs) {
  std::printf("    %-16s [", what);
  for (size_t i = 0; i < runs.size(); ++i) std::printf("%s%.2f", i ? ", " : "", runs[i]);
  std::printf("]\n");
}

int measure(const char* label, const fs::path& glb, const fs::path& bvh, int runs) {
  const auto animation = read_skeleton_animation(glb);
  if (!animation) {
    std::fprintf(stderr, "%s\n", animation.error().to_string().c_str());
    return 1;
  }
  std::vector<double> baseline, to_text, to_file, writing, fsyncing, renaming;
  const ExportCancel never;
  size_t bytes = 0;
  for (int r = 0; r < runs; ++r) {
    // The export keeps its helper thread awake for 3 ms from its start; the
    // baseline is measured once it sleeps again, so that it has the machine
    // to itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto t = Clock::now();
    if (!load_glb(glb)) return 1;
    baseline.push_back(ms_since(t));

    t = Clock::now();
    auto text = bvh_from_glb(glb, nullptr, never);
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().to_string().c_str());
      return 1;
    }
    to_text.push_back(ms_since(t));
    bytes = text->size();

    t = Clock::now();
    const auto steps = write_step_by_step(bvh, *text);
    if (!steps) return 1;
    writing.push_back(ms_since(t));
    fsyncing.push_back(steps->fsync);
    renaming.push_back(steps->rename);

    t = Clock::now();
    if (!write_bvh(glb, bvh)) return 1;
    to_file.push_back(ms_since(t));
  }
  const double base = median(baseline);
  std::printf("%s: %zu joints, %d frames; GLB %.0f KiB, BVH %.0f KiB; medians of %d runs\n", label,
              animation->joints().size(), animation->frame_count(), fs::file_size(glb) / 1024.0, bytes / 1024.0, runs);
  std::printf("  baseline (tinygltf reading the GLB alone)  %6.2f ms\n", base);
  std::printf("  export to text                             %6.2f ms   ratio %.2f   (%.2f ms beyond the baseline)\n",
              median(to_text), median(to_text) / base, median(to_text) - base);
  std::printf("  export to a file                           %6.2f ms   ratio %.2f\n", median(to_file),
              median(to_file) / base);
  std::printf("  writing the text alone                     %6.2f ms   ratio %.2f\n", median(writing),
              median(writing) / base);
  std::printf("    of which the fsync                       %6.2f ms   ratio %.2f\n", median(fsyncing),
              median(fsyncing) / base);
  std::printf("    of which the rename over the old file    %6.2f ms   ratio %.2f\n", median(renaming),
              median(renaming) / base);
  print_runs("baseline", baseline);
  print_runs("export to text", to_text);
  print_runs("export to a file", to_file);
  print_runs("fsync", fsyncing);
  print_runs("rename", renaming);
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
