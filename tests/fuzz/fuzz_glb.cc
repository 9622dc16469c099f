// Fuzzes the reading of a GLB's skeleton and motion and the BVH export of
// what it reads: whatever the file, the export ends with its text or an
// error, never reading outside the file's data, and its numbers are numbers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/export/bvh.h"
#include "backend/export/gltf_animation.h"

using namespace movelta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // External files named by the model are looked for where none are.
  auto animation = read_skeleton_animation(bytes, "fuzz.glb", "/nonexistent-movelta-fuzz");
  if (!animation) return 0;
  if (animation->frame_count() < 1 || !(animation->frame_rate() > 0)) std::abort();
  const ExportCancel never;
  auto text = bvh_text(*animation, nullptr, never);
  if (!text) return 0;
  // The numbers: OFFSET lines and the MOTION section (joint names, which
  // may hold "nan" or "inf", are elsewhere).
  const std::string_view bvh = *text;
  const size_t motion = bvh.find("\nMOTION\n");
  if (motion == std::string_view::npos) std::abort();
  auto has_no_number_word = [](std::string_view part) {
    return part.find("nan") == std::string_view::npos && part.find("inf") == std::string_view::npos;
  };
  if (!has_no_number_word(bvh.substr(motion))) std::abort();
  for (size_t at = bvh.find("OFFSET "); at < motion; at = bvh.find("OFFSET ", at + 1)) {
    if (!has_no_number_word(bvh.substr(at, bvh.find('\n', at) - at))) std::abort();
  }
  return 0;
}
