// Export of a GLB's animated skeleton to BVH (Biovision Hierarchy), the
// skeleton-and-motion format that motion tools (Blender, MotionBuilder,
// retargeting tools) read.
//
// What the file holds:
//  - HIERARCHY: the joints of the model's first skin (see
//    read_skeleton_animation: a file of several people exports the first),
//    named after their nodes, made BVH-safe (letters, digits and _ - . :)
//    and unique. Each OFFSET is the joint's rest position relative to its
//    parent in the scene's axes: Y up, centimetres, with the nodes above the
//    skeleton folded in, so the BVH's zero pose is the GLB's rest pose
//    whatever rotations the joints have at rest. Leaves end in an End Site
//    that carries on their bone by half its length.
//  - The root's OFFSET is 0 0 0 and its channels are
//    Xposition Yposition Zposition Zrotation Xrotation Yrotation, the
//    positions being where it is in the scene: readers that add the OFFSET
//    to position channels (three.js) and readers that replace it (Blender)
//    then agree.
//  - Every other joint has Zrotation Xrotation Yrotation; a joint whose
//    offset from its parent changes during the clip (its translation is
//    animated, or a scale above it is) gets Xposition Yposition Zposition
//    first, holding that whole offset (they replace the OFFSET, as Blender
//    and MotionBuilder read them), so every joint's position stays exact.
//  - MOTION: one line per frame at the clip's own rate, Frame Time = 1/rate.
//    Angles are degrees, rotation = Rz·Rx·Ry in the order of the CHANNELS,
//    kept continuous from frame to frame: a joint turning past 180° goes on
//    to 181°, never jumps to -179°.
#pragma once

#include <filesystem>
#include <string>

#include "backend/export/export.h"
#include "backend/export/gltf_animation.h"
#include "backend/core/result.h"

namespace movelta {

namespace fs = std::filesystem;

// The BVH text of an animation read from a GLB. Ends with kExportCancelled
// when `cancel` is set while it runs.
Result<std::string> bvh_text(const SkeletonAnimation& animation, const ExportProgressFn& progress,
                             const ExportCancel& cancel);

// Reads `glb` and returns its BVH text, reporting progress (reading the
// model, converting its frames) and stopping when `cancel` is set.
Result<std::string> bvh_from_glb(const fs::path& glb, const ExportProgressFn& progress, const ExportCancel& cancel);

// Writes the BVH export of `glb` to `out`, whole or not at all (through a
// temporary file beside it).
Status write_bvh(const fs::path& glb, const fs::path& out);
Status write_bvh(const fs::path& glb, const fs::path& out, const ExportProgressFn& progress,
                 const ExportCancel& cancel);

}  // namespace movelta
