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
* the SMPL rest skeleton, a synthetic walk cycle and quaternion helpers,
* the writers of real-shaped GLBs (``body_shapes.py``, loaded by path
  beside this file) and a BVH writer.

Nothing here loads a model or touches the network.
"""

import json
import logging
import os
import re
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

def _load_body_shapes():
    """body_shapes.py beside this file, under one module name (it is plain
    numpy, so the tests' fixture scripts run it outside ComfyUI too)."""
    import importlib.util
    import sys
    name = "movelta_body_shapes"
    module = sys.modules.get(name)
    if module is None:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "body_shapes.py")
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        try:
            spec.loader.exec_module(module)
        except BaseException:
            del sys.modules[name]
            raise
    return module


body_shapes = _load_body_shapes()

# The 22 SMPL body joints of GVHMR's SMPLToGLB: names, parents and the rest
# pose of the synthetic body (metres, Y up, facing +Z, feet on the floor).
_SMPL = body_shapes.smpl_skeleton()
JOINT_NAMES = list(_SMPL.names)
JOINT_PARENTS = list(_SMPL.parents)
REST_POSITIONS = _SMPL.positions.copy()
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


quat_to_matrix = body_shapes.quat_to_matrix


def walk_cycle(num_frames, centres=None, fps=30.0):
    """A synthetic walk of the SMPL skeleton: per-joint local rotations and
    the pelvis' offset from its rest position.

    centres: optional (F, 2) normalised (x, y) positions of the person in the
    image (0..1), used to move the body sideways as it moves in the video.
    Returns (quats (F, 22, 4) xyzw, root_offset (F, 3) metres).
    """
    rotations, offset = body_shapes.walk(_SMPL, num_frames, fps)
    if centres is not None and len(centres):
        c = np.asarray(centres, dtype=np.float64)
        offset[:, 0] += (c[:, 0] - 0.5) * 2.0
        offset[:, 2] += -(c[:, 1] - 0.5) * 0.5
    return rotations.astype(np.float32), offset.astype(np.float32)


# ---------------------------------------------------------------------------
# Files
# ---------------------------------------------------------------------------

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
