/*
 * Strips install reports of what varies with the machine's speed, and builds the list expected of
 * a download by the double. The struct and JSON versions take the same two steps: drop a report
 * that repeats the last kept one, then blank the clock-driven figures.
 */
#include "tests/support/install_reports.h"

#include <nlohmann/json.hpp>

#include "backend/provisioning/download_progress.h"

namespace movelta::testing {

std::vector<BootstrapProgress> milestones(const std::vector<BootstrapProgress>& reports) {
  std::vector<BootstrapProgress> kept;
  for (BootstrapProgress p : reports) {
    // Only neighbours are compared, so a message that returns after a different one is kept again.
    // The first report of a run survives, with its byte counts.
    if (!kept.empty() && kept.back().step == p.step && kept.back().message == p.message) continue;
    p.bytes_per_second.reset();
    p.seconds_left.reset();
    kept.push_back(std::move(p));
  }
  return kept;
}

std::vector<std::string> milestone_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  WireJson previous;
  for (const auto& line : lines) {
    WireJson j = WireJson::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("step")) {
      kept.push_back(line);
      continue;
    }
    // Lines without a step leave `previous` alone, so a repeat is dropped even when such a line
    // stands between.
    if (previous.is_object() && previous["step"] == j["step"] && previous["message"] == j["message"]) continue;
    previous = j;
    if (j.contains("bytes_per_second")) j["bytes_per_second"] = nullptr;
    if (j.contains("seconds_left")) j["seconds_left"] = nullptr;
    kept.push_back(j.dump());
  }
  return kept;
}

std::string default_model_content(const ModelAsset& asset) { return "fake model from " + asset.url + "\n"; }

std::vector<BootstrapProgress> download_milestones(const std::vector<ModelAsset>& files) {
  if (files.empty()) return {};
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  // Reads `done` and `total` by reference, so each report carries their values at the moment of
  // the call.
  auto at = [&](std::string message) {
    BootstrapProgress p{BootstrapStep::Models, std::move(message), models_fraction(done, total)};
    p.bytes_done = done;
    p.bytes_total = total;
    return p;
  };
  const std::string n = std::to_string(files.size());
  const std::string count = n + (files.size() == 1 ? " file" : " files");
  std::vector<BootstrapProgress> out = {at("about " + byte_size_text(total) + " to download (" + count + ")")};
  for (size_t k = 0; k < files.size(); ++k) {
    out.push_back(at("downloading " + files[k].filename + " (" + std::to_string(k + 1) + "/" + n + ")"));
    const std::uint64_t written = default_model_content(files[k]).size();
    done += written;
    // Listed sizes 100 and 50 with 30 bytes written for the first: total goes from 150 to 80, done
    // to 30.
    total = total - files[k].size + written;
  }
  out.push_back(at("downloaded " + count + " (" + byte_size_text(total) + ")"));
  return out;
}

}  // namespace movelta::testing
