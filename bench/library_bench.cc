// The library of 2,000 jobs as library_list reads it: every job folder's
// record parsed, each interrupted job's lock probed, each thumbnail looked
// up, and the whole answer written as JSON text. The baseline, measured in
// the same run, is the bare reading of the same 2,000 records (open, read,
// close) with no parsing and no answer.
//
//   build/bench/library_bench [jobs] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "backend/core/files.h"
#include "backend/jobs/library.h"

namespace {

using namespace movelta;
using bench::Clock;
using bench::median;
using bench::ms_since;

// Job folders as a year of daily use leaves them: most completed with a
// mesh, parameters and a picture, some failed, a few cut short by a quit.
void lay_out(const fs::path& jobs_dir, int count) {
  const std::uint64_t first = 1765000000000;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24000, 'p');
  for (int i = 0; i < count; ++i) {
    Job job;
    job.id = "job_" + std::to_string(first + static_cast<std::uint64_t>(i) * 3600000);
    job.video_path = "/home/someone/Videos/clip " + std::to_string(i) + ".mp4";
    job.engine = i % 3 == 0 ? Engine::Sam3dBody : Engine::Gvhmr;
    job.created_at_unix_ms = first + static_cast<std::uint64_t>(i) * 3600000;
    const fs::path dir = jobs_dir / job.id;
    (void)create_dirs(dir);
    if (i % 50 == 7) {
      job.status = JobStatus::Processing;  // a quit cut it short
      job.stage = Stage::EstimatingMotion;
      job.message = "estimating motion";
    } else if (i % 10 == 3) {
      job.status = JobStatus::Failed;
      job.message = "comfy-cli command failed: run\nstderr: CUDA out of memory";
      job.ended_at_unix_ms = job.created_at_unix_ms + 60000;
    } else {
      job.status = JobStatus::Completed;
      job.stage = Stage::Finalizing;
      job.progress = 1.0f;
      job.message = "collecting results";
      job.ended_at_unix_ms = job.created_at_unix_ms + 240000;
      job.artifacts = {{ArtifactKind::Glb, dir / "mesh.glb"}, {ArtifactKind::SmplParamsNpz, dir / "smpl_params.npz"}};
      (void)write_file_atomic(dir / "mesh.glb", "glTF");
      (void)write_file_atomic(dir / kThumbnailName, png);
    }
    (void)write_job_record(jobs_dir, job);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  char tmpl[] = "/tmp/movelta-library-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path jobs_dir = root / "jobs";
  lay_out(jobs_dir, count);
  // The first listing marks the jobs cut short as interrupted, as the first
  // start after the quit does; the runs measure the starts after it.
  (void)load_library(jobs_dir);

  std::vector<double> listing, baseline;
  size_t answer_bytes = 0;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    WireJson list = WireJson::array();
    for (const LibraryEntry& e : load_library(jobs_dir)) list.push_back(to_json(e));
    answer_bytes = list.dump().size();
    listing.push_back(ms_since(t));

    t = Clock::now();
    size_t bytes = 0;
    for (const auto& dir : fs::directory_iterator(jobs_dir)) {
      if (auto text = read_file_bytes(dir.path() / kJobRecordName)) bytes += text->size();
    }
    baseline.push_back(ms_since(t));
    if (bytes == 0) return 1;
  }
  std::printf("library_list  %d jobs  %.1f ms   baseline (reading the records alone) %.1f ms   ratio %.2f   answer %.0f KiB\n",
              count, median(listing), median(baseline), median(listing) / median(baseline), answer_bytes / 1024.0);
  std::printf("              runs [");
  for (size_t i = 0; i < listing.size(); ++i) std::printf("%s%.1f", i ? ", " : "", listing[i]);
  std::printf("]  baseline [");
  for (size_t i = 0; i < baseline.size(); ++i) std::printf("%s%.1f", i ? ", " : "", baseline[i]);
  std::printf("]\n");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
