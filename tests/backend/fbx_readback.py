# Reads a GLB and the FBX made from it back in Blender, each into a fresh
# scene, and prints what fbx_test compares as one JSON line after "READBACK ":
#
#   blender -b --factory-startup --python-exit-code 1 --python fbx_readback.py -- MODEL.glb MODEL.fbx
#
# For each file: the frame rate, the clip's sample count and length in
# seconds (0 without a clip), the actions, armatures and skinned meshes, the
# meshes' vertex count, and at the times of the GLB's first, middle and last
# sample (the rest pose without a clip) every joint's world head position and
# every vertex's world position as deformed: metres in Blender's Z-up world,
# which both importers convert their file's axes and units to. For the FBX
# also the axes and unit it states.
import json
import struct
import sys

import numpy

numpy.bool = bool  # Blender 3.4's glTF importer needs the alias NumPy 1.24 removed

import bpy
from io_scene_fbx import parse_fbx


def glb_times(path):
    """The times (seconds) of the clip's samples, as the GLB states them:
    count samples from min to max. Empty without a clip."""
    with open(path, "rb") as f:
        f.seek(12)
        length, _ = struct.unpack("<I4s", f.read(8))
        gltf = json.loads(f.read(length))
    if not gltf.get("animations"):
        return []
    times = gltf["accessors"][gltf["animations"][0]["samplers"][0]["input"]]
    first, last, count = times["min"][0], times["max"][0], times["count"]
    return [first + (last - first) * i / (count - 1) for i in range(count)]


def fresh_scene():
    bpy.ops.wm.read_factory_settings(use_empty=True)
    return bpy.context.scene


def pose(scene, armatures, meshes):
    depsgraph = bpy.context.evaluated_depsgraph_get()
    joints = {b.name: list(a.matrix_world @ b.head) for a in armatures for b in a.pose.bones}
    vertices = []
    for mesh in meshes:
        evaluated = mesh.evaluated_get(depsgraph)
        vertices += [list(evaluated.matrix_world @ v.co) for v in evaluated.to_mesh().vertices]
        evaluated.to_mesh_clear()
    return {"joints": joints, "vertices": vertices}


def sample(scene, times):
    armatures = [o for o in scene.objects if o.type == "ARMATURE"]
    meshes = sorted((o for o in scene.objects if o.type == "MESH"), key=lambda o: o.name)
    action = next((o.animation_data.action for o in armatures if o.animation_data and o.animation_data.action), None)
    result = {
        "fps": scene.render.fps / scene.render.fps_base,
        "samples": 0,
        "seconds": 0.0,
        "actions": [a.name for a in bpy.data.actions],
        "armatures": len(armatures),
        "skinned_meshes": sum(1 for m in meshes if any(x.type == "ARMATURE" for x in m.modifiers)),
        "vertex_count": sum(len(m.data.vertices) for m in meshes),
        "poses": [],
    }
    if not action:
        result["poses"].append(dict(time=0.0, **pose(scene, armatures, meshes)))
        return result
    # Both importers put a key at time t on frame start + t * fps, with the
    # integer fps (ignoring fps_base).
    start, end = action.frame_range
    result["samples"] = max(len(c.keyframe_points) for c in action.fcurves)
    result["seconds"] = (end - start) / scene.render.fps
    for t in (times[0], times[(len(times) - 1) // 2], times[-1]):
        frame = start + (t - times[0]) * scene.render.fps
        scene.frame_set(int(frame), subframe=frame - int(frame))
        result["poses"].append(dict(time=t - times[0], **pose(scene, armatures, meshes)))
    return result


def fbx_settings(path):
    """The axes and unit the FBX file states (its GlobalSettings)."""
    root, _ = parse_fbx.parse(path)
    settings = next(e for e in root.elems if e.id == b"GlobalSettings")
    properties = next(e for e in settings.elems if e.id == b"Properties70")
    wanted = {"UpAxis", "UpAxisSign", "FrontAxis", "FrontAxisSign", "CoordAxis", "CoordAxisSign", "UnitScaleFactor"}
    return {p.props[0].decode(): p.props[4] for p in properties.elems if p.props[0].decode() in wanted}


glb, fbx = sys.argv[sys.argv.index("--") + 1:]
times = glb_times(glb)

scene = fresh_scene()
if times:
    rate = (len(times) - 1) / (times[-1] - times[0])
    scene.render.fps = round(rate)
    scene.render.fps_base = scene.render.fps / rate
bpy.ops.import_scene.gltf(filepath=glb)
result = {"glb": sample(scene, times)}

scene = fresh_scene()
bpy.ops.import_scene.fbx(filepath=fbx)  # sets the scene's rate from the file
result["fbx"] = sample(scene, times)
result["fbx"]["settings"] = fbx_settings(fbx)

print("READBACK " + json.dumps(result), flush=True)
