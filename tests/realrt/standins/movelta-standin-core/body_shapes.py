"""Synthetic bodies shaped like the real results, as binary glTF 2.0.

Two writers, each following the layout of the real node that makes the file
(the real rigs and weights cannot be had offline, so the geometry and the
motion are made up here, but counts, names, types and structure are the
real ones):

* ``sam3d_glb``: SAM 3D Body's skeletal GLB (BuildPoseFile, format glb,
  mesh_style body_mesh): per tracked person a node ``trackNN`` holding the
  127 bones ``bone_000``..``bone_126`` (each with translation, rotation and
  scale) and the skinned mesh node ``trackNN_mesh`` (18,439 vertices, uint32
  indices, uint16 joints, up to eight influences written strongest first,
  ``JOINTS_1``/``WEIGHTS_1`` beside the first set when some vertex has more
  than four, 72 face morph targets); one animation ``trackNN`` per person
  with the bones' translations and rotations and the morph weights. Channels
  that do not change are folded into the node, as the real writer does.
* ``smpl_glb``: GVHMR's SMPLToGLB: an ``Armature`` node over 22 SMPL joints
  and the mesh node ``SMPLMesh`` (6,890 vertices, uint16 indices, uint8
  joints, the four strongest influences renormalised), one animation
  ``SMPLAnimation`` with the root's translation and every joint's rotation.

The body is a closed capsule per body part around a standing person 1.7 m
tall (Y up, facing +Z, left on +X), skinned by distance to the bones; the
motion is a walk that travels over the ground.

numpy only, so the tests' fixture scripts can run it outside ComfyUI:

    python3 body_shapes.py sam3d OUT.glb [--people N] [--frames F] [--fps R]
    python3 body_shapes.py smpl OUT.glb [--frames F] [--fps R]
"""

import argparse
import json
import math
import os
import struct
import sys

import numpy as np

SAM3D_VERTICES = 18439
SAM3D_EXPRESSIONS = 72
SMPL_VERTICES = 6890

# ---------------------------------------------------------------------------
# Quaternions (x, y, z, w) and rigid transforms
# ---------------------------------------------------------------------------


def quat_about(axis, angle):
    """(..., ) angles about a fixed axis -> (..., 4)."""
    angle = np.asarray(angle, dtype=np.float64)
    axis = np.asarray(axis, dtype=np.float64) / np.linalg.norm(axis)
    half = 0.5 * angle[..., None]
    return np.concatenate([axis * np.sin(half), np.cos(half)], axis=-1)


def quat_mul(a, b):
    ax, ay, az, aw = np.moveaxis(np.asarray(a, dtype=np.float64), -1, 0)
    bx, by, bz, bw = np.moveaxis(np.asarray(b, dtype=np.float64), -1, 0)
    return np.stack([
        aw * bx + ax * bw + ay * bz - az * by,
        aw * by - ax * bz + ay * bw + az * bx,
        aw * bz + ax * by - ay * bx + az * bw,
        aw * bw - ax * bx - ay * by - az * bz,
    ], axis=-1)


def quat_conj(q):
    q = np.asarray(q, dtype=np.float64)
    return np.concatenate([-q[..., :3], q[..., 3:]], axis=-1)


def quat_rotate(q, v):
    q = np.asarray(q, dtype=np.float64)
    v = np.asarray(v, dtype=np.float64)
    u, w = q[..., :3], q[..., 3:4]
    t = 2.0 * np.cross(u, v)
    return v + w * t + np.cross(u, t)


def quat_to_matrix(q):
    x, y, z, w = np.moveaxis(np.asarray(q, dtype=np.float64), -1, 0)
    return np.stack([
        np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)], -1),
        np.stack([2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)], -1),
        np.stack([2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)], -1),
    ], -2)


def quat_between(a, b):
    """The shortest rotation taking direction a to direction b."""
    a = np.asarray(a, dtype=np.float64) / np.linalg.norm(a)
    b = np.asarray(b, dtype=np.float64) / np.linalg.norm(b)
    c = float(np.dot(a, b))
    if c < -0.999999:
        axis = np.cross(a, [1.0, 0.0, 0.0])
        if np.linalg.norm(axis) < 1e-6:
            axis = np.cross(a, [0.0, 0.0, 1.0])
        return quat_about(axis, math.pi)
    q = np.concatenate([np.cross(a, b), [1.0 + c]])
    return q / np.linalg.norm(q)


def sign_continuous(q):
    """Flip keys onto the hemisphere of the key before (along axis 0)."""
    q = np.array(q, dtype=np.float64)
    for t in range(1, q.shape[0]):
        flip = (q[t - 1] * q[t]).sum(axis=-1) < 0
        q[t][flip] *= -1.0
    return q


# ---------------------------------------------------------------------------
# Skeletons
# ---------------------------------------------------------------------------


class Skeleton:
    """Joints in order (every parent before its children), their rest
    positions in metres, and for each joint the segment that weights the
    skin: from the joint to `tail`."""

    def __init__(self):
        self.names, self.parents, self.positions, self.tails = [], [], [], []

    def add(self, name, parent, position, tail=None):
        self.names.append(name)
        self.parents.append(-1 if parent is None else self.index(parent))
        self.positions.append(np.asarray(position, dtype=np.float64))
        self.tails.append(None if tail is None else np.asarray(tail, dtype=np.float64))
        return len(self.names) - 1

    def index(self, name):
        return self.names.index(name)

    def finish(self):
        self.positions = np.asarray(self.positions)
        kids = [[c for c, p in enumerate(self.parents) if p == j] for j in range(len(self.parents))]
        tails = []
        for j, tail in enumerate(self.tails):
            if tail is None:
                if kids[j]:
                    tail = self.positions[kids[j][0]]
                else:
                    p = self.parents[j]
                    tail = self.positions[j] + 0.5 * (self.positions[j] - self.positions[p])
            tails.append(tail)
        self.tails = np.asarray(tails)
        return self

    def __len__(self):
        return len(self.names)


def _lerp(a, b, t):
    return np.asarray(a, dtype=np.float64) * (1.0 - t) + np.asarray(b, dtype=np.float64) * t


# Landmarks of the body both skeletons share (left side; mirrored in x).
PELVIS = (0.0, 0.95, 0.0)
HIP, KNEE, ANKLE, BALL, TOE = (0.09, 0.88, 0.0), (0.1, 0.5, 0.01), (0.1, 0.08, -0.02), (0.1, 0.03, 0.1), (0.1, 0.02, 0.17)
SPINE = [(0.0, 1.04, 0.0), (0.0, 1.12, 0.0), (0.0, 1.2, 0.0), (0.0, 1.3, 0.0)]
NECK, HEAD = (0.0, 1.46, 0.0), (0.0, 1.56, 0.01)
COLLAR, SHOULDER, ELBOW, WRIST = (0.07, 1.41, 0.0), (0.19, 1.42, 0.0), (0.23, 1.14, -0.02), (0.25, 0.9, 0.01)
HAND_TIP = (0.26, 0.72, 0.02)


def _mirror(p, side):
    return (p[0] * side, p[1], p[2])


# The left hand's fingers, thumb first: where each starts beside the wrist
# (x and z offsets) and its length; they hang down, the thumb forward too.
FINGERS = [(0.0, 0.035, 0.075), (0.006, 0.022, 0.09), (0.01, 0.006, 0.1), (0.01, -0.01, 0.095), (0.008, -0.024, 0.08)]


def finger(f, side):
    """Base, unit direction and length of finger f of the hand on `side`."""
    dx, dz, length = FINGERS[f]
    base = np.array(_mirror((0.25 + dx, 0.86, 0.01 + dz), side))
    direction = np.array([0.1 * side, -1.0, 0.25 if f == 0 else 0.0])
    return base, direction / np.linalg.norm(direction), length


def sam3d_skeleton():
    """127 bones: root, pelvis, spine, neck, head with jaw and eyes, per side
    a clavicle, upper arm and forearm with two twist bones each, a hand of
    five four-joint fingers, a leg with twist bones, foot, ball and toe, and
    face bones that the skin does not use (the face moves by morph targets)."""
    s = Skeleton()
    s.add("root", None, (0.0, 0.0, 0.0), tail=(0.0, 0.0, 0.0))
    s.add("pelvis", "root", PELVIS, tail=SPINE[0])
    prev = "pelvis"
    for i, p in enumerate(SPINE):
        s.add(f"spine{i}", prev, p)
        prev = f"spine{i}"
    s.add("neck0", prev, NECK)
    s.add("neck1", "neck0", _lerp(NECK, HEAD, 0.5))
    s.add("head", "neck1", HEAD, tail=(0.0, 1.74, 0.02))
    s.add("jaw", "head", (0.0, 1.56, 0.04), tail=(0.0, 1.52, 0.1))
    for side, tag in ((1, "l"), (-1, "r")):
        s.add(f"eye_{tag}", "head", (0.032 * side, 1.63, 0.075), tail=(0.032 * side, 1.63, 0.1))
    for side, tag in ((1, "l"), (-1, "r")):
        m = lambda p: _mirror(p, side)  # noqa: E731
        s.add(f"clavicle_{tag}", "spine3", m(COLLAR))
        s.add(f"upperarm_{tag}", f"clavicle_{tag}", m(SHOULDER))
        s.add(f"upperarm_twist1_{tag}", f"upperarm_{tag}", _lerp(m(SHOULDER), m(ELBOW), 1 / 3))
        s.add(f"upperarm_twist2_{tag}", f"upperarm_twist1_{tag}", _lerp(m(SHOULDER), m(ELBOW), 2 / 3))
        s.add(f"forearm_{tag}", f"upperarm_twist2_{tag}", m(ELBOW))
        s.add(f"forearm_twist1_{tag}", f"forearm_{tag}", _lerp(m(ELBOW), m(WRIST), 1 / 3))
        s.add(f"forearm_twist2_{tag}", f"forearm_twist1_{tag}", _lerp(m(ELBOW), m(WRIST), 2 / 3))
        s.add(f"hand_{tag}", f"forearm_twist2_{tag}", m(WRIST), tail=m((0.255, 0.83, 0.015)))
        for f in range(len(FINGERS)):
            base, direction, length = finger(f, side)
            prev = f"hand_{tag}"
            for k, t in enumerate((0.0, 0.45, 0.72, 0.92)):
                name = f"finger{f}_{k}_{tag}"
                s.add(name, prev, base + direction * length * t,
                      tail=base + direction * length * (1.0 if k == 3 else (0.45, 0.72, 0.92)[k]))
                prev = name
    for side, tag in ((1, "l"), (-1, "r")):
        m = lambda p: _mirror(p, side)  # noqa: E731
        s.add(f"thigh_{tag}", "pelvis", m(HIP))
        s.add(f"thigh_twist1_{tag}", f"thigh_{tag}", _lerp(m(HIP), m(KNEE), 1 / 3))
        s.add(f"thigh_twist2_{tag}", f"thigh_twist1_{tag}", _lerp(m(HIP), m(KNEE), 2 / 3))
        s.add(f"calf_{tag}", f"thigh_twist2_{tag}", m(KNEE))
        s.add(f"calf_twist1_{tag}", f"calf_{tag}", _lerp(m(KNEE), m(ANKLE), 1 / 3))
        s.add(f"calf_twist2_{tag}", f"calf_twist1_{tag}", _lerp(m(KNEE), m(ANKLE), 2 / 3))
        s.add(f"foot_{tag}", f"calf_twist2_{tag}", m(ANKLE))
        s.add(f"ball_{tag}", f"foot_{tag}", m(BALL))
        s.add(f"toe_{tag}", f"ball_{tag}", m(TOE), tail=m((0.1, 0.02, 0.2)))
    face = 127 - len(s)
    for i in range(face):
        # Face bones on a shell in front of the head, lower ones on the jaw.
        a = -0.9 + 1.8 * ((i * 0.618034) % 1.0)
        h = 1.53 + 0.15 * (i / max(1, face - 1))
        position = (0.075 * math.sin(a), h, 0.01 + 0.085 * math.cos(a))
        s.add(f"face{i:02d}", "jaw" if h < 1.575 else "head", position, tail=position)
    assert len(s) == 127
    return s.finish()


SMPL_JOINT_NAMES = [
    "Pelvis", "L_Hip", "R_Hip", "Spine1", "L_Knee", "R_Knee", "Spine2",
    "L_Ankle", "R_Ankle", "Spine3", "L_Foot", "R_Foot", "Neck", "L_Collar",
    "R_Collar", "Head", "L_Shoulder", "R_Shoulder", "L_Elbow", "R_Elbow",
    "L_Wrist", "R_Wrist",
]
SMPL_PARENTS = [-1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 12, 13, 14, 16, 17, 18, 19]


def smpl_skeleton():
    spots = {
        "Pelvis": PELVIS, "L_Hip": HIP, "Spine1": SPINE[0], "L_Knee": KNEE, "Spine2": SPINE[2],
        "L_Ankle": ANKLE, "Spine3": SPINE[3], "L_Foot": BALL, "Neck": NECK, "L_Collar": COLLAR,
        "Head": HEAD, "L_Shoulder": SHOULDER, "L_Elbow": ELBOW, "L_Wrist": WRIST,
    }
    tails = {"Pelvis": SPINE[0], "Head": (0.0, 1.74, 0.02), "L_Foot": TOE, "L_Wrist": HAND_TIP}
    s = Skeleton()
    for name, parent in zip(SMPL_JOINT_NAMES, SMPL_PARENTS):
        side = -1 if name.startswith("R_") else 1
        key = "L_" + name[2:] if side < 0 else name
        tail = tails.get(key)
        s.add(name, None if parent < 0 else SMPL_JOINT_NAMES[parent], _mirror(spots[key], side),
              tail=None if tail is None else _mirror(tail, side))
    return s.finish()


# ---------------------------------------------------------------------------
# The body surface
# ---------------------------------------------------------------------------


class Part:
    """A closed capsule from `a` to `b`: `rings` rings of `segments` vertices
    between two poles; `depth` squashes it front to back; its skin may use
    the bones named in `bones`."""

    def __init__(self, a, b, radius, rings, segments, bones, depth=1.0, taper=1.0):
        self.a, self.b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
        self.radius, self.rings, self.segments = radius, rings, segments
        self.bones, self.depth, self.taper = bones, depth, taper

    @property
    def vertex_count(self):
        return self.rings * self.segments + 2


def _capsule(part):
    axis = part.b - part.a
    length = float(np.linalg.norm(axis))
    d = axis / length
    ref = np.array([1.0, 0.0, 0.0]) if abs(d[0]) < 0.9 else np.array([0.0, 0.0, 1.0])
    v = np.cross(d, ref)
    v /= np.linalg.norm(v)
    u = np.cross(v, d)
    # Hemispherical ends of the radius over a cylinder: s runs pole to pole.
    r0, r1 = part.radius, part.radius * part.taper
    cap = min(r0, r1, 0.45 * length)
    theta = np.linspace(0.0, math.pi, part.rings + 2)[1:-1]
    s = 0.5 * (1.0 - np.cos(theta))                     # 0..1 along the axis
    along = -cap + s * (length + 2.0 * cap)
    t = np.clip(along / length, 0.0, 1.0)
    radius = (r0 + (r1 - r0) * t) * np.where(along < 0, np.sqrt(np.clip(1 - (along / cap) ** 2, 0, 1)), 1.0)
    over = along - length
    radius = radius * np.where(over > 0, np.sqrt(np.clip(1 - (over / cap) ** 2, 0, 1)), 1.0)
    phi = 2.0 * math.pi * np.arange(part.segments) / part.segments
    ring = (np.cos(phi)[:, None] * u + part.depth * np.sin(phi)[:, None] * v)   # (S, 3)
    centres = part.a + along[:, None] * d                                        # (R, 3)
    verts = centres[:, None, :] + radius[:, None, None] * ring[None, :, :]
    verts = verts.reshape(-1, 3)
    poles = np.stack([part.a - cap * d, part.b + cap * d])
    verts = np.concatenate([verts, poles])
    R, S = part.rings, part.segments
    faces = []
    for k in range(R - 1):
        for i in range(S):
            i1 = (i + 1) % S
            p00, p01 = k * S + i, k * S + i1
            p10, p11 = (k + 1) * S + i, (k + 1) * S + i1
            faces += [(p00, p10, p11), (p00, p11, p01)]
    south, north = R * S, R * S + 1
    last = (R - 1) * S
    for i in range(S):
        i1 = (i + 1) % S
        faces += [(south, i1, i), (north, last + i, last + i1)]
    return verts, np.asarray(faces, dtype=np.int64)


def _limb_parts(side, tag, arm_bones, leg_bones, hand_parts):
    m = lambda p: _mirror(p, side)  # noqa: E731
    parts = [
        Part(m(SHOULDER), m(ELBOW), 0.05, 36, 28, arm_bones["upper"], taper=0.85),
        Part(m(ELBOW), m(WRIST), 0.042, 36, 24, arm_bones["lower"], taper=0.78),
        Part(m(HIP), m(KNEE), 0.085, 40, 32, leg_bones["upper"], taper=0.68),
        Part(m(KNEE), m(ANKLE), 0.058, 40, 28, leg_bones["lower"], taper=0.7),
        Part(m((0.1, 0.05, -0.05)), m((0.1, 0.035, 0.17)), 0.045, 24, 20, leg_bones["foot"], depth=0.6),
    ]
    return parts + hand_parts(m, tag)


def body_parts(kind):
    """The capsules of the body and the bones each may be skinned to."""
    if kind == "sam3d":
        torso_bones = ["pelvis", "spine0", "spine1", "spine2", "spine3", "thigh_l", "thigh_r",
                       "clavicle_l", "clavicle_r", "upperarm_l", "upperarm_r", "neck0"]
        neck_bones = ["spine3", "neck0", "neck1", "head", "clavicle_l", "clavicle_r"]
        head_bones = ["neck1", "head", "jaw", "eye_l", "eye_r"]

        def arm(tag):
            return {"upper": [f"clavicle_{tag}", f"upperarm_{tag}", f"upperarm_twist1_{tag}",
                              f"upperarm_twist2_{tag}", f"forearm_{tag}", "spine3"],
                    "lower": [f"upperarm_twist2_{tag}", f"forearm_{tag}", f"forearm_twist1_{tag}",
                              f"forearm_twist2_{tag}", f"hand_{tag}"]}

        def leg(tag):
            return {"upper": ["pelvis", "spine0", f"thigh_{tag}", f"thigh_twist1_{tag}",
                              f"thigh_twist2_{tag}", f"calf_{tag}"],
                    "lower": [f"thigh_twist2_{tag}", f"calf_{tag}", f"calf_twist1_{tag}",
                              f"calf_twist2_{tag}", f"foot_{tag}"],
                    "foot": [f"calf_twist2_{tag}", f"foot_{tag}", f"ball_{tag}", f"toe_{tag}"]}

        def hand(m, tag):
            parts = [Part(m((0.25, 0.9, 0.012)), m((0.256, 0.84, 0.015)), 0.03, 16, 20,
                          [f"forearm_twist2_{tag}", f"hand_{tag}"] + [f"finger{f}_0_{tag}" for f in range(5)],
                          depth=0.55)]
            for f in range(len(FINGERS)):
                base, direction, length = finger(f, 1 if tag == "l" else -1)
                parts.append(Part(base, base + direction * length, 0.009, 14, 10,
                                  [f"hand_{tag}"] + [f"finger{f}_{k}_{tag}" for k in range(4)]))
            return parts
    else:
        torso_bones = ["Pelvis", "Spine1", "Spine2", "Spine3", "L_Hip", "R_Hip", "L_Collar",
                       "R_Collar", "L_Shoulder", "R_Shoulder", "Neck"]
        neck_bones = ["Spine3", "Neck", "Head", "L_Collar", "R_Collar"]
        head_bones = ["Neck", "Head"]

        def arm(tag):
            t = tag.upper()
            return {"upper": [f"{t}_Collar", f"{t}_Shoulder", f"{t}_Elbow", "Spine3"],
                    "lower": [f"{t}_Shoulder", f"{t}_Elbow", f"{t}_Wrist"]}

        def leg(tag):
            t = tag.upper()
            return {"upper": ["Pelvis", "Spine1", f"{t}_Hip", f"{t}_Knee"],
                    "lower": [f"{t}_Hip", f"{t}_Knee", f"{t}_Ankle"],
                    "foot": [f"{t}_Knee", f"{t}_Ankle", f"{t}_Foot"]}

        def hand(m, tag):
            t = tag.upper()
            return [Part(m((0.25, 0.9, 0.012)), m(HAND_TIP), 0.03, 16, 16, [f"{t}_Elbow", f"{t}_Wrist"], depth=0.5)]

    parts = [
        Part((0.0, 0.82, 0.0), (0.0, 1.43, 0.0), 0.155, 0, 48, torso_bones, depth=0.62, taper=1.1),
        Part((0.0, 1.4, 0.0), (0.0, 1.53, 0.01), 0.055, 16, 24, neck_bones),
        Part((0.0, 1.55, 0.015), (0.0, 1.7, 0.02), 0.092, 0, 40 if kind == "sam3d" else 24, head_bones, depth=1.1),
    ]
    for side, tag in ((1, "l"), (-1, "r")):
        parts += _limb_parts(side, tag, arm(tag), leg(tag), hand)
    if kind != "sam3d":
        # SMPL's mesh is about a third of MHR's.
        for part in parts:
            part.rings = max(4, round(part.rings * 0.62)) if part.rings else 0
            part.segments = max(8, round(part.segments * 0.72))
    return parts


def _fit_rings(parts, total, fitted):
    """Give the parts in `fitted` (whose rings are 0) ring counts that make
    the body exactly `total` vertices."""
    fixed = sum(p.vertex_count for i, p in enumerate(parts) if i not in fitted)
    left = total - fixed
    a, b = (parts[i] for i in fitted)
    share = 0.62 if a.radius > b.radius else 0.38
    wanted = b.segments
    for segments in sorted(range(wanted - 8, wanted + 9), key=lambda s: abs(s - wanted)):
        for ra in range(int(share * left / a.segments), 4, -1):
            rest = left - (ra * a.segments + 2) - 2
            if rest > 0 and rest % segments == 0 and rest // segments > 4:
                a.rings, b.rings, b.segments = ra, rest // segments, segments
                return
    raise ValueError(f"cannot make a body of exactly {total} vertices from these parts")


def _segment_distances(points, heads, tails):
    """(V, 3) points, (B, 3) segments -> (V, B) distances."""
    ab = tails - heads
    length2 = np.maximum((ab * ab).sum(axis=1), 1e-12)
    ap = points[:, None, :] - heads[None, :, :]
    t = np.clip((ap * ab[None]).sum(axis=2) / length2[None], 0.0, 1.0)
    nearest = heads[None] + t[..., None] * ab[None]
    return np.linalg.norm(points[:, None, :] - nearest, axis=2)


def build_body(skeleton, kind, total):
    """Positions (V,3), normals (V,3), faces (T,3) uint32, and the skin as
    joints (V,8) and weights (V,8), strongest first, each row summing to 1,
    with at most eight influences."""
    parts = body_parts(kind)
    _fit_rings(parts, total, fitted=(0, 2))
    verts, faces, joints, weights = [], [], [], []
    base = 0
    for part in parts:
        v, f = _capsule(part)
        bones = np.array([skeleton.index(n) for n in part.bones])
        d = _segment_distances(v, skeleton.positions[bones], skeleton.tails[bones])
        # Influence falls off with the distance beyond the nearest bone's.
        w = np.exp(-0.5 * ((d - d.min(axis=1, keepdims=True)) / 0.028) ** 2)
        w[w < 0.02] = 0.0
        order = np.argsort(-w, axis=1, kind="stable")[:, :8]
        top = np.take_along_axis(w, order, axis=1)
        pad = 8 - top.shape[1]
        jt = np.pad(bones[order], ((0, 0), (0, pad)))
        top = np.pad(top, ((0, 0), (0, pad)))
        top /= top.sum(axis=1, keepdims=True)
        jt[top == 0] = 0
        verts.append(v)
        faces.append(f + base)
        joints.append(jt)
        weights.append(top)
        base += len(v)
    positions = np.concatenate(verts).astype(np.float32)
    faces = np.concatenate(faces).astype(np.uint32)
    joints = np.concatenate(joints).astype(np.uint16)
    weights = np.concatenate(weights).astype(np.float32)
    weights /= weights.sum(axis=1, keepdims=True)
    assert len(positions) == total, len(positions)
    return positions, vertex_normals(positions, faces), faces, joints, weights


def vertex_normals(positions, faces):
    p = positions.astype(np.float64)
    fn = np.cross(p[faces[:, 1]] - p[faces[:, 0]], p[faces[:, 2]] - p[faces[:, 0]])
    n = np.zeros_like(p)
    for k in range(3):
        np.add.at(n, faces[:, k], fn)
    n /= np.maximum(np.linalg.norm(n, axis=1, keepdims=True), 1e-9)
    return n.astype(np.float32)


def face_expressions(positions, count=SAM3D_EXPRESSIONS):
    """(count, V, 3) morph target offsets in metres: each a smooth bump of a
    few millimetres on the front of the face, dense like the real basis."""
    p = positions.astype(np.float64)
    out = np.zeros((count, len(p), 3), dtype=np.float32)
    centre = np.array([0.0, 1.62, 0.015])
    rel = p - centre
    on_face = (np.linalg.norm(rel, axis=1) < 0.13) & (rel[:, 2] > 0.0)
    outward = rel / np.maximum(np.linalg.norm(rel, axis=1, keepdims=True), 1e-9)
    for e in range(count):
        a = -1.1 + 2.2 * ((e * 0.618034) % 1.0)
        h = -0.07 + 0.13 * ((e * 0.381966 + 0.2) % 1.0)
        spot = centre + np.array([0.09 * math.sin(a), h, 0.09 * math.cos(a)])
        falloff = np.exp(-0.5 * (np.linalg.norm(p - spot, axis=1) / 0.02) ** 2) * on_face
        amount = 0.004 + 0.004 * ((e * 0.7548) % 1.0)
        direction = outward if e % 3 else np.array([0.0, -1.0, 0.0])
        out[e] = (direction * (falloff * amount)[:, None]).astype(np.float32)
    return out


# ---------------------------------------------------------------------------
# Motion
# ---------------------------------------------------------------------------


def walk(skeleton, num_frames, fps, path_offset=(0.0, 0.0), speed=1.1, phase=0.0):
    """A walk from the origin along +Z, swaying sideways: (F, J, 4) rotations of
    each joint relative to its rest, in world-aligned frames (as SMPL's),
    and (F, 3) world positions of the first joint."""
    t = np.arange(num_frames, dtype=np.float64) / float(fps)
    cadence = 2.0 * math.pi * 0.9 * t + phase          # a stride pair every 1.1 s
    s = np.sin(cadence)
    names = skeleton.names
    rotations = np.zeros((num_frames, len(names), 4))
    rotations[..., 3] = 1.0

    def put(name, q):
        if name in names:
            rotations[:, names.index(name)] = q

    x_axis, y_axis, z_axis = (1, 0, 0), (0, 1, 0), (0, 0, 1)
    sam3d = "thigh_l" in names
    hip, knee, ankle = ("thigh", "calf", "foot") if sam3d else ("Hip", "Knee", "Ankle")
    shoulder, elbow = ("upperarm", "forearm") if sam3d else ("Shoulder", "Elbow")
    for side, tag in ((1, "l"), (-1, "r")):
        n = (lambda b: f"{b}_{tag}") if sam3d else (lambda b: f"{tag.upper()}_{b}")
        swing = s * side
        put(n(hip), quat_about(x_axis, -0.42 * swing))
        put(n(knee), quat_about(x_axis, 0.75 * np.maximum(-np.sin(cadence + 0.6) * side, 0.0) + 0.05))
        put(n(ankle), quat_about(x_axis, -0.18 * np.cos(cadence) * side))
        put(n(shoulder), quat_mul(quat_about(z_axis, np.full_like(s, 0.08 * side)), quat_about(x_axis, 0.38 * swing)))
        put(n(elbow), quat_about(x_axis, -0.25 - 0.2 * np.maximum(swing, 0.0)))
        if sam3d:
            for f in range(5):
                for k in range(1, 4):
                    put(f"finger{f}_{k}_{tag}", quat_about(x_axis, -(0.25 + 0.1 * np.sin(cadence + f))))
    yaw = 0.25 * np.cos(0.5 * t) * 0.5
    put("pelvis" if sam3d else "Pelvis", quat_mul(quat_about(y_axis, yaw + 0.12 * s), quat_about(x_axis, np.full_like(s, 0.04))))
    put("spine1" if sam3d else "Spine2", quat_about(y_axis, -0.1 * s))
    put("head" if sam3d else "Head", quat_about(y_axis, -0.08 * s + 0.1 * np.sin(0.7 * t)))
    if sam3d:
        put("jaw", quat_about(x_axis, 0.06 + 0.05 * np.sin(3.0 * t)))
    root = np.zeros((num_frames, 3))
    root[:, 0] = path_offset[0] + 0.35 * np.sin(0.45 * t)
    root[:, 2] = path_offset[1] + speed * t
    # Up by what the swinging feet would otherwise dip below the floor.
    root[:, 1] = 0.02 + 0.025 * np.abs(np.cos(cadence))
    heading = np.arctan2(np.gradient(root[:, 0]) if num_frames > 1 else 0.0, np.gradient(root[:, 2]) if num_frames > 1 else 1.0)
    first = quat_about(y_axis, heading)
    rotations[:, 0] = quat_mul(first, rotations[:, 0])
    return rotations, root


def forward_kinematics(skeleton, rotations, root_position):
    """World-aligned local rotations -> (F, J, 3) joint positions and (F, J, 4)
    world rotations, SMPL style: a joint's offset to its parent turns with
    the parent."""
    F, J = rotations.shape[:2]
    g_rot = np.zeros((F, J, 4))
    g_pos = np.zeros((F, J, 3))
    rest = skeleton.positions
    for j in range(J):
        p = skeleton.parents[j]
        if p < 0:
            g_rot[:, j] = rotations[:, j]
            g_pos[:, j] = rest[j] + root_position
        else:
            g_rot[:, j] = quat_mul(g_rot[:, p], rotations[:, j])
            g_pos[:, j] = g_pos[:, p] + quat_rotate(g_rot[:, p], rest[j] - rest[p])
    return g_pos, g_rot


# ---------------------------------------------------------------------------
# Binary glTF
# ---------------------------------------------------------------------------

FLOAT, UBYTE, USHORT, UINT = 5126, 5121, 5123, 5125
ARRAY_BUFFER, ELEMENT_ARRAY_BUFFER = 34962, 34963


class GlbBuffer:
    def __init__(self):
        self.data = bytearray()
        self.views, self.accessors = [], []

    def add(self, array, component, kind, target=None, bounds=False):
        array = np.ascontiguousarray(array)
        self.data.extend(b"\x00" * ((-len(self.data)) % 4))
        view = {"buffer": 0, "byteOffset": len(self.data), "byteLength": array.nbytes}
        if target is not None:
            view["target"] = target
        self.data.extend(array.tobytes())
        self.views.append(view)
        width = {"SCALAR": 1, "VEC3": 3, "VEC4": 4, "MAT4": 16}[kind]
        accessor = {"bufferView": len(self.views) - 1, "componentType": component,
                    "count": int(array.size // width), "type": kind}
        if bounds:
            flat = array.reshape(-1, width)
            cast = float if component == FLOAT else int
            accessor["min"] = [cast(x) for x in flat.min(axis=0)]
            accessor["max"] = [cast(x) for x in flat.max(axis=0)]
        self.accessors.append(accessor)
        return len(self.accessors) - 1

    def glb(self, gltf):
        gltf["accessors"] = self.accessors
        gltf["bufferViews"] = self.views
        binary = bytes(self.data) + b"\x00" * ((-len(self.data)) % 4)
        gltf["buffers"] = [{"byteLength": len(binary)}]
        js = json.dumps(gltf, separators=(",", ":")).encode("utf-8")
        js += b" " * ((-len(js)) % 4)
        total = 12 + 8 + len(js) + 8 + len(binary)
        return (struct.pack("<4sII", b"glTF", 2, total) + struct.pack("<II", len(js), 0x4E4F534A) + js
                + struct.pack("<II", len(binary), 0x004E4942) + binary)


def _inverse_bind(bind_pos, bind_rot):
    """(J, 16) column-major inverses of the bind transforms."""
    m = np.zeros((len(bind_pos), 4, 4))
    r_inv = quat_to_matrix(quat_conj(bind_rot))
    m[:, :3, :3] = r_inv
    m[:, :3, 3] = -np.einsum("jab,jb->ja", r_inv, bind_pos)
    m[:, 3, 3] = 1.0
    return np.transpose(m, (0, 2, 1)).reshape(-1, 16).astype(np.float32)


def bind_pose(skeleton):
    """Each bone's bind rotation points its Y axis along the bone (as the
    real rig's bones are oriented); positions are the rest positions."""
    rot = np.zeros((len(skeleton), 4))
    for j in range(len(skeleton)):
        d = skeleton.tails[j] - skeleton.positions[j]
        rot[j] = quat_between((0.0, 1.0, 0.0), d) if np.linalg.norm(d) > 1e-6 else (0.0, 0.0, 0.0, 1.0)
    return skeleton.positions.copy(), rot


def locals_from_globals(parents, g_pos, g_rot):
    """Global (…, J) transforms -> local translation and rotation of each bone
    under its parent (the root's are its globals)."""
    t = np.array(g_pos, dtype=np.float64)
    q = np.array(g_rot, dtype=np.float64)
    lt, lq = t.copy(), q.copy()
    for j, p in enumerate(parents):
        if p >= 0:
            inv = quat_conj(q[..., p, :])
            lt[..., j, :] = quat_rotate(inv, t[..., j, :] - t[..., p, :])
            lq[..., j, :] = quat_mul(inv, q[..., j, :])
    return lt, lq


def sam3d_glb(tracks, fps, expressions=True):
    """SAM 3D Body's GLB. tracks: one dict per person, {"rotations": (F,127,4)
    world-aligned local rotations, "root": (F,3) world position of bone 0,
    "frames": (F,) frame numbers the person is seen in, "width": shape factor
    of the body (1 = average), "expressions": (F,72) morph weights or None}."""
    if not tracks:
        raise ValueError("nothing to write: no tracked person")
    skeleton = sam3d_skeleton()
    nj = len(skeleton)
    positions, normals, faces, joints, weights = build_body(skeleton, "sam3d", SAM3D_VERTICES)
    bind_pos, bind_rot = bind_pose(skeleton)
    bind_t, bind_q = locals_from_globals(skeleton.parents, bind_pos, bind_rot)
    use_set1 = bool((weights[:, 4:] > 0).any())

    buf = GlbBuffer()
    indices = buf.add(faces.reshape(-1), UINT, "SCALAR", target=ELEMENT_ARRAY_BUFFER)
    j0 = buf.add(joints[:, :4], USHORT, "VEC4", target=ARRAY_BUFFER)
    w0 = buf.add(weights[:, :4], FLOAT, "VEC4", target=ARRAY_BUFFER)
    j1 = buf.add(joints[:, 4:], USHORT, "VEC4", target=ARRAY_BUFFER) if use_set1 else None
    w1 = buf.add(weights[:, 4:], FLOAT, "VEC4", target=ARRAY_BUFFER) if use_set1 else None
    ibm = buf.add(_inverse_bind(bind_pos, bind_rot), FLOAT, "MAT4")
    # Morph targets without bounds, as the real writer adds them.
    morphs = [buf.add(e, FLOAT, "VEC3", target=ARRAY_BUFFER) for e in face_expressions(positions)] \
        if expressions else []

    nodes, meshes, skins, animations, roots = [], [], [], [], []
    for ti, track in enumerate(tracks):
        rotations = np.asarray(track["rotations"], dtype=np.float64)
        frames = np.asarray(track.get("frames", np.arange(len(rotations))))
        person = {"name": f"track{ti:02d}", "children": []}
        nodes.append(person)
        roots.append(len(nodes) - 1)
        bone_nodes = []
        for j in range(nj):
            nodes.append({"name": f"bone_{j:03d}", "translation": [float(x) for x in bind_t[j]],
                          "rotation": [float(x) for x in bind_q[j]], "scale": [1.0, 1.0, 1.0]})
            bone_nodes.append(len(nodes) - 1)
        for j, p in enumerate(skeleton.parents):
            if p >= 0:
                nodes[bone_nodes[p]].setdefault("children", []).append(bone_nodes[j])
            else:
                person["children"].append(bone_nodes[j])
        skins.append({"joints": bone_nodes, "inverseBindMatrices": ibm, "skeleton": bone_nodes[0]})

        width = float(track.get("width", 1.0))
        # Another person's shape: the surface moved out along its normals.
        shaped = positions + normals * np.float32(0.05 * (width - 1.0))
        attributes = {"POSITION": buf.add(shaped, FLOAT, "VEC3", target=ARRAY_BUFFER, bounds=True),
                      "NORMAL": buf.add(vertex_normals(shaped, faces), FLOAT, "VEC3", target=ARRAY_BUFFER),
                      "JOINTS_0": j0, "WEIGHTS_0": w0}
        if use_set1:
            attributes.update({"JOINTS_1": j1, "WEIGHTS_1": w1})
        primitive = {"attributes": attributes, "indices": indices, "mode": 4}
        mesh = {"primitives": [primitive]}
        if morphs:
            primitive["targets"] = [{"POSITION": a} for a in morphs]
            mesh["weights"] = [0.0] * len(morphs)
        meshes.append(mesh)
        nodes.append({"name": f"track{ti:02d}_mesh", "mesh": len(meshes) - 1, "skin": len(skins) - 1})
        mesh_node = len(nodes) - 1
        person["children"].append(mesh_node)

        g_pos, g_rot = forward_kinematics(skeleton, rotations, np.asarray(track["root"], dtype=np.float64))
        # The real writer gets its globals from predicted joints: they wobble
        # by a fraction of a millimetre, so every bone's translation is keyed.
        wobble = 5e-5 * np.sin(np.arange(len(frames))[:, None, None] * 0.9 + np.arange(nj)[None, :, None]
                                + np.arange(3)[None, None, :])
        g_pos = g_pos + wobble
        g_rot = quat_mul(g_rot, bind_rot[None])
        lt, lq = locals_from_globals(skeleton.parents, g_pos, g_rot)
        lq = sign_continuous(lq)
        lq[0] *= np.where((lq[0] * bind_q).sum(axis=-1) < 0, -1.0, 1.0)[:, None]
        lq = sign_continuous(lq)
        lq /= np.linalg.norm(lq, axis=-1, keepdims=True)

        times = buf.add((frames / float(fps)).astype(np.float32), FLOAT, "SCALAR", bounds=True)
        samplers, channels = [], []

        def key(node, path, values, kind):
            if (np.ptp(values, axis=0) < 1e-6).all():
                nodes[node][path] = [float(x) for x in values[0]]
                return
            samplers.append({"input": times, "output": buf.add(values.astype(np.float32), FLOAT, kind),
                             "interpolation": "LINEAR"})
            channels.append({"sampler": len(samplers) - 1, "target": {"node": node, "path": path}})

        for j in range(nj):
            key(bone_nodes[j], "translation", lt[:, j], "VEC3")
            key(bone_nodes[j], "rotation", lq[:, j], "VEC4")
            key(bone_nodes[j], "scale", np.ones((len(frames), 3)), "VEC3")
        if morphs:
            expr = track.get("expressions")
            if expr is None:
                expr = expression_weights(len(frames), fps, seed=ti)
            out = buf.add(np.asarray(expr, dtype=np.float32).reshape(-1), FLOAT, "SCALAR")
            samplers.append({"input": times, "output": out, "interpolation": "LINEAR"})
            channels.append({"sampler": len(samplers) - 1, "target": {"node": mesh_node, "path": "weights"}})
        animations.append({"name": f"track{ti:02d}", "samplers": samplers, "channels": channels})

    gltf = {"asset": {"version": "2.0", "generator": "ComfyUI-SAM3DBody"}, "scene": 0,
            "scenes": [{"nodes": roots}], "nodes": nodes, "meshes": meshes, "skins": skins,
            "animations": animations}
    return buf.glb(gltf)


def expression_weights(num_frames, fps, seed=0):
    """(F, 72) morph weights: slow, overlapping movements of the face."""
    t = np.arange(num_frames, dtype=np.float64)[:, None] / float(fps)
    e = np.arange(SAM3D_EXPRESSIONS, dtype=np.float64)[None, :]
    rate = 0.3 + 0.9 * ((e * 0.618034 + seed * 0.17) % 1.0)
    w = 0.5 + 0.5 * np.sin(2.0 * math.pi * rate * t + e * 1.3 + seed)
    return (w * np.where(e % 4 == 0, 0.9, 0.35)).astype(np.float32)


def smpl_glb(rotations, root_translation, fps):
    """GVHMR's SMPLToGLB file: rotations (F, 22, 4) local (SMPL) rotations,
    root_translation (F, 3) the pelvis' position."""
    skeleton = smpl_skeleton()
    rotations = np.asarray(rotations, dtype=np.float32)
    num_frames = rotations.shape[0]
    positions, normals, faces, joints, weights = build_body(skeleton, "smpl", SMPL_VERTICES)
    # The four strongest influences, renormalised, as the pack's _top_k_weights.
    joints4 = joints[:, :4].astype(np.uint8)
    weights4 = weights[:, :4] / weights[:, :4].sum(axis=1, keepdims=True)
    buf = GlbBuffer()
    pos = buf.add(positions, FLOAT, "VEC3", target=ARRAY_BUFFER, bounds=True)
    nrm = buf.add(normals, FLOAT, "VEC3", target=ARRAY_BUFFER)
    idx = buf.add(faces.reshape(-1).astype(np.uint16), USHORT, "SCALAR", target=ELEMENT_ARRAY_BUFFER, bounds=True)
    jnt = buf.add(joints4, UBYTE, "VEC4", target=ARRAY_BUFFER)
    wgt = buf.add(weights4.astype(np.float32), FLOAT, "VEC4", target=ARRAY_BUFFER)
    ibm = np.tile(np.eye(4, dtype=np.float32), (len(skeleton), 1, 1))
    ibm[:, :3, 3] = -skeleton.positions.astype(np.float32)
    ibm_acc = buf.add(np.transpose(ibm, (0, 2, 1)).copy(), FLOAT, "MAT4")
    times = buf.add(np.arange(num_frames, dtype=np.float32) / np.float32(fps), FLOAT, "SCALAR", bounds=True)
    tr = buf.add(np.asarray(root_translation, dtype=np.float32).reshape(num_frames, 3), FLOAT, "VEC3")
    nodes = [{"name": "Armature", "children": [len(skeleton) + 1, 1]}]
    for j, name in enumerate(skeleton.names):
        p = skeleton.parents[j]
        offset = skeleton.positions[j] - (skeleton.positions[p] if p >= 0 else 0.0)
        node = {"name": name, "translation": [float(x) for x in offset]}
        kids = [c + 1 for c in range(len(skeleton)) if skeleton.parents[c] == j]
        if kids:
            node["children"] = kids
        nodes.append(node)
    nodes.append({"name": "SMPLMesh", "mesh": 0, "skin": 0})
    samplers = [{"input": times, "output": tr, "interpolation": "LINEAR"}]
    channels = [{"sampler": 0, "target": {"node": 1, "path": "translation"}}]
    for j in range(len(skeleton)):
        samplers.append({"input": times, "output": buf.add(rotations[:, j].copy(), FLOAT, "VEC4"),
                         "interpolation": "LINEAR"})
        channels.append({"sampler": len(samplers) - 1, "target": {"node": j + 1, "path": "rotation"}})
    gltf = {
        "asset": {"version": "2.0", "generator": "ComfyUI-MotionCapture"}, "scene": 0,
        "scenes": [{"nodes": [0], "name": "Scene"}], "nodes": nodes,
        "meshes": [{"primitives": [{"attributes": {"POSITION": pos, "NORMAL": nrm, "JOINTS_0": jnt,
                                                   "WEIGHTS_0": wgt},
                                    "indices": idx, "mode": 4}], "name": "SMPLMesh"}],
        "skins": [{"inverseBindMatrices": ibm_acc, "joints": list(range(1, len(skeleton) + 1)),
                   "skeleton": 1, "name": "SMPLSkin"}],
        "animations": [{"name": "SMPLAnimation", "samplers": samplers, "channels": channels}],
    }
    return buf.glb(gltf)


def walking_people(people, num_frames, fps):
    """Tracks for sam3d_glb: `people` walkers side by side, 1.2 m apart."""
    skeleton = sam3d_skeleton()
    tracks = []
    for k in range(people):
        rotations, root = walk(skeleton, num_frames, fps, path_offset=(1.2 * k - 0.6 * (people - 1), 0.0),
                               phase=1.7 * k)
        tracks.append({"rotations": rotations, "root": root, "frames": np.arange(num_frames),
                       "width": 1.0 + 0.08 * k})
    return tracks


def smpl_walk(num_frames, fps):
    skeleton = smpl_skeleton()
    rotations, root = walk(skeleton, num_frames, fps)
    return rotations, root + skeleton.positions[0]


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write a synthetic body shaped like a real result.")
    parser.add_argument("shape", choices=["sam3d", "smpl"])
    parser.add_argument("output")
    parser.add_argument("--people", type=int, default=1)
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--fps", type=float, default=30.0)
    args = parser.parse_args(argv)
    if args.shape == "sam3d":
        data = sam3d_glb(walking_people(args.people, args.frames, args.fps), args.fps)
    else:
        rotations, root = smpl_walk(args.frames, args.fps)
        data = smpl_glb(rotations, root, args.fps)
    tmp = args.output + ".part"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
