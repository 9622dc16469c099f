#include "backend/jobs/artifacts.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "backend/core/config.h"
#include "backend/core/files.h"
#include "backend/core/json_reader.h"

namespace movelta {

namespace {

// The time is read once per file, so the sort and the later check against the run's start judge
// the same value.
struct Candidate {
  fs::path path;
  fs::file_time_type modified;
};

// The part after the last "."; a name whose only "." leads it has none.
std::optional<std::string> extension_of(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view base_name(ArtifactKind kind) {
  switch (kind) {
    case ArtifactKind::Glb: return "mesh";
    case ArtifactKind::SmplParamsNpz: return "smpl_params";
    case ArtifactKind::MaskVideo: return "person_mask";
  }
  return "mesh";
}

}  // namespace

fs::path output_dir(const fs::path& workspace) { return workspace_repo_dir(workspace) / "output"; }

std::string stored_name(ArtifactKind kind, const fs::path& source_name) {
  std::optional<std::string> ext = extension_of(source_name.filename().native());
  // An extension that is not valid UTF-8 is also replaced by "bin", so the stored name is always
  // valid UTF-8.
  if (!ext || !is_valid_utf8(*ext)) ext = "bin";
  return std::string(base_name(kind)) + "." + *ext;
}

Result<std::vector<Artifact>> collect_artifacts(const fs::path& output, fs::file_time_type start,
                                                std::span<const OutputRule> rules,
                                                const fs::path& destination) {
  std::error_code ec;
  fs::directory_iterator it(output, ec);
  if (ec) return BackendError::other("output dir " + output.string() + ": " + os_error_text(ec.value()));

  std::vector<Candidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // symlink_status: a link is judged by itself, never by its target.
    fs::file_status st = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(st)) continue;
    // A file this process may not read is passed over for the next one.
    if (::access(it->path().c_str(), R_OK) != 0) continue;
    fs::file_time_type modified = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec) continue;
    candidates.push_back({it->path(), modified});
  }

  // Newest first; among equal times the entry listed last comes first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });
  std::reverse(candidates.begin(), candidates.end());

  std::vector<Artifact> collected;
  auto have = [&collected](ArtifactKind kind) {
    return std::any_of(collected.begin(), collected.end(), [kind](const Artifact& a) { return a.kind == kind; });
  };
  for (const Candidate& c : candidates) {
    if (c.modified < start) continue;
    const std::string name = c.path.filename().native();
    if (!is_valid_utf8(name)) continue;
    for (const OutputRule& rule : rules) {
      if (!rule.matches(name) || have(rule.kind)) continue;
      fs::path target = destination / stored_name(rule.kind, name);
      // Whole or not at all: a copy cut short (a full disk) leaves no
      // partial result under the name of a finished one.
      MOVELTA_TRY(copy_file_atomic(c.path, target));
      collected.push_back({rule.kind, std::move(target)});
    }
  }
  return collected;
}

Result<std::vector<Artifact>> fetch_artifacts(const ComfyServer& server, const std::string& prompt_id,
                                              std::span<const OutputRule> rules, const fs::path& destination) {
  auto files = server.prompt_outputs(prompt_id);
  if (!files) return std::move(files).error();
  std::vector<Artifact> fetched;
  auto have = [&fetched](ArtifactKind kind) {
    return std::any_of(fetched.begin(), fetched.end(), [kind](const Artifact& a) { return a.kind == kind; });
  };
  for (const ComfyOutputFile& file : *files) {
    // Previews in the server's temp folder and its inputs are no results.
    if (file.type != "output" || !is_valid_utf8(file.filename)) continue;
    for (const OutputRule& rule : rules) {
      if (!rule.matches(file.filename) || have(rule.kind)) continue;
      // Only the extension of the server's file name reaches the target, so folders in that name
      // do not change where the file lands.
      fs::path target = destination / stored_name(rule.kind, file.filename);
      MOVELTA_TRY(server.download(file, target));
      fetched.push_back({rule.kind, std::move(target)});
    }
  }
  return fetched;
}

namespace {

// The most keyframes any channel of the model's animations has, from the
// counts of the samplers' input accessors: nothing of the binary chunk is
// read. (find() on a value that is no object finds nothing.)
std::size_t animation_frames(const Json& gltf) {
  const auto accessors = gltf.find("accessors");
  const auto animations = gltf.find("animations");
  if (accessors == gltf.end() || !accessors->is_array() || animations == gltf.end() || !animations->is_array()) return 0;
  std::size_t most = 0;
  for (const auto& animation : *animations) {
    const auto samplers = animation.find("samplers");
    if (samplers == animation.end() || !samplers->is_array()) continue;
    for (const auto& sampler : *samplers) {
      const auto input = sampler.find("input");
      if (input == sampler.end() || !input->is_number_unsigned() || input->get<std::size_t>() >= accessors->size()) continue;
      const Json& accessor = (*accessors)[input->get<std::size_t>()];
      const auto count = accessor.find("count");
      if (count != accessor.end() && count->is_number_unsigned()) most = std::max(most, count->get<std::size_t>());
    }
  }
  return most;
}

}  // namespace

Result<GlbSummary> check_glb(const fs::path& path) {
  const std::string name = utf8_lossy(path.filename().native());
  auto bytes = read_file_bytes(path);
  if (!bytes) return BackendError::other("cannot read " + utf8_lossy(path.native()) + ": " + bytes.error().to_string());
  auto not_a_model = [&](const std::string& why) {
    return BackendError::other("the result " + name + " is not a 3D model (" + why + ")");
  };
  auto u32 = [&](size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>((*bytes)[at + static_cast<size_t>(i)]);
    return v;
  };
  if (bytes->size() < 20 || bytes->compare(0, 4, "glTF") != 0) return not_a_model("no GLB header");
  if (u32(4) != 2) return not_a_model("GLB version " + std::to_string(u32(4)) + ", not 2");
  if (u32(8) != bytes->size()) return not_a_model("its header gives another length than the file has");
  const std::uint32_t json_length = u32(12);
  if (u32(16) != 0x4E4F534Au || json_length > bytes->size() - 20) return not_a_model("no JSON chunk");
  auto json = parse_json(std::string_view(*bytes).substr(20, json_length));
  if (!json || !json->is_object()) return not_a_model("its JSON chunk is unreadable");
  const auto scenes = json->find("scenes");
  if (scenes == json->end() || !scenes->is_array() || scenes->empty()) return not_a_model("it has no scene");
  return GlbSummary{animation_frames(*json)};
}

}  // namespace movelta
