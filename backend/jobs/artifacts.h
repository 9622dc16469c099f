// Picking a run's outputs out of ComfyUI's output folder, or out of what a
// server elsewhere lists for the prompt, and storing them under fixed names
// in a destination folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "backend/runtime/comfy_server.h"
#include "backend/core/result.h"
#include "backend/core/types.h"

namespace movelta {

namespace fs = std::filesystem;

// Files whose name begins with `prefix` (and ends with `suffix`, when one is
// given) are outputs of kind `kind`.
struct OutputRule {
  ArtifactKind kind;
  std::string_view prefix;
  std::string_view suffix = {};

  bool matches(std::string_view name) const { return name.starts_with(prefix) && name.ends_with(suffix); }
  bool operator==(const OutputRule&) const = default;
};

// ComfyUI's output folder inside a workspace (not checked).
fs::path output_dir(const fs::path& workspace);

// The name a collected file is stored under: "mesh.", "smpl_params." or
// "person_mask." followed by the source's extension ("bin" when it has none).
std::string stored_name(ArtifactKind kind, const fs::path& source_name);

// Copies, for each kind, the newest top-level regular file of `output` that
// matches a rule and was modified at or after `start`, into `destination`.
// Artifacts are listed in collection order (newest first).
Result<std::vector<Artifact>> collect_artifacts(const fs::path& output, fs::file_time_type start,
                                                std::span<const OutputRule> rules,
                                                const fs::path& destination);

// Downloads, for each kind, the first file of the prompt's outputs (in the
// order the server lists them) that is in the server's output folder and
// whose name matches a rule, into `destination`. Only the prompt's own files
// are candidates, so no time bound is needed.
Result<std::vector<Artifact>> fetch_artifacts(const ComfyServer& server, const std::string& prompt_id,
                                              std::span<const OutputRule> rules, const fs::path& destination);

// What a collected mesh holds, as far as the job tells it.
struct GlbSummary {
  // The frames of its animation: the most keyframes any of its channels has
  // (the count of a sampler's input times); 0 for a body without motion.
  std::size_t frames = 0;
};

// Whether a collected mesh is a GLB model: the header of version 2 with
// the file's length, a JSON chunk, and a scene in it; the reason otherwise.
Result<GlbSummary> check_glb(const fs::path& path);

}  // namespace movelta
