import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import validator from "gltf-validator";
import type { Mesh, SkinnedMesh } from "three";
import { GLTFLoader } from "three/addons/loaders/GLTFLoader.js";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { modelBounds } from "../src/lib/bounds";

let outDir: string;
const read = (name: string) => readFileSync(join(outDir, name));

beforeAll(() => {
  outDir = mkdtempSync(join(tmpdir(), "movelta-fixtures-"));
  execFileSync(process.execPath, [fileURLToPath(new URL("./make-fixtures.mjs", import.meta.url)), outDir]);
});
afterAll(() => rmSync(outDir, { recursive: true, force: true }));

async function load(name: string) {
  const bytes = read(name);
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  return new GLTFLoader().parseAsync(buffer as ArrayBuffer, "");
}

const files = ["walk.glb", "stroll.glb", "static.glb", "rest_pose.glb"];

describe("test model fixtures", () => {
  it.each(files)("%s passes the Khronos validator", async (name) => {
    const report = await validator.validateBytes(new Uint8Array(read(name)));
    expect(report.issues.messages.filter((m) => m.severity === 0)).toEqual([]);
    expect(report.issues.numErrors).toBe(0);
  });

  it("walk.glb is an SMPL-sized skinned body with a 300-frame walk", async () => {
    const gltf = await load("walk.glb");
    const skinned: SkinnedMesh[] = [];
    gltf.scene.traverse((o) => (o as SkinnedMesh).isSkinnedMesh && skinned.push(o as SkinnedMesh));
    expect(skinned).toHaveLength(1);
    const vertices = skinned[0].geometry.getAttribute("position").count;
    expect(Math.abs(vertices - 6890)).toBeLessThan(100);
    expect(skinned[0].skeleton.bones.map((b) => b.name).slice(0, 4)).toEqual([
      "pelvis",
      "left_hip",
      "right_hip",
      "spine1",
    ]);
    expect(skinned[0].skeleton.bones).toHaveLength(24);
    expect(gltf.animations).toHaveLength(1);
    expect(gltf.animations[0].duration).toBeCloseTo(299 / 30, 4);
    expect(gltf.animations[0].tracks[0].times).toHaveLength(300);

    const rest = modelBounds(gltf.scene, []);
    expect(rest.min.y).toBeCloseTo(0, 1);
    expect(rest.max.y).toBeGreaterThan(1.65);
    expect(rest.max.y).toBeLessThan(1.75);
    // Walking swings the limbs forward and back and turns the body.
    const walking = modelBounds(gltf.scene, gltf.animations);
    expect(walking.max.z - walking.min.z).toBeGreaterThan(rest.max.z - rest.min.z + 0.2);
  });

  it("rest_pose.glb has a skin and no clips; static.glb has no skin", async () => {
    const rest = await load("rest_pose.glb");
    expect(rest.animations).toHaveLength(0);
    let skins = 0;
    rest.scene.traverse((o) => (skins += (o as SkinnedMesh).isSkinnedMesh ? 1 : 0));
    expect(skins).toBe(1);

    const stat = await load("static.glb");
    const meshes: Mesh[] = [];
    stat.scene.traverse((o) => (o as Mesh).isMesh && meshes.push(o as Mesh));
    expect(meshes.map((m) => (m as SkinnedMesh).isSkinnedMesh ?? false)).toEqual([false, false]);
    const bounds = modelBounds(stat.scene, stat.animations);
    expect(bounds.max.z).toBeCloseTo(0.6, 3); // the block in front of the feet
  });

  it("faces point outwards", async () => {
    const gltf = await load("static.glb");
    const geometry = (gltf.scene.getObjectByName("body") as Mesh).geometry;
    const pos = geometry.getAttribute("position");
    const nrm = geometry.getAttribute("normal");
    let top = 0;
    let side = 0;
    for (let i = 0; i < pos.count; i++) {
      if (pos.getY(i) > pos.getY(top)) top = i;
      if (pos.getX(i) > pos.getX(side)) side = i;
    }
    expect(nrm.getY(top)).toBeGreaterThan(0.9);
    expect(nrm.getX(side)).toBeGreaterThan(0.5);
  });
});

// The JSON chunk of a GLB and a typed view of one of its accessors.
function glbParts(name: string) {
  const bytes = read(name);
  const jsonLength = bytes.readUInt32LE(12);
  const gltf = JSON.parse(bytes.subarray(20, 20 + jsonLength).toString("utf8"));
  const bin = bytes.subarray(28 + jsonLength);
  const arrays: Record<number, (b: ArrayBuffer, o: number, n: number) => ArrayLike<number>> = {
    5121: (b, o, n) => new Uint8Array(b, o, n),
    5123: (b, o, n) => new Uint16Array(b, o, n),
    5125: (b, o, n) => new Uint32Array(b, o, n),
    5126: (b, o, n) => new Float32Array(b, o, n),
  };
  const width: Record<string, number> = { SCALAR: 1, VEC3: 3, VEC4: 4, MAT4: 16 };
  const copy = bin.buffer.slice(bin.byteOffset, bin.byteOffset + bin.byteLength);
  const accessor = (index: number) => {
    const a = gltf.accessors[index];
    const view = gltf.bufferViews[a.bufferView];
    return arrays[a.componentType](copy as ArrayBuffer, view.byteOffset, a.count * width[a.type]);
  };
  return { gltf, accessor };
}

describe("fixtures shaped like real results", () => {
  it.each([
    // The real SAM 3D Body writer gives its morph targets no bounds, which
    // the validator counts as errors; nothing else may be wrong.
    ["sam3d_walk.glb", "MESH_PRIMITIVE_POSITION_ACCESSOR_WITHOUT_BOUNDS", 72],
    ["sam3d_two.glb", "MESH_PRIMITIVE_POSITION_ACCESSOR_WITHOUT_BOUNDS", 144],
    ["smpl_walk.glb", "", 0],
  ])("%s: the validator finds only what the real writer does (%s x%i)", async (name, code, count) => {
    const report = await validator.validateBytes(new Uint8Array(read(name)), { maxIssues: 1000 });
    const errors = report.issues.messages.filter((m) => m.severity === 0);
    expect(errors.filter((m) => m.code !== code)).toEqual([]);
    expect(errors.every((m) => /\/targets\/\d+\/POSITION$/.test(m.pointer ?? ""))).toBe(true);
    expect(report.issues.numErrors).toBe(count);
  });

  it.each([
    ["sam3d_walk.glb", 1, 300, 30],
    ["sam3d_two.glb", 2, 96, 24],
  ])("%s holds SAM 3D Body's layout for %i people, %i frames at %i fps", async (name, people, frames, fps) => {
    const { gltf, accessor } = glbParts(name);
    const roots = gltf.scenes[0].nodes.map((n: number) => gltf.nodes[n]);
    expect(roots.map((n: { name: string }) => n.name)).toEqual(
      Array.from({ length: people }, (_, i) => `track${String(i).padStart(2, "0")}`),
    );
    expect(gltf.animations.map((a: { name: string }) => a.name)).toEqual(roots.map((n: { name: string }) => n.name));
    for (const [t, skin] of gltf.skins.entries()) {
      expect(skin.joints).toHaveLength(127);
      const bones = skin.joints.map((j: number) => gltf.nodes[j]);
      expect(bones.map((b: { name: string }) => b.name)).toEqual(
        Array.from({ length: 127 }, (_, i) => `bone_${String(i).padStart(3, "0")}`),
      );
      for (const bone of bones) expect(Object.keys(bone)).toEqual(expect.arrayContaining(["translation", "rotation", "scale"]));
      const meshNode = gltf.nodes.find((n: { skin?: number }) => n.skin === t);
      expect(meshNode.name).toBe(`track${String(t).padStart(2, "0")}_mesh`);
      expect(roots[t].children).toContain(gltf.nodes.indexOf(meshNode));
      const primitive = gltf.meshes[meshNode.mesh].primitives[0];
      const types = Object.fromEntries(
        Object.entries(primitive.attributes as Record<string, number>).map(([k, a]) => [k, gltf.accessors[a].componentType]),
      );
      expect(types).toEqual({ POSITION: 5126, NORMAL: 5126, JOINTS_0: 5123, WEIGHTS_0: 5126, JOINTS_1: 5123, WEIGHTS_1: 5126 });
      expect(gltf.accessors[primitive.attributes.POSITION].count).toBe(18439);
      expect(gltf.accessors[primitive.indices].componentType).toBe(5125);
      expect(primitive.targets).toHaveLength(72);
      // The animation keys every frame and plays the face's morph weights.
      const clip = gltf.animations[t];
      const weights = clip.channels.find((c: { target: { path: string } }) => c.target.path === "weights");
      expect(weights.target.node).toBe(gltf.nodes.indexOf(meshNode));
      const morphs = accessor(clip.samplers[weights.sampler].output);
      expect(morphs.length).toBe(frames * 72);
      expect(Math.max(...Array.from(morphs))).toBeGreaterThan(0.5);
      const times = accessor(clip.samplers[weights.sampler].input);
      expect(times.length).toBe(frames);
      expect(times[frames - 1]).toBeCloseTo((frames - 1) / fps, 5);
    }
  });

  it("sam3d_walk.glb's skin is valid: up to eight influences, strongest first, summing to 1", () => {
    const { gltf, accessor } = glbParts("sam3d_walk.glb");
    const attributes = gltf.meshes[0].primitives[0].attributes;
    const [w0, w1] = [accessor(attributes.WEIGHTS_0), accessor(attributes.WEIGHTS_1)];
    const [j0, j1] = [accessor(attributes.JOINTS_0), accessor(attributes.JOINTS_1)];
    const counts = new Array(9).fill(0);
    for (let v = 0; v < w0.length / 4; v++) {
      const w = [...Array.from({ length: 4 }, (_, k) => w0[4 * v + k]), ...Array.from({ length: 4 }, (_, k) => w1[4 * v + k])];
      const joints = [...Array.from({ length: 4 }, (_, k) => j0[4 * v + k]), ...Array.from({ length: 4 }, (_, k) => j1[4 * v + k])];
      expect(Math.abs(w.reduce((a, b) => a + b, 0) - 1)).toBeLessThan(1e-5);
      for (let k = 1; k < 8; k++) expect(w[k]).toBeLessThanOrEqual(w[k - 1]);
      const used = joints.filter((_, k) => w[k] > 0);
      expect(new Set(used).size).toBe(used.length);
      for (const j of joints) expect(j).toBeLessThan(127);
      counts[used.length]++;
    }
    expect(counts[0]).toBe(0);
    // Most vertices need one set; some need the second one.
    expect(counts.slice(5).reduce((a, b) => a + b, 0)).toBeGreaterThan(0.02 * (w0.length / 4));
    expect(counts.slice(1, 5).reduce((a, b) => a + b, 0)).toBeGreaterThan(0.6 * (w0.length / 4));
  });

  it("sam3d_walk.glb is a body of a person's height that walks over the ground", async () => {
    const gltf = await load("sam3d_walk.glb");
    const skinned: SkinnedMesh[] = [];
    gltf.scene.traverse((o) => (o as SkinnedMesh).isSkinnedMesh && skinned.push(o as SkinnedMesh));
    expect(skinned).toHaveLength(1);
    expect(skinned[0].morphTargetInfluences).toHaveLength(72);
    const rest = modelBounds(gltf.scene, []);
    expect(rest.max.y - rest.min.y).toBeGreaterThan(1.6);
    expect(rest.max.y - rest.min.y).toBeLessThan(1.9);
    expect(rest.min.y).toBeGreaterThan(-0.05);
    const walking = modelBounds(gltf.scene, gltf.animations);
    expect(walking.max.z - walking.min.z).toBeGreaterThan(8); // 10 s at about 1.1 m/s
  });

  it("smpl_walk.glb holds GVHMR's SMPLToGLB layout", () => {
    const { gltf } = glbParts("smpl_walk.glb");
    expect(gltf.nodes[0].name).toBe("Armature");
    expect(gltf.skins).toHaveLength(1);
    expect(gltf.skins[0].name).toBe("SMPLSkin");
    const joints = gltf.skins[0].joints.map((j: number) => gltf.nodes[j].name);
    expect(joints).toHaveLength(22);
    expect(joints.slice(0, 4)).toEqual(["Pelvis", "L_Hip", "R_Hip", "Spine1"]);
    const primitive = gltf.meshes[0].primitives[0];
    expect(gltf.accessors[primitive.attributes.POSITION].count).toBe(6890);
    expect(gltf.accessors[primitive.attributes.JOINTS_0].componentType).toBe(5121);
    expect(primitive.attributes.JOINTS_1).toBeUndefined();
    expect(gltf.accessors[primitive.indices].componentType).toBe(5123);
    expect(gltf.animations.map((a: { name: string }) => a.name)).toEqual(["SMPLAnimation"]);
    expect(gltf.animations[0].channels).toHaveLength(23); // the root's translation, every joint's rotation
  });
});
