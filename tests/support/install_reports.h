// The reports of an install as tests compare them, and what they are when
// the comfy-cli double downloads the model files.
#pragma once

#include <string>
#include <vector>

#include "backend/provisioning/bootstrap.h"
#include "backend/provisioning/manifest.h"

namespace movelta::testing {

// A download reports its figures every half second while it runs, as often
// as the machine's speed allows, with the message it started with, and its
// rate and time left follow the clock. Left out here: those repeats (a
// report with the step and message of the one before); cleared: the rate
// and the time left.
std::vector<BootstrapProgress> milestones(const std::vector<BootstrapProgress>& reports);
// The same of the JSON lines of `movelta-cli runtime install --json`, the
// other lines kept as they are.
std::vector<std::string> milestone_lines(const std::vector<std::string>& lines);

// What the comfy-cli double writes for a model when its script says nothing.
std::string default_model_content(const ModelAsset& asset);

// The milestones of downloading these files, each as the double writes it
// by default: the total announced, each file as it starts, the end. A file
// counts its listed size until it is whole, then its own.
std::vector<BootstrapProgress> download_milestones(const std::vector<ModelAsset>& files);

}  // namespace movelta::testing
