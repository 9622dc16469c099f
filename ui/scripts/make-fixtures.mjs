#!/usr/bin/env node
// Writes test models for the viewer into the folder given as the only
// argument:
//   walk.glb           SMPL-sized skinned body (about 6,890 vertices, 24 joints
//                      in the SMPL hierarchy) with one 300-frame, 30 fps walk
//                      in place
//   stroll.glb         the same body walking 2.5 m forward along a gentle S,
//                      121 frames at 24 fps
//   static.glb         the same body without a skin, plus a pedestal block
//   rest_pose.glb      the skinned body without animation clips
// and, shaped like the real results (written by the stand-in nodes' own
// generator, tests/realrt/standins/movelta-standin-core/body_shapes.py, so
// they need a Python 3 with numpy: $MOVELTA_PYTHON, python3 or
// /usr/bin/python3):
//   sam3d_walk.glb     SAM 3D Body's GLB of one person: 127 bones, 18,439
//                      vertices, two influence sets, 72 animated face morph
//                      targets; a 300-frame, 30 fps walk over the ground (about
//                      18 MB)
//   sam3d_two.glb      the same of two people walking side by side, 96 frames
//                      at 24 fps
//   smpl_walk.glb      GVHMR's SMPLToGLB file: 22 SMPL joints, 6,890 vertices,
//                      uint8 joints, uint16 indices; 300 frames at 30 fps
// The body is a saturated orange so it stands out on a dark or transparent
// background. The GLB files are written directly (no DOM, no exporter).

import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

// ---------------------------------------------------------------------------
// Skeleton: SMPL joint names and parents, rest positions for a person about
// 1.7 m tall standing on y = 0, facing +z, left side on +x, arms hanging.

const JOINTS = [
  ["pelvis", -1, [0, 0.95, 0]],
  ["left_hip", 0, [0.09, 0.88, 0]],
  ["right_hip", 0, [-0.09, 0.88, 0]],
  ["spine1", 0, [0, 1.06, 0]],
  ["left_knee", 1, [0.1, 0.5, 0.01]],
  ["right_knee", 2, [-0.1, 0.5, 0.01]],
  ["spine2", 3, [0, 1.19, 0]],
  ["left_ankle", 4, [0.1, 0.08, -0.02]],
  ["right_ankle", 5, [-0.1, 0.08, -0.02]],
  ["spine3", 6, [0, 1.3, 0]],
  ["left_foot", 7, [0.1, 0.03, 0.1]],
  ["right_foot", 8, [-0.1, 0.03, 0.1]],
  ["neck", 9, [0, 1.46, 0]],
  ["left_collar", 9, [0.07, 1.41, 0]],
  ["right_collar", 9, [-0.07, 1.41, 0]],
  ["head", 12, [0, 1.55, 0.01]],
  ["left_shoulder", 13, [0.19, 1.42, 0]],
  ["right_shoulder", 14, [-0.19, 1.42, 0]],
  ["left_elbow", 16, [0.23, 1.14, -0.02]],
  ["right_elbow", 17, [-0.23, 1.14, -0.02]],
  ["left_wrist", 18, [0.25, 0.9, 0.01]],
  ["right_wrist", 19, [-0.25, 0.9, 0.01]],
  ["left_hand", 20, [0.26, 0.82, 0.02]],
  ["right_hand", 21, [-0.26, 0.82, 0.02]],
];
const J = Object.fromEntries(JOINTS.map(([name], i) => [name, i]));
const jointPos = (name) => JOINTS[J[name]][2];

// ---------------------------------------------------------------------------
// Small vector helpers.

const sub = (a, b) => [a[0] - b[0], a[1] - b[1], a[2] - b[2]];
const add = (a, b) => [a[0] + b[0], a[1] + b[1], a[2] + b[2]];
const scale = (a, s) => [a[0] * s, a[1] * s, a[2] * s];
const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
const length = (a) => Math.sqrt(dot(a, a));
const normalize = (a) => scale(a, 1 / length(a));
const clamp01 = (x) => Math.min(1, Math.max(0, x));

// ---------------------------------------------------------------------------
// Body surface: one closed capsule per body part, all merged into one mesh.
// Each vertex records its weights as a map joint index -> weight.

function capsule(mesh, { from, to, radius, depth = 1, rings, segments, weightsAt }) {
  const axisVec = sub(to, from);
  const len = length(axisVec);
  const d = normalize(axisVec);
  // u points sideways (x where possible), v completes the frame; depth
  // squashes the cross-section along v (front to back for the torso).
  const ref = Math.abs(d[0]) < 0.9 ? [1, 0, 0] : [0, 0, 1];
  const v = normalize(cross(d, ref));
  const u = cross(v, d);

  const capRings = Math.max(2, Math.round(rings / 4));
  const profile = []; // [axial position s, ring radius]
  for (let i = 1; i <= capRings; i++) {
    const phi = -Math.PI / 2 + (i / (capRings + 1)) * (Math.PI / 2);
    profile.push([radius * Math.sin(phi), radius * Math.cos(phi)]);
  }
  for (let i = 0; i <= rings; i++) profile.push([(i / rings) * len, radius]);
  for (let i = capRings; i >= 1; i--) {
    const phi = Math.PI / 2 - (i / (capRings + 1)) * (Math.PI / 2);
    profile.push([len + radius * Math.sin(phi), radius * Math.cos(phi)]);
  }

  const point = (s, r, theta) =>
    add(add(from, scale(d, s)), add(scale(u, r * Math.cos(theta)), scale(v, r * depth * Math.sin(theta))));

  const bottom = mesh.addVertex(point(-radius, 0, 0), weightsAt(-radius, len));
  const firstRing = mesh.vertexCount();
  for (const [s, r] of profile) {
    for (let k = 0; k < segments; k++) {
      mesh.addVertex(point(s, r, (2 * Math.PI * k) / segments), weightsAt(s, len));
    }
  }
  const top = mesh.addVertex(point(len + radius, 0, 0), weightsAt(len + radius, len));

  const ring = (i, k) => firstRing + i * segments + (k % segments);
  for (let k = 0; k < segments; k++) mesh.triangles.push(bottom, ring(0, k + 1), ring(0, k));
  for (let i = 0; i + 1 < profile.length; i++) {
    for (let k = 0; k < segments; k++) {
      mesh.triangles.push(ring(i, k), ring(i, k + 1), ring(i + 1, k + 1));
      mesh.triangles.push(ring(i, k), ring(i + 1, k + 1), ring(i + 1, k));
    }
  }
  const last = profile.length - 1;
  for (let k = 0; k < segments; k++) mesh.triangles.push(top, ring(last, k), ring(last, k + 1));
}

// A limb segment from joint `start` to joint `end`: rigid on `start` in the
// middle, blended with the parent joint around its first end and with `end`
// around its second end.
function limbWeights(parent, start, end, blend = 0.04) {
  return (s, len) => {
    const fromParent = parent === null ? 1 : clamp01((s + blend) / (2 * blend));
    const toEnd = end === null ? 0 : clamp01((s - (len - blend)) / (2 * blend));
    const w = {};
    if (parent !== null) w[parent] = 1 - fromParent;
    w[start] = (w[start] ?? 0) + fromParent - toEnd;
    if (end !== null) w[end] = (w[end] ?? 0) + toEnd;
    return w;
  };
}

// The trunk follows the spine chain by height.
function spineWeights(from) {
  const chain = ["pelvis", "spine1", "spine2", "spine3", "neck"].map((n) => [J[n], jointPos(n)[1]]);
  return (s) => {
    const y = from[1] + s;
    if (y <= chain[0][1]) return { [chain[0][0]]: 1 };
    for (let i = 0; i + 1 < chain.length; i++) {
      const [a, ya] = chain[i];
      const [b, yb] = chain[i + 1];
      if (y <= yb) {
        const t = (y - ya) / (yb - ya);
        return { [a]: 1 - t, [b]: t };
      }
    }
    return { [chain[chain.length - 1][0]]: 1 };
  };
}

function buildBody() {
  const positions = [];
  const weights = [];
  const mesh = {
    triangles: [],
    vertexCount: () => positions.length,
    addVertex(p, w) {
      positions.push(p);
      weights.push(w);
      return positions.length - 1;
    },
  };

  const limb = (a, b, radius, rings, segments, parent, end, tip) =>
    capsule(mesh, {
      from: jointPos(a),
      to: tip ?? jointPos(b),
      radius,
      rings,
      segments,
      weightsAt: limbWeights(parent === null ? null : J[parent], J[a], end === null ? null : J[end]),
    });

  // Trunk, neck and head.
  const trunkFrom = [0, 0.9, 0];
  capsule(mesh, {
    from: trunkFrom,
    to: [0, 1.4, 0],
    radius: 0.15,
    depth: 0.65,
    rings: 20,
    segments: 24,
    weightsAt: spineWeights(trunkFrom),
  });
  limb("neck", "head", 0.055, 6, 12, "spine3", "head");
  capsule(mesh, {
    from: [0, 1.58, 0.01],
    to: [0, 1.62, 0.01],
    radius: 0.095,
    rings: 12,
    segments: 24,
    weightsAt: () => ({ [J.head]: 1 }),
  });

  for (const side of ["left", "right"]) {
    const n = (name) => `${side}_${name}`;
    const sx = side === "left" ? 1 : -1;
    // Shoulder girdle from the collar to the shoulder, then the arm.
    limb(n("collar"), n("shoulder"), 0.06, 6, 16, "spine3", n("shoulder"));
    limb(n("shoulder"), n("elbow"), 0.048, 16, 16, n("collar"), n("elbow"));
    limb(n("elbow"), n("wrist"), 0.04, 16, 16, n("shoulder"), n("wrist"));
    limb(n("wrist"), n("hand"), 0.035, 8, 12, n("elbow"), null, add(jointPos(n("hand")), [0.005 * sx, -0.06, 0]));
    // Leg.
    limb(n("hip"), n("knee"), 0.08, 22, 20, "pelvis", n("knee"));
    limb(n("knee"), n("ankle"), 0.056, 22, 20, n("hip"), n("ankle"));
    limb(n("ankle"), n("foot"), 0.045, 8, 16, n("knee"), n("foot"), add(jointPos(n("foot")), [0, 0, 0.08]));
  }
  return { positions, weights, triangles: mesh.triangles };
}

function vertexNormals(positions, triangles) {
  const normals = positions.map(() => [0, 0, 0]);
  for (let t = 0; t < triangles.length; t += 3) {
    const [a, b, c] = [triangles[t], triangles[t + 1], triangles[t + 2]];
    const n = cross(sub(positions[b], positions[a]), sub(positions[c], positions[a]));
    for (const i of [a, b, c]) normals[i] = add(normals[i], n);
  }
  return normals.map(normalize);
}

// Four strongest influences, normalised so that their float32 sum is 1;
// unused slots stay joint 0 with weight 0.
function packSkin(weights) {
  const joints = new Uint8Array(weights.length * 4);
  const values = new Float32Array(weights.length * 4);
  weights.forEach((w, i) => {
    const top = Object.entries(w)
      .map(([j, x]) => [Number(j), x])
      .filter(([, x]) => x > 1e-4)
      .sort((a, b) => b[1] - a[1])
      .slice(0, 4);
    const total = top.reduce((s, [, x]) => s + x, 0);
    let rest = 1;
    for (let k = 0; k < 4; k++) {
      if (k < top.length) {
        joints[i * 4 + k] = top[k][0];
        const x = k === top.length - 1 ? rest : Math.fround(top[k][1] / total);
        values[i * 4 + k] = x;
        rest = Math.fround(rest - x);
      }
    }
  });
  return { joints, values };
}

// ---------------------------------------------------------------------------
// Walk cycle: one stride a second, in place with a slow turn of the body, or
// going somewhere: the pelvis follows `travel` and faces along it.

const WALK = { fps: 30, frames: 300 };
const STROLL = {
  fps: 24,
  frames: 121,
  // Forward 0.5 m/s along z, swaying 0.4 m in x over the 5 s.
  travel: (t) => [0.4 * Math.sin((2 * Math.PI * t) / 5), 0, 0.5 * t],
  heading: (t) => Math.atan2(((0.4 * 2 * Math.PI) / 5) * Math.cos((2 * Math.PI * t) / 5), 0.5),
};

const axisAngle = ([x, y, z], a) => {
  const s = Math.sin(a / 2);
  return [x * s, y * s, z * s, Math.cos(a / 2)];
};
const X = [1, 0, 0];
const Y = [0, 1, 0];

function walkTracks({ travel, heading } = {}) {
  const phase = (t) => 2 * Math.PI * t; // one stride per second
  const tracks = [];
  const rotation = (joint, fn) => tracks.push({ joint: J[joint], path: "rotation", fn });
  rotation("pelvis", (t) => axisAngle(Y, heading ? heading(t) : 0.6 * Math.sin((2 * Math.PI * t) / 10)));
  rotation("left_hip", (t) => axisAngle(X, -0.45 * Math.sin(phase(t))));
  rotation("right_hip", (t) => axisAngle(X, 0.45 * Math.sin(phase(t))));
  rotation("left_knee", (t) => axisAngle(X, 0.7 * Math.max(0, Math.sin(phase(t) + 1.2))));
  rotation("right_knee", (t) => axisAngle(X, 0.7 * Math.max(0, Math.sin(phase(t) + 1.2 + Math.PI))));
  rotation("spine3", (t) => axisAngle(Y, 0.12 * Math.sin(phase(t))));
  rotation("left_shoulder", (t) => axisAngle(X, 0.55 * Math.sin(phase(t))));
  rotation("right_shoulder", (t) => axisAngle(X, -0.55 * Math.sin(phase(t))));
  rotation("left_elbow", (t) => axisAngle(X, -0.35 - 0.25 * Math.sin(phase(t))));
  rotation("right_elbow", (t) => axisAngle(X, -0.35 + 0.25 * Math.sin(phase(t))));
  tracks.push({
    joint: J.pelvis,
    path: "translation",
    fn: (t) => add(add(jointPos("pelvis"), travel ? travel(t) : [0, 0, 0]), [0, 0.02 * Math.cos(2 * phase(t)), 0]),
  });
  return tracks;
}

// ---------------------------------------------------------------------------
// GLB writer.

class GlbBuilder {
  constructor() {
    this.chunks = [];
    this.byteLength = 0;
    this.json = {
      asset: { version: "2.0", generator: "movelta test fixtures" },
      scene: 0,
      scenes: [{ nodes: [] }],
      nodes: [],
      meshes: [],
      materials: [],
      accessors: [],
      bufferViews: [],
      buffers: [],
    };
  }

  view(typed, target) {
    const pad = (4 - (this.byteLength % 4)) % 4;
    if (pad) {
      this.chunks.push(new Uint8Array(pad));
      this.byteLength += pad;
    }
    const bytes = new Uint8Array(typed.buffer, typed.byteOffset, typed.byteLength);
    const entry = { buffer: 0, byteOffset: this.byteLength, byteLength: bytes.byteLength };
    if (target) entry.target = target;
    this.chunks.push(bytes);
    this.byteLength += bytes.byteLength;
    this.json.bufferViews.push(entry);
    return this.json.bufferViews.length - 1;
  }

  accessor(typed, type, { target, withBounds = false, normalized = false } = {}) {
    const size = { SCALAR: 1, VEC3: 3, VEC4: 4, MAT4: 16 }[type];
    const componentType = typed instanceof Float32Array ? 5126 : typed instanceof Uint16Array ? 5123 : 5121;
    const entry = { bufferView: this.view(typed, target), componentType, count: typed.length / size, type };
    if (normalized) entry.normalized = true;
    if (withBounds) {
      entry.min = Array.from({ length: size }, () => Infinity);
      entry.max = Array.from({ length: size }, () => -Infinity);
      for (let i = 0; i < typed.length; i++) {
        const c = i % size;
        entry.min[c] = Math.min(entry.min[c], typed[i]);
        entry.max[c] = Math.max(entry.max[c], typed[i]);
      }
    }
    this.json.accessors.push(entry);
    return this.json.accessors.length - 1;
  }

  node(node, { root = false } = {}) {
    this.json.nodes.push(node);
    const index = this.json.nodes.length - 1;
    if (root) this.json.scenes[0].nodes.push(index);
    return index;
  }

  material(name, rgb) {
    this.json.materials.push({
      name,
      pbrMetallicRoughness: { baseColorFactor: [...rgb, 1], metallicFactor: 0, roughnessFactor: 0.55 },
    });
    return this.json.materials.length - 1;
  }

  toBytes() {
    for (const key of ["meshes", "materials", "accessors", "bufferViews"]) {
      if (this.json[key].length === 0) delete this.json[key];
    }
    this.json.buffers = [{ byteLength: this.byteLength }];
    const jsonBytes = new TextEncoder().encode(JSON.stringify(this.json));
    const jsonLength = Math.ceil(jsonBytes.length / 4) * 4;
    const binLength = Math.ceil(this.byteLength / 4) * 4;
    const total = 12 + 8 + jsonLength + 8 + binLength;
    const out = new Uint8Array(total);
    const dv = new DataView(out.buffer);
    dv.setUint32(0, 0x46546c67, true); // "glTF"
    dv.setUint32(4, 2, true);
    dv.setUint32(8, total, true);
    dv.setUint32(12, jsonLength, true);
    dv.setUint32(16, 0x4e4f534a, true); // "JSON"
    out.fill(0x20, 20, 20 + jsonLength);
    out.set(jsonBytes, 20);
    let at = 20 + jsonLength;
    dv.setUint32(at, binLength, true);
    dv.setUint32(at + 4, 0x004e4942, true); // "BIN\0"
    at += 8;
    for (const chunk of this.chunks) {
      out.set(chunk, at);
      at += chunk.byteLength;
    }
    return out;
  }
}

const ORANGE = [1.0, 0.32, 0.02];
const TEAL = [0.0, 0.55, 0.6];

function addBodyMesh(glb, body, { skinned }) {
  const positions = new Float32Array(body.positions.flat());
  const normals = new Float32Array(vertexNormals(body.positions, body.triangles).flat());
  const indices = new Uint16Array(body.triangles);
  const attributes = {
    POSITION: glb.accessor(positions, "VEC3", { target: 34962, withBounds: true }),
    NORMAL: glb.accessor(normals, "VEC3", { target: 34962 }),
  };
  if (skinned) {
    const { joints, values } = packSkin(body.weights);
    attributes.JOINTS_0 = glb.accessor(joints, "VEC4", { target: 34962 });
    attributes.WEIGHTS_0 = glb.accessor(values, "VEC4", { target: 34962 });
  }
  const material = glb.material("body", ORANGE);
  glb.json.meshes.push({
    name: "body",
    primitives: [{ attributes, indices: glb.accessor(indices, "SCALAR", { target: 34963 }), material }],
  });
  return glb.json.meshes.length - 1;
}

function skinnedBodyGlb(body, { motion }) {
  const glb = new GlbBuilder();
  const mesh = addBodyMesh(glb, body, { skinned: true });

  // Joint nodes carry their offset from the parent; rest rotations are identity.
  const jointNodes = JOINTS.map(([name, parent, pos]) => {
    const local = parent < 0 ? pos : sub(pos, JOINTS[parent][2]);
    return glb.node({ name, translation: local });
  });
  JOINTS.forEach(([, parent], i) => {
    if (parent >= 0) (glb.json.nodes[jointNodes[parent]].children ??= []).push(jointNodes[i]);
  });
  glb.json.scenes[0].nodes.push(jointNodes[0]);

  const inverseBind = new Float32Array(16 * JOINTS.length);
  JOINTS.forEach(([, , [x, y, z]], i) => {
    inverseBind.set([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -x, -y, -z, 1], i * 16);
  });
  glb.json.skins = [
    {
      name: "smpl",
      inverseBindMatrices: glb.accessor(inverseBind, "MAT4"),
      skeleton: jointNodes[0],
      joints: jointNodes,
    },
  ];
  glb.node({ name: "body", mesh, skin: 0 }, { root: true });

  if (motion) {
    const times = new Float32Array(motion.frames).map((_, k) => k / motion.fps);
    const input = glb.accessor(times, "SCALAR", { withBounds: true });
    const samplers = [];
    const channels = [];
    for (const { joint, path, fn } of walkTracks(motion)) {
      const values = new Float32Array(Array.from(times, (t) => fn(t)).flat());
      const output = glb.accessor(values, path === "rotation" ? "VEC4" : "VEC3");
      samplers.push({ input, output, interpolation: "LINEAR" });
      channels.push({ sampler: samplers.length - 1, target: { node: jointNodes[joint], path } });
    }
    glb.json.animations = [{ name: "walk", samplers, channels }];
  }
  return glb.toBytes();
}

function staticGlb(body) {
  const glb = new GlbBuilder();
  const mesh = addBodyMesh(glb, body, { skinned: false });
  glb.node({ name: "body", mesh }, { root: true });

  // A flat block in front of the feet, placed by a node transform, so the
  // bounds are a union of two boxes.
  const block = boxGeometry([0.5, 0.05, 0.3]);
  glb.json.meshes.push({
    name: "block",
    primitives: [
      {
        attributes: {
          POSITION: glb.accessor(block.positions, "VEC3", { target: 34962, withBounds: true }),
          NORMAL: glb.accessor(block.normals, "VEC3", { target: 34962 }),
        },
        indices: glb.accessor(block.indices, "SCALAR", { target: 34963 }),
        material: glb.material("block", TEAL),
      },
    ],
  });
  glb.node({ name: "block", mesh: 1, translation: [0, 0.025, 0.45] }, { root: true });
  return glb.toBytes();
}

function boxGeometry([w, h, d]) {
  const positions = [];
  const normals = [];
  const indices = [];
  const faces = [
    [[1, 0, 0], [0, 0, -1], [0, 1, 0]],
    [[-1, 0, 0], [0, 0, 1], [0, 1, 0]],
    [[0, 1, 0], [1, 0, 0], [0, 0, -1]],
    [[0, -1, 0], [1, 0, 0], [0, 0, 1]],
    [[0, 0, 1], [1, 0, 0], [0, 1, 0]],
    [[0, 0, -1], [-1, 0, 0], [0, 1, 0]],
  ];
  const half = [w / 2, h / 2, d / 2];
  for (const [n, a, b] of faces) {
    const base = positions.length / 3;
    for (const [sa, sb] of [[-1, -1], [1, -1], [1, 1], [-1, 1]]) {
      const p = add(add(n, scale(a, sa)), scale(b, sb)).map((c, i) => c * half[i]);
      positions.push(...p);
      normals.push(...n);
    }
    indices.push(base, base + 1, base + 2, base, base + 2, base + 3);
  }
  return {
    positions: new Float32Array(positions),
    normals: new Float32Array(normals),
    indices: new Uint16Array(indices),
  };
}

const BODY_SHAPES = fileURLToPath(
  new URL("../../tests/realrt/standins/movelta-standin-core/body_shapes.py", import.meta.url),
);

// The real-shaped bodies, as [file, arguments of body_shapes.py].
const REAL_SHAPES = [
  ["sam3d_walk.glb", ["sam3d", "--people", "1", "--frames", "300", "--fps", "30"]],
  ["sam3d_two.glb", ["sam3d", "--people", "2", "--frames", "96", "--fps", "24"]],
  ["smpl_walk.glb", ["smpl", "--frames", "300", "--fps", "30"]],
];

function pythonWithNumpy() {
  const candidates = [process.env.MOVELTA_PYTHON, "python3", "/usr/bin/python3"].filter(Boolean);
  for (const python of candidates) {
    try {
      execFileSync(python, ["-c", "import numpy"], { stdio: "ignore" });
      return python;
    } catch {
      // not there, or without numpy: try the next
    }
  }
  throw new Error(
    `the real-shaped test bodies need a Python 3 with numpy (tried ${candidates.join(", ")}); ` +
      "install python3-numpy or set MOVELTA_PYTHON",
  );
}

function writeRealShapes(outDir) {
  const python = pythonWithNumpy();
  return REAL_SHAPES.map(([name, args]) => {
    execFileSync(python, [BODY_SHAPES, args[0], join(outDir, name), ...args.slice(1)], { stdio: "inherit" });
    return name;
  });
}

export function makeFixtures(outDir) {
  mkdirSync(outDir, { recursive: true });
  const body = buildBody();
  const files = {
    "walk.glb": skinnedBodyGlb(body, { motion: WALK }),
    "stroll.glb": skinnedBodyGlb(body, { motion: STROLL }),
    "static.glb": staticGlb(body),
    "rest_pose.glb": skinnedBodyGlb(body, { motion: null }),
  };
  for (const [name, bytes] of Object.entries(files)) writeFileSync(join(outDir, name), bytes);
  const names = [...Object.keys(files), ...writeRealShapes(outDir)];
  return { vertices: body.positions.length, files: names.map((f) => join(outDir, f)) };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const outDir = process.argv[2];
  if (!outDir) {
    console.error("usage: make-fixtures.mjs OUTPUT_FOLDER");
    process.exit(2);
  }
  const { vertices, files } = makeFixtures(resolve(outDir));
  console.log(`body: ${vertices} vertices, ${JOINTS.length} joints`);
  for (const f of files) console.log(f);
}
