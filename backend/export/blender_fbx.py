# Converts a GLB (a skinned, animated body) to FBX inside Blender:
#
#   blender -b --factory-startup --python-exit-code 1 --python blender_fbx.py -- INPUT.glb OUTPUT.fbx
#
# Progress goes to standard output as "MOVELTA_PROGRESS <fraction> <message>"
# lines for the program that started Blender (backend/export/fbx.cc). Any
# failure raises: Blender prints the Python error on standard error and, with
# --python-exit-code, exits non-zero.
import json
import struct
import sys

# Blender 3.4's glTF importer still uses numpy.bool, an alias NumPy 1.24
# removed; the importer fails on every skinned mesh without it. (Where the
# alias exists it means bool too.) Some Blenders come without NumPy, which
# their glTF importer needs (Debian's blender package does not pull it in).
try:
    import numpy
except ImportError:
    sys.exit("Error: this Blender's Python has no NumPy, which its glTF importer needs "
             "(on Debian and Ubuntu: sudo apt install python3-numpy)")

numpy.bool = bool

import bpy


def progress(fraction, message):
    print(f"MOVELTA_PROGRESS {fraction:.2f} {message}", flush=True)


def gltf_json(path):
    """The JSON chunk of a GLB file."""
    with open(path, "rb") as f:
        header = f.read(20)
        if len(header) < 20 or header[:4] != b"glTF":
            raise ValueError(f"{path}: not a GLB file (no glTF header)")
        length, kind = struct.unpack_from("<I4s", header, 12)
        if kind != b"JSON":
            raise ValueError(f"{path}: not a GLB file (its first chunk is not JSON)")
        return json.loads(f.read(length))


def clip_rate(gltf):
    """Frames per second of the clip: from the time accessor with the most
    keys (glTF stores times, not a rate). None without animation."""
    best = None
    for animation in gltf.get("animations", []):
        for sampler in animation.get("samplers", []):
            times = gltf["accessors"][sampler["input"]]
            count, first, last = times.get("count", 0), times.get("min", [0])[0], times.get("max", [0])[0]
            if count >= 2 and last > first and (best is None or count > best[0]):
                best = (count, (count - 1) / (last - first))
    return best[1] if best else None


def set_frame_rate(scene, rate):
    # Blender's rate is fps / fps_base with an integer fps, as its own FBX
    # importer sets it (29.97 is 30 / 1.001). Times stored as 32-bit floats
    # make a 30 fps clip measure 30.000001: that is 30.
    scene.render.fps = max(1, round(rate))
    scene.render.fps_base = 1.0 if abs(rate - scene.render.fps) < 1e-3 else scene.render.fps / rate


def place_keys_on_frames(action, scene):
    """The glTF importer puts a key at time t on frame t * fps, ignoring
    fps_base; for a fractional rate that is off the frame grid. Moves every
    key to t * rate, so that the i-th sample is frame i."""
    if scene.render.fps_base == 1.0:
        return
    factor = 1 / scene.render.fps_base
    for curve in action.fcurves:
        for key in curve.keyframe_points:
            key.co.x *= factor
            key.handle_left.x *= factor
            key.handle_right.x *= factor


def main():
    args = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    if len(args) != 2:
        raise SystemExit("usage: blender -b --python blender_fbx.py -- INPUT.glb OUTPUT.fbx")
    source, destination = args

    gltf = gltf_json(source)
    rate = clip_rate(gltf)
    bpy.ops.wm.read_factory_settings(use_empty=True)
    scene = bpy.context.scene
    # Before the import: the importer turns key times into frames at the
    # scene's rate, and would resample a 30 fps clip to the default 24.
    if rate:
        set_frame_rate(scene, rate)

    progress(0.1, "importing the model")
    bpy.ops.import_scene.gltf(filepath=source)

    # The clip that plays after the import (the GLB's first), one action for
    # each object it moves.
    actions = {o.animation_data.action for o in scene.objects if o.animation_data and o.animation_data.action}
    for action in actions:
        place_keys_on_frames(action, scene)
    if actions:
        # The export covers the scene's range, by default frames 1 to 250.
        scene.frame_start = round(min(a.frame_range[0] for a in actions))
        scene.frame_end = round(max(a.frame_range[1] for a in actions))
        # The FBX take is named after the scene: the clip's own name.
        scene.name = gltf["animations"][0].get("name") or "clip"

    progress(0.5, "exporting FBX")
    bpy.ops.export_scene.fbx(
        filepath=destination,
        object_types={"ARMATURE", "MESH"},
        # Blender's defaults, which write Maya's axis system (Y up, the front
        # along +Z) in centimetres: the FBX convention Mixamo and Maya use and
        # Unity and Unreal convert from. The turn from Blender's Z up and the
        # metres-to-centimetres 100x sit on the root nodes' transforms, so
        # a reader that evaluates the node tree (Unity, Unreal, Maya and
        # Blender do) sees a body of its true size, upright, facing +Z as in
        # the GLB.
        axis_up="Y",
        axis_forward="-Z",
        apply_unit_scale=True,
        apply_scale_options="FBX_SCALE_NONE",
        global_scale=1.0,
        # "Apply Transform" would bake that turn into the data instead, but
        # is experimental and known to break armatures and animations.
        bake_space_transform=False,
        use_mesh_modifiers=True,
        # The GLB's joints one for one, without an end bone added to each chain.
        add_leaf_bones=False,
        # Every frame as it plays in Blender, unsimplified, in one take (the
        # scene's) rather than one per action or NLA strip; a model without
        # a clip gets no take rather than 250 still frames.
        bake_anim=bool(actions),
        bake_anim_use_all_bones=True,
        bake_anim_use_nla_strips=False,
        bake_anim_use_all_actions=False,
        bake_anim_force_startend_keying=True,
        bake_anim_step=1.0,
        bake_anim_simplify_factor=0.0,
        path_mode="AUTO",
    )


main()
