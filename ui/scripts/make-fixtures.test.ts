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
