"""Helpers shared by Movelta's stand-in node packs.

The three stand-in packs load this file by path under one module name
(``movelta_standin_shared``), so there is a single copy in the server process:

* the control file ``standin-control.json`` in the server's base directory
  (its ``--base-directory``, else the ComfyUI tree), read at every
  execution, that lets a test change what a node does without restarting the
  server. It maps a node class name to an entry:

      {"GVHMRInference": {"sleep": 5, "fail": "message", "silent": true}}

  "wait_for" waits until a file exists, after making that path with
  ".waiting" added, and "sleep" waits that many seconds, both before the
  work and sending no progress; "fail" then raises RuntimeError(message);
  "silent" turns the node's progress updates off; "step_sleep" waits that
  many seconds before each step of the work. A node with an entry always
  runs again (it is never served from ComfyUI's cache); without one it is
  cached like the real node.
* a humanoid rest skeleton, a synthetic walk cycle and quaternion helpers,
* a writer for small animated, skinned binary glTF 2.0 files and a BVH writer.

Nothing here loads a model or touches the network.
"""

import json
import logging
import math
import os
import re
import struct
import time
from pathlib import Path

import numpy as np

import comfy.model_management
import comfy.utils
import folder_paths

CONTROL_FILE_NAME = "standin-control.json"

log = logging.getLogger("movelta.standin")


# ---------------------------------------------------------------------------
# Control file
# ---------------------------------------------------------------------------

def control_path():
    """In the server's base directory: each of several servers started from
    one ComfyUI tree with a --base-directory of its own has its own file."""
    return os.path.join(folder_paths.base_path, CONTROL_FILE_NAME)


def read_control(class_name):
    """This node's entry of the control file, or {} when there is none.

    The file is read on every call so that a test can rewrite it between runs.
    """
    path = control_path()
    try:
        with open(path, "r", encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return {}
    if not text.strip():
        return {}
    try:
        data = json.loads(text)
    except ValueError as e:
        raise ValueError(f"{CONTROL_FILE_NAME} is not valid JSON: {e}") from e
    if not isinstance(data, dict):
        raise ValueError(f"{CONTROL_FILE_NAME} must hold a JSON object keyed by node class name")
    entry = data.get(class_name) or {}
    if not isinstance(entry, dict):
        raise ValueError(f"{CONTROL_FILE_NAME}: the entry for {class_name} must be an object")
    return entry


def _wait_interruptibly(done):
    while not done():
        comfy.model_management.throw_exception_if_processing_interrupted()
        time.sleep(0.1)


def apply_control(class_name):
    """Honour "wait_for", "sleep" then "fail" for this node; return its entry.

    The waits send no progress (that is their point: the caller's idle timeout
    sees silence) but still notice a user interrupt.
    """
    entry = read_control(class_name)
    awaited = entry.get("wait_for")
    if awaited:
        # The ".waiting" file tells a test that the node has begun.
        Path(str(awaited) + ".waiting").touch()
        log.info("[standin] %s: waiting for %s (%s)", class_name, awaited, CONTROL_FILE_NAME)
        _wait_interruptibly(lambda: os.path.exists(awaited))
    seconds = float(entry.get("sleep", 0) or 0)
    if seconds > 0:
        log.info("[standin] %s: sleeping %.1f s (%s)", class_name, seconds, CONTROL_FILE_NAME)
        deadline = time.monotonic() + seconds
        while True:
            comfy.model_management.throw_exception_if_processing_interrupted()
            left = deadline - time.monotonic()
            if left <= 0:
                break
            time.sleep(min(0.1, left))
    message = entry.get("fail")
    if message:
        log.info("[standin] %s: failing on request (%s)", class_name, CONTROL_FILE_NAME)
        raise RuntimeError(str(message))
    return entry


def control_fingerprint(class_name):
    """For IS_CHANGED: a node with a control entry always runs again (NaN never
    equals itself); without one it is cached like the real node."""
    try:
        entry = read_control(class_name)
    except ValueError:
        return float("nan")
    return float("nan") if entry else ""


class StandinNode:
    """Base for the stand-in node classes: CONTROL_KEY is the node's class name
    in the prompt, the key of its entry in the control file."""

    CONTROL_KEY = None

    @classmethod
    def IS_CHANGED(cls, **kwargs):
        return control_fingerprint(cls.CONTROL_KEY)

    @classmethod
    def control(cls):
        return apply_control(cls.CONTROL_KEY)


class _NoProgress:
    def __init__(self, total):
        self.total = total
        self.current = 0

    def update(self, value):
        self.current = min(self.total, self.current + value)

    def update_absolute(self, value, total=None, preview=None):
        if total is not None:
            self.total = total
        self.current = min(self.total, value)


class _PacedProgress:
    """A bar whose every step first waits "step_sleep" seconds, so that a
    test sees the steps one by one (comfy-cli passes on ten a second)."""

    def __init__(self, bar, seconds):
        self.bar = bar
        self.seconds = seconds

    def update(self, value):
        pace(self.seconds)
        self.bar.update(value)

    def update_absolute(self, value, total=None, preview=None):
        pace(self.seconds)
        self.bar.update_absolute(value, total, preview)


def pace(seconds):
    """Waits that long, noticing an interrupt, sending nothing."""
    deadline = time.monotonic() + float(seconds or 0)
    while True:
        comfy.model_management.throw_exception_if_processing_interrupted()
        left = deadline - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(0.1, left))


def step_seconds(control_entry):
    return float(control_entry.get("step_sleep", 0) or 0)


def progress_bar(total, control_entry):
    """comfy.utils.ProgressBar, or a silent one when the control entry says
    "silent"; each step paced by its "step_sleep"."""
    bar = _NoProgress(total) if control_entry.get("silent") else comfy.utils.ProgressBar(total)
    seconds = step_seconds(control_entry)
    return _PacedProgress(bar, seconds) if seconds > 0 else bar


def check_interrupt():
    comfy.model_management.throw_exception_if_processing_interrupted()


# ---------------------------------------------------------------------------
# Output file names
# ---------------------------------------------------------------------------

def next_numbered_name(directory, prefix, ext, digits=4):
    """prefix_0001.ext, then one past the highest number already present."""
    highest = 0
    pattern = re.compile(re.escape(prefix) + r"_(\d+)" + re.escape(ext) + r"$")
    for name in os.listdir(directory):
        m = pattern.match(name)
        if m:
            highest = max(highest, int(m.group(1)))
    return f"{prefix}_{highest + 1:0{digits}d}{ext}"


# ---------------------------------------------------------------------------
# Skeleton, rotations and a synthetic motion
# ---------------------------------------------------------------------------

# The 22 SMPL body joints: names, parents and a rest pose in metres (Y up,
# facing +Z, feet on the floor, arms out in a T).
JOINT_NAMES = [
    "Pelvis", "L_Hip", "R_Hip", "Spine1", "L_Knee", "R_Knee", "Spine2",
    "L_Ankle", "R_Ankle", "Spine3", "L_Foot", "R_Foot", "Neck", "L_Collar",
    "R_Collar", "Head", "L_Shoulder", "R_Shoulder", "L_Elbow", "R_Elbow",
    "L_Wrist", "R_Wrist",
]
JOINT_PARENTS = [-1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 12, 13, 14, 16, 17, 18, 19]
REST_POSITIONS = np.array([
    [0.00, 0.95, 0.00],   # Pelvis
    [0.08, 0.88, 0.00],   # L_Hip
    [-0.08, 0.88, 0.00],  # R_Hip
    [0.00, 1.07, 0.00],   # Spine1
    [0.10, 0.50, 0.01],   # L_Knee
    [-0.10, 0.50, 0.01],  # R_Knee
    [0.00, 1.20, 0.00],   # Spine2
    [0.10, 0.09, -0.02],  # L_Ankle
    [-0.10, 0.09, -0.02], # R_Ankle
    [0.00, 1.27, 0.00],   # Spine3
    [0.11, 0.02, 0.10],   # L_Foot
    [-0.11, 0.02, 0.10],  # R_Foot
    [0.00, 1.48, 0.00],   # Neck
    [0.07, 1.41, 0.00],   # L_Collar
    [-0.07, 1.41, 0.00],  # R_Collar
    [0.00, 1.58, 0.02],   # Head
    [0.18, 1.42, 0.00],   # L_Shoulder
    [-0.18, 1.42, 0.00],  # R_Shoulder
    [0.44, 1.42, 0.00],   # L_Elbow
    [-0.44, 1.42, 0.00],  # R_Elbow
    [0.69, 1.42, 0.00],   # L_Wrist
    [-0.69, 1.42, 0.00],  # R_Wrist
], dtype=np.float64)
NUM_JOINTS = len(JOINT_NAMES)


def quat_from_axis_angle(aa):
    """(..., 3) axis-angle -> (..., 4) unit quaternions (x, y, z, w)."""
    aa = np.asarray(aa, dtype=np.float64)
    angle = np.linalg.norm(aa, axis=-1, keepdims=True)
    half = 0.5 * angle
    safe = np.where(angle > 1e-12, angle, 1.0)
    xyz = np.where(angle > 1e-12, aa / safe * np.sin(half), 0.5 * aa)
    q = np.concatenate([xyz, np.cos(half)], axis=-1)
    return q / np.linalg.norm(q, axis=-1, keepdims=True)


def axis_angle_from_quat(q):
    q = np.asarray(q, dtype=np.float64)
    q = q / np.linalg.norm(q, axis=-1, keepdims=True)
    q = np.where(q[..., 3:4] < 0, -q, q)
    s = np.linalg.norm(q[..., :3], axis=-1, keepdims=True)
    angle = 2.0 * np.arctan2(s, q[..., 3:4])
    safe = np.where(s > 1e-12, s, 1.0)
    return np.where(s > 1e-12, q[..., :3] / safe * angle, 2.0 * q[..., :3])


def quat_mul(a, b):
    ax, ay, az, aw = np.moveaxis(np.asarray(a, dtype=np.float64), -1, 0)
    bx, by, bz, bw = np.moveaxis(np.asarray(b, dtype=np.float64), -1, 0)
    return np.stack([
        aw * bx + ax * bw + ay * bz - az * by,
        aw * by - ax * bz + ay * bw + az * bx,
        aw * bz + ax * by - ay * bx + az * bw,
        aw * bw - ax * bx - ay * by - az * bz,
    ], axis=-1)


def quat_to_matrix(q):
    x, y, z, w = np.moveaxis(np.asarray(q, dtype=np.float64), -1, 0)
    return np.stack([
        np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)], -1),
        np.stack([2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)], -1),
        np.stack([2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)], -1),
    ], -2)


def _about(axis, angle):
    aa = np.zeros(np.shape(angle) + (3,))
    aa[..., axis] = angle
    return quat_from_axis_angle(aa)


def walk_cycle(num_frames, centres=None, frames_per_cycle=30.0):
    """A synthetic walk: per-joint local rotations and a root offset.

    centres: optional (F, 2) normalised (x, y) positions of the person in the
    image (0..1), used to move the body sideways as it moves in the video.
    Returns (quats (F, 22, 4) xyzw, root_offset (F, 3) metres).
    """
    f = np.arange(num_frames, dtype=np.float64)
    phase = 2.0 * math.pi * f / frames_per_cycle
    s = np.sin(phase)
    q = np.zeros((num_frames, NUM_JOINTS, 4))
    q[..., 3] = 1.0
    # arms down from the T pose, swinging forward and back in opposition
    q[:, 16] = quat_mul(_about(0, 0.45 * s), _about(2, np.full_like(s, -1.2)))
    q[:, 17] = quat_mul(_about(0, -0.45 * s), _about(2, np.full_like(s, 1.2)))
    q[:, 18] = _about(1, -0.25 - 0.2 * np.maximum(s, 0))
    q[:, 19] = _about(1, 0.25 + 0.2 * np.maximum(-s, 0))
    # legs
    q[:, 1] = _about(0, -0.45 * s)
    q[:, 2] = _about(0, 0.45 * s)
    q[:, 4] = _about(0, 0.6 * np.maximum(s, 0))
    q[:, 5] = _about(0, 0.6 * np.maximum(-s, 0))
    # a little sway of the torso and the head
    q[:, 0] = _about(1, 0.15 * s)
    q[:, 3] = _about(2, 0.05 * s)
    q[:, 15] = _about(1, -0.1 * s)
    offset = np.zeros((num_frames, 3))
    offset[:, 1] = 0.03 * np.abs(np.sin(phase))
    if centres is not None and len(centres):
        c = np.asarray(centres, dtype=np.float64)
        offset[:, 0] = (c[:, 0] - 0.5) * 2.0
        offset[:, 2] = -(c[:, 1] - 0.5) * 0.5
    return q.astype(np.float32), offset.astype(np.float32)


# ---------------------------------------------------------------------------
# A skinned "stick body" mesh built from the skeleton
# ---------------------------------------------------------------------------

_SIDES = 8
_RINGS = 3


def _tube(a, b, radius, joint, verts, faces, joints):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    axis = b - a
    length = float(np.linalg.norm(axis))
    if length < 1e-6:
        return
    d = axis / length
    ref = np.array([0.0, 0.0, 1.0]) if abs(d[2]) < 0.9 else np.array([1.0, 0.0, 0.0])
    u = np.cross(d, ref)
    u /= np.linalg.norm(u)
    v = np.cross(d, u)
    base = len(verts)
    for k in range(_RINGS):
        c = a + axis * (k / (_RINGS - 1))
        for i in range(_SIDES):
            t = 2.0 * math.pi * i / _SIDES
            verts.append(c + radius * (math.cos(t) * u + math.sin(t) * v))
            joints.append(joint)
    ca, cb = base + _RINGS * _SIDES, base + _RINGS * _SIDES + 1
    verts.extend([a, b])
    joints.extend([joint, joint])
    for k in range(_RINGS - 1):
        for i in range(_SIDES):
            i1 = (i + 1) % _SIDES
            p00, p10 = base + k * _SIDES + i, base + k * _SIDES + i1
            p01, p11 = base + (k + 1) * _SIDES + i, base + (k + 1) * _SIDES + i1
            faces.append((p00, p10, p11))
            faces.append((p00, p11, p01))
    last = base + (_RINGS - 1) * _SIDES
    for i in range(_SIDES):
        i1 = (i + 1) % _SIDES
        faces.append((ca, base + i1, base + i))
        faces.append((cb, last + i, last + i1))


def build_body_mesh(rest, parents):
    """Tubes from every joint to each child (skinned to the joint) plus knobs
    on the leaf joints. Returns positions (V,3), normals (V,3), faces (T,3),
    joint index per vertex (V,)."""
    verts, faces, joints = [], [], []
    children = [[c for c, p in enumerate(parents) if p == j] for j in range(len(parents))]
    for j, kids in enumerate(children):
        for c in kids:
            _tube(rest[j], rest[c], 0.045, j, verts, faces, joints)
        if not kids:
            p = parents[j]
            direction = rest[j] - rest[p] if p >= 0 else np.array([0.0, 1.0, 0.0])
            n = np.linalg.norm(direction)
            direction = direction / n if n > 1e-9 else np.array([0.0, 1.0, 0.0])
            is_head = len(parents) == NUM_JOINTS and JOINT_NAMES[j] == "Head"
            size, radius = (0.2, 0.09) if is_head else (0.09, 0.05)
            _tube(rest[j], rest[j] + direction * size, radius, j, verts, faces, joints)
    positions = np.asarray(verts, dtype=np.float32)
    faces = np.asarray(faces, dtype=np.uint32)
    normals = np.zeros_like(positions, dtype=np.float64)
    v0, v1, v2 = positions[faces[:, 0]], positions[faces[:, 1]], positions[faces[:, 2]]
    fn = np.cross(v1 - v0, v2 - v0)
    for k in range(3):
        np.add.at(normals, faces[:, k], fn)
    normals /= np.maximum(np.linalg.norm(normals, axis=1, keepdims=True), 1e-9)
    return positions, normals.astype(np.float32), faces, np.asarray(joints, dtype=np.uint8)


# ---------------------------------------------------------------------------
# Binary glTF 2.0
# ---------------------------------------------------------------------------

class _GltfBuffer:
    def __init__(self):
        self.data = bytearray()
        self.views = []
        self.accessors = []

    def add(self, array, component_type, accessor_type, target=None, with_bounds=False):
        array = np.ascontiguousarray(array)
        pad = (-len(self.data)) % 4
        self.data.extend(b"\x00" * pad)
        view = {"buffer": 0, "byteOffset": len(self.data), "byteLength": array.nbytes}
        if target is not None:
            view["target"] = target
        self.data.extend(array.tobytes())
        self.views.append(view)
        width = {"SCALAR": 1, "VEC3": 3, "VEC4": 4, "MAT4": 16}[accessor_type]
        accessor = {
            "bufferView": len(self.views) - 1,
            "componentType": component_type,
            "count": int(array.size // width),
            "type": accessor_type,
        }
        if with_bounds:
            flat = array.reshape(-1, width)
            cast = int if component_type != 5126 else float
            accessor["min"] = [cast(x) for x in flat.min(axis=0)]
            accessor["max"] = [cast(x) for x in flat.max(axis=0)]
        self.accessors.append(accessor)
        return len(self.accessors) - 1


_FLOAT, _UBYTE, _USHORT, _UINT = 5126, 5121, 5123, 5125
_ARRAY_BUFFER, _ELEMENT_ARRAY_BUFFER = 34962, 34963


def glb_bytes(gltf, binary):
    js = json.dumps(gltf, separators=(",", ":")).encode("utf-8")
    js += b" " * ((-len(js)) % 4)
    binary = bytes(binary) + b"\x00" * ((-len(binary)) % 4)
    total = 12 + 8 + len(js) + 8 + len(binary)
    return (struct.pack("<4sII", b"glTF", 2, total)
            + struct.pack("<II", len(js), 0x4E4F534A) + js
            + struct.pack("<II", len(binary), 0x004E4942) + binary)


def build_animated_glb(tracks, fps, generator, animation_name, rest=None, parents=None,
                       joint_names=None, mesh_name="Body", skin_name="BodySkin",
                       material_color=(0.75, 0.78, 0.85, 1.0)):
    """An animated, skinned binary glTF.

    tracks: list of dicts, one skeleton each:
        {"name": root node name, "rotations": (F, J, 4) xyzw local rotations,
         "root_translation": (F, 3) world position of joint 0,
         "mesh_node": name of the skinned mesh node}
    Keyframe k of every channel is at time k / fps, so a track of F frames
    has keyframes 0, 1/fps, ..., (F-1)/fps.
    """
    rest = REST_POSITIONS if rest is None else np.asarray(rest, dtype=np.float64)
    parents = JOINT_PARENTS if parents is None else list(parents)
    joint_names = JOINT_NAMES if joint_names is None else list(joint_names)
    if not tracks:
        raise ValueError("nothing to animate: no tracks")
    num_joints = len(parents)
    num_frames = int(np.asarray(tracks[0]["rotations"]).shape[0])
    if num_frames < 1:
        raise ValueError("nothing to animate: zero frames")
    fps = float(fps)

    buf = _GltfBuffer()
    positions, normals, faces, vertex_joints = build_body_mesh(rest, parents)
    pos_acc = buf.add(positions, _FLOAT, "VEC3", _ARRAY_BUFFER, with_bounds=True)
    nrm_acc = buf.add(normals, _FLOAT, "VEC3", _ARRAY_BUFFER)
    index_type = _USHORT if len(positions) < 65535 else _UINT
    idx = faces.astype(np.uint16 if index_type == _USHORT else np.uint32).reshape(-1)
    idx_acc = buf.add(idx, index_type, "SCALAR", _ELEMENT_ARRAY_BUFFER, with_bounds=True)
    joints0 = np.zeros((len(positions), 4), dtype=np.uint8)
    joints0[:, 0] = vertex_joints
    weights0 = np.zeros((len(positions), 4), dtype=np.float32)
    weights0[:, 0] = 1.0
    jnt_acc = buf.add(joints0, _UBYTE, "VEC4", _ARRAY_BUFFER)
    wgt_acc = buf.add(weights0, _FLOAT, "VEC4", _ARRAY_BUFFER)
    ibm = np.tile(np.eye(4, dtype=np.float32), (num_joints, 1, 1))
    ibm[:, :3, 3] = -rest.astype(np.float32)
    ibm_acc = buf.add(np.transpose(ibm, (0, 2, 1)).copy(), _FLOAT, "MAT4")
    times = (np.arange(num_frames, dtype=np.float32) / np.float32(fps))
    time_acc = buf.add(times, _FLOAT, "SCALAR", with_bounds=True)

    nodes, scene_nodes, skins, meshes, samplers, channels = [], [], [], [], [], []
    meshes.append({"name": mesh_name, "primitives": [{
        "attributes": {"POSITION": pos_acc, "NORMAL": nrm_acc, "JOINTS_0": jnt_acc, "WEIGHTS_0": wgt_acc},
        "indices": idx_acc, "mode": 4, "material": 0}]})
    for t, track in enumerate(tracks):
        rotations = np.asarray(track["rotations"], dtype=np.float32)
        if rotations.shape != (num_frames, num_joints, 4):
            raise ValueError(f"track {t}: rotations must be ({num_frames}, {num_joints}, 4), got {rotations.shape}")
        rotations = rotations / np.linalg.norm(rotations, axis=-1, keepdims=True)
        root_translation = np.asarray(track["root_translation"], dtype=np.float32).reshape(num_frames, 3)
        root_index = len(nodes)
        first_joint = root_index + 1
        nodes.append({"name": track["name"], "children": [first_joint]})
        for j in range(num_joints):
            p = parents[j]
            offset = rest[j] if p < 0 else rest[j] - rest[p]
            node = {"name": track.get("joint_names", joint_names)[j],
                    "translation": [float(x) for x in offset]}
            kids = [first_joint + c for c in range(num_joints) if parents[c] == j]
            if kids:
                node["children"] = kids
            nodes.append(node)
        mesh_node = len(nodes)
        nodes.append({"name": track.get("mesh_node", f"{track['name']}_mesh"), "mesh": 0, "skin": len(skins)})
        skins.append({"name": skin_name if len(tracks) == 1 else f"{skin_name}{t:02d}",
                      "inverseBindMatrices": ibm_acc,
                      "joints": list(range(first_joint, first_joint + num_joints)),
                      "skeleton": first_joint})
        scene_nodes.extend([root_index, mesh_node])
        tr_acc = buf.add(root_translation, _FLOAT, "VEC3")
        samplers.append({"input": time_acc, "output": tr_acc, "interpolation": "LINEAR"})
        channels.append({"sampler": len(samplers) - 1, "target": {"node": first_joint, "path": "translation"}})
        for j in range(num_joints):
            rot_acc = buf.add(rotations[:, j, :].copy(), _FLOAT, "VEC4")
            samplers.append({"input": time_acc, "output": rot_acc, "interpolation": "LINEAR"})
            channels.append({"sampler": len(samplers) - 1, "target": {"node": first_joint + j, "path": "rotation"}})

    gltf = {
        "asset": {"version": "2.0", "generator": generator},
        "scene": 0,
        "scenes": [{"name": "Scene", "nodes": scene_nodes}],
        "nodes": nodes,
        "meshes": meshes,
        "materials": [{"name": "Body", "pbrMetallicRoughness": {
            "baseColorFactor": list(material_color), "metallicFactor": 0.0, "roughnessFactor": 0.8}}],
        "skins": skins,
        "animations": [{"name": animation_name, "samplers": samplers, "channels": channels}],
        "accessors": buf.accessors,
        "bufferViews": buf.views,
        "buffers": [{"byteLength": len(buf.data) + ((-len(buf.data)) % 4)}],
    }
    return glb_bytes(gltf, buf.data)


def write_file_atomic(path, data):
    path = Path(path)
    tmp = path.with_name("." + path.name + ".part")
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


# ---------------------------------------------------------------------------
# BVH
# ---------------------------------------------------------------------------

def _euler_zxy_degrees(q):
    """Rotation quaternions (F, 4) -> (F, 3) Z, X, Y angles for R = Rz Rx Ry."""
    m = quat_to_matrix(q)
    x = np.arcsin(np.clip(m[:, 2, 1], -1.0, 1.0))
    z = np.arctan2(-m[:, 0, 1], m[:, 1, 1])
    y = np.arctan2(-m[:, 2, 0], m[:, 2, 2])
    return np.degrees(np.stack([z, x, y], axis=1))


def build_bvh(rotations, root_translation, fps, units="cm", joint_names=None,
              rest=None, parents=None):
    rest = REST_POSITIONS if rest is None else np.asarray(rest)
    parents = JOINT_PARENTS if parents is None else list(parents)
    joint_names = JOINT_NAMES if joint_names is None else list(joint_names)
    scale = 100.0 if units == "cm" else 1.0
    rotations = np.asarray(rotations, dtype=np.float64)
    root_translation = np.asarray(root_translation, dtype=np.float64)
    num_frames, num_joints = rotations.shape[:2]
    lines = ["HIERARCHY"]
    order = []

    def emit(j, depth):
        pad = "\t" * depth
        p = parents[j]
        offset = (rest[j] if p < 0 else rest[j] - rest[p]) * scale
        lines.append(f"{pad}{'ROOT' if p < 0 else 'JOINT'} {joint_names[j]}")
        lines.append(f"{pad}{{")
        lines.append(f"{pad}\tOFFSET {offset[0]:.6f} {offset[1]:.6f} {offset[2]:.6f}")
        if p < 0:
            lines.append(f"{pad}\tCHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation")
        else:
            lines.append(f"{pad}\tCHANNELS 3 Zrotation Xrotation Yrotation")
        order.append(j)
        kids = [c for c in range(num_joints) if parents[c] == j]
        for c in kids:
            emit(c, depth + 1)
        if not kids:
            lines.append(f"{pad}\tEnd Site")
            lines.append(f"{pad}\t{{")
            lines.append(f"{pad}\t\tOFFSET 0.000000 {0.05 * scale:.6f} 0.000000")
            lines.append(f"{pad}\t}}")
        lines.append(f"{pad}}}")

    emit(0, 0)
    lines.append("MOTION")
    lines.append(f"Frames: {num_frames}")
    lines.append(f"Frame Time: {1.0 / float(fps):.6f}")
    angles = [_euler_zxy_degrees(rotations[:, j, :]) for j in range(num_joints)]
    for f in range(num_frames):
        values = list(root_translation[f] * scale)
        for j in order:
            values.extend(angles[j][f])
        lines.append(" ".join(f"{v:.6f}" for v in values))
    return ("\n".join(lines) + "\n").encode("ascii")
