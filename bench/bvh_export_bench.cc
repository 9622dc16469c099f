// BVH export of an SMPL-sized body (6,890 vertices, 22 joints, 300 frames at
// 30 fps, shaped like SMPLToGLB's GLB: the root's translation and every
// joint's rotation animated), and of the viewer's walk.glb when the build
// made it. The baseline, measured in the same run, is reading and parsing
// the same GLB alone with tinygltf: the export's first step, which it then
// follows with converting the joints and writing the text.
//
// Beside it: the export to text (reading plus the conversion), the export
// to a file (that, plus writing it whole through a temporary file, fsync and
// rename), and writing the text alone, step by step as write_file_atomic
// does, with its fsync and its rename timed on their own: they wait for the
// disk, not for the conversion. (Each run writes over the file of the run
// before, as an export over an earlier one does, and the rename then frees
// the old file's blocks: on a file system mounted with discard, as the
// development machines' is, that waits for the disk as long as unlinking the
// old file would.)
//
// The peer's figure: Blender's own BVH exporter (io_anim_bvh) on the same
// GLB imported into Blender, timed inside Blender around the export
// operator alone (neither Blender's start-up nor the import is counted).
// That exporter sets the scene to every frame, which evaluates whatever the
// frame moves: it is timed on the scene as imported (the skinned mesh
// follows the armature in every frame) and on the armature alone.
//
//   build/bench/bvh_export_bench [runs]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <tiny_gltf.h>

#include "bench/timing.h"
#include "backend/core/files.h"
#include "backend/core/process.h"
#include "backend/export/bvh.h"
#include "backend/export/fbx.h"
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

// Imports a GLB and times bpy.ops.export_anim.bvh over the clip's frames,
// `runs` times, into a file it is given: on the scene as imported, then
// with the armature alone. It prints "MOVELTA_BLENDER_BVH <scene> <ms> ...".
constexpr const char* kBlenderScript = R"(import sys, time
# Blender 3.4's glTF importer uses numpy.bool, which NumPy 1.24 removed.
try:
    import numpy
except ImportError:
    sys.exit("this Blender's Python has no NumPy, which its glTF importer needs")
numpy.bool = bool
import bpy

glb, rate, runs, out = sys.argv[sys.argv.index("--") + 1:]
scene = bpy.context.scene
# The importer puts a key at time t on frame t * fps: at the clip's rate
# (the bodies here have whole frames a second) each of its frames is one of
# the scene's.
scene.render.fps = max(1, round(float(rate)))
bpy.ops.import_scene.gltf(filepath=glb)
armature = next(o for o in scene.objects if o.type == "ARMATURE")
bpy.context.view_layer.objects.active = armature
first, last = (round(f) for f in armature.animation_data.action.frame_range)

def timed(what):
    ms = []
    for _ in range(int(runs)):
        start = time.perf_counter()
        bpy.ops.export_anim.bvh(filepath=out, frame_start=first, frame_end=last)
        ms.append((time.perf_counter() - start) * 1000)
    print("MOVELTA_BLENDER_BVH", what, *ms, flush=True)

timed("as-imported")
for o in list(scene.objects):
    if o.type != "ARMATURE":
        bpy.data.objects.remove(o)
timed("armature-alone")
)";

// Blender's exporter's times in ms, by scene ("as-imported",
// "armature-alone"), or why there are none.
struct BlenderTimes {
  std::vector<double> as_imported, armature_alone;
  std::string missing;
};

BlenderTimes time_blender(const fs::path& glb, double rate, int runs, const fs::path& dir) {
  BlenderTimes times;
  const std::optional<fs::path> blender = find_blender();
  if (!blender) {
    times.missing = "there is no Blender here (MOVELTA_BLENDER, or blender on PATH)";
    return times;
  }
  const fs::path script = dir / "blender_bvh.py";
  if (!write_file_atomic(script, kBlenderScript)) {
    times.missing = "the script for Blender could not be written";
    return times;
  }
  Command cmd(blender->string(), {"-b", "--factory-startup", "--python-exit-code", "1", "--python", script.string(),
                                  "--", glb.string(), std::to_string(rate), std::to_string(runs),
                                  (dir / "blender.bvh").string()});
  auto out = run_capture(cmd);
  if (!out || !out->status.success()) {
    times.missing = "Blender failed: " + (out ? out->err : out.error().to_string());
    return times;
  }
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string tag, scene;
    words >> tag >> scene;
    if (tag != "MOVELTA_BLENDER_BVH") continue;
    std::vector<double>& into = scene == "as-imported" ? times.as_imported : times.armature_alone;
    for (double ms; words >> ms;) into.push_back(ms);
  }
  if (times.as_imported.empty() || times.armature_alone.empty()) times.missing = "Blender printed no times";
  return times;
}

void print_runs(const char* what, const std::vector<double>& runs) {
  std::printf("    %-16s [", what);
  for (size_t i = 0; i < runs.size(); ++i) std::printf("%s%.2f", i ? ", " : "", runs[i]);
  std::printf("]\n");
}

int measure(const char* label, const fs::path& glb, const fs::path& dir, int runs) {
  const auto animation = read_skeleton_animation(glb);
  if (!animation) {
    std::fprintf(stderr, "%s\n", animation.error().to_string().c_str());
    return 1;
  }
  const fs::path bvh = dir / "export.bvh";
  std::vector<double> baseline, to_text, to_file, writing, fsyncing, renaming;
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
  const BlenderTimes blender = time_blender(glb, animation->frame_rate(), std::min(runs, 5), dir);

  const double base = median(baseline);
  std::printf("%s: %zu joints, %d frames; GLB %.0f KiB, BVH %.0f KiB; medians of %d runs\n", label,
              animation->joints().size(), animation->frame_count(), fs::file_size(glb) / 1024.0, bytes / 1024.0, runs);
  auto figure = [](const char* what, double ms, const std::string& note = "") {
    std::printf("  %-44s %8.2f ms%s\n", what, ms, note.empty() ? "" : ("   " + note).c_str());
  };
  figure("baseline (tinygltf reading the GLB alone)", base);
  char beyond[64];
  std::snprintf(beyond, sizeof beyond, "(%.2f ms beyond the baseline)", median(to_text) - base);
  figure("export to text", median(to_text), beyond);
  figure("export to a file", median(to_file));
  figure("writing the text alone", median(writing));
  figure("  of which the fsync", median(fsyncing));
  figure("  of which the rename over the old file", median(renaming));
  if (blender.missing.empty()) {
    const std::string note = "(median of " + std::to_string(blender.as_imported.size()) + ", in Blender)";
    figure("Blender's BVH exporter, the scene as imported", median(blender.as_imported), note);
    figure("Blender's BVH exporter, the armature alone", median(blender.armature_alone), note);
  } else {
    std::printf("  Blender's BVH exporter: not measured: %s\n", blender.missing.c_str());
  }
  print_runs("baseline", baseline);
  print_runs("export to text", to_text);
  print_runs("export to a file", to_file);
  print_runs("fsync", fsyncing);
  print_runs("rename", renaming);
  if (blender.missing.empty()) {
    print_runs("Blender, imported", blender.as_imported);
    print_runs("Blender, armature", blender.armature_alone);
  }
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
  int failed = measure("SMPLToGLB-shaped body", dir / "smpl.glb", dir, runs);
#ifdef MOVELTA_TEST_MODELS_DIR
  failed |= measure("viewer's walk.glb", fs::path(MOVELTA_TEST_MODELS_DIR) / "walk.glb", dir, runs);
#endif
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failed;
}
