import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { Box3, GridHelper, InstancedMesh, Line, Matrix4, Object3D, Scene, Vector3 } from "three";
import { GLTFLoader } from "three/addons/loaders/GLTFLoader.js";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { modelBounds } from "./bounds";
import { motionTiming, poseAt, replaceModel } from "./model";
import { GroundMarker, overlaysFor, replaceOverlays, SkeletonOverlay } from "./overlays";

let dir: string;
beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), "movelta-overlays-"));
  execFileSync(process.execPath, [fileURLToPath(new URL("../../scripts/make-fixtures.mjs", import.meta.url)), dir]);
});
afterAll(() => rmSync(dir, { recursive: true, force: true }));

/** A test model loaded and put in a scene as the viewer does, with its overlays. */
async function shown(name: string) {
  const bytes = readFileSync(join(dir, name));
  const gltf = await new GLTFLoader().parseAsync(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer, "");
  const motion = replaceModel(new Scene(), gltf.scene, gltf.animations);
  const bounds = modelBounds(gltf.scene, gltf.animations);
  const timing = motionTiming(gltf.animations);
  return { gltf, motion, timing, bounds, overlays: overlaysFor(gltf.scene, motion, timing, bounds) };
}

const named = <T extends Object3D>(objects: Object3D[], name: string) => objects.find((o) => o.name === name) as T | undefined;

describe("overlaysFor", () => {
  it.each<[string, string, { fps: number; lastFrame: number }, [number, number], number, [number, number]]>([
    // file, what, timing, path points (from, to), z the path reaches, grid side (from, to)
    ["stroll.glb", "walks 2.5 m forward along an S", { fps: 24, lastFrame: 120 }, [100, 121], 2.5, [8, 9]],
    ["walk.glb", "walks in place, hips bobbing", { fps: 30, lastFrame: 299 }, [1, 300], 0, [8, 8]],
    // Shaped like the real results: the first person's root bone.
    ["sam3d_walk.glb", "(SAM 3D Body's 127 bones) walks 11 m forward", { fps: 30, lastFrame: 299 }, [250, 300], 10.9633, [15, 17]],
    ["sam3d_two.glb", "(two people) walks 4.4 m forward", { fps: 24, lastFrame: 95 }, [80, 96], 4.3541, [9, 11]],
    ["smpl_walk.glb", "(GVHMR's SMPL) walks 11 m forward", { fps: 30, lastFrame: 299 }, [250, 300], 10.9633, [15, 17]],
  ])("%s %s: the hips' path on the grid at the lowest point", async (file, _, timing, [fewest, most], reach, [smallest, largest]) => {
    const { overlays, bounds, timing: t } = await shown(file);
    expect({ fps: t.fps, lastFrame: t.lastFrame }).toEqual(timing);
    // The feet reach the ground of the fixtures, y = 0, and nothing goes below it.
    expect(overlays.groundY).toBe(bounds.min.y);
    expect(Math.abs(overlays.groundY)).toBeLessThan(0.03);

    expect(overlays.pathPoints).toBeGreaterThanOrEqual(fewest);
    expect(overlays.pathPoints).toBeLessThanOrEqual(most);
    const grid = named<GridHelper>(overlays.objects, "ground-grid")!;
    expect(grid.position.y).toBe(overlays.groundY);
    const size = new Box3().setFromObject(grid).getSize(new Vector3());
    expect(size.x).toBeGreaterThanOrEqual(smallest);
    expect(size.x).toBeLessThanOrEqual(largest);

    const path = named<Line>(overlays.objects, "root-path");
    if (reach === 0) {
      // In place: a short scribble at most, within a hand's width of the start.
      const extent = path ? new Box3().setFromObject(path).getSize(new Vector3()) : new Vector3();
      expect(Math.max(extent.x, extent.z)).toBeLessThan(0.05);
      return;
    }
    const points = path!.geometry.getAttribute("position");
    expect(points.count).toBe(overlays.pathPoints);
    for (let i = 0; i < points.count; i++) expect(points.getY(i)).toBeCloseTo(overlays.groundY, 6);
    expect(points.getZ(0)).toBeCloseTo(0, 3);
    expect(points.getZ(points.count - 1)).toBeCloseTo(reach, 3);
    // The grid spans the whole path.
    const gridBox = new Box3().setFromObject(grid);
    expect(gridBox.min.z).toBeLessThan(0);
    expect(gridBox.max.z).toBeGreaterThan(reach);
  });

  it("leaves the body in the pose it was in", async () => {
    const { gltf, motion, timing, bounds } = await shown("stroll.glb");
    poseAt(motion!, 2);
    const pelvis = gltf.scene.getObjectByName("pelvis")!;
    const before = pelvis.position.clone();
    overlaysFor(gltf.scene, motion, timing, bounds);
    expect(motion!.time).toBe(2);
    expect(pelvis.position.distanceTo(before)).toBe(0);
  });

  it("draws the 24 joints and the 23 bones between them, hidden at first, where the body is", async () => {
    const { gltf, motion, overlays } = await shown("stroll.glb");
    const skeleton = overlays.skeleton!;
    expect(skeleton).toBeInstanceOf(SkeletonOverlay);
    expect(skeleton.visible).toBe(false);
    expect(skeleton.bones).toHaveLength(24);
    const [sticks, joints] = skeleton.children as InstancedMesh[];
    expect([joints.count, sticks.count]).toEqual([24, 23]);

    // Shown at 4 s, its first joint sits where the pelvis is then, 2 m on.
    skeleton.visible = true;
    poseAt(motion!, 4);
    skeleton.updateMatrixWorld(true);
    const m = new Matrix4();
    joints.getMatrixAt(0, m);
    const at = new Vector3().setFromMatrixPosition(m);
    const pelvis = new Vector3().setFromMatrixPosition(gltf.scene.getObjectByName("pelvis")!.matrixWorld);
    expect(at.distanceTo(pelvis)).toBeLessThan(1e-5);
    expect(pelvis.z).toBeCloseTo(2, 1);
  });

  it("has a grid alone for a model without skin or motion", async () => {
    const { overlays } = await shown("static.glb");
    expect(overlays.objects.map((o) => o.name)).toEqual(["ground-grid"]);
    expect([overlays.skeleton, overlays.pathPoints]).toEqual([null, 0]);
  });

  it("has no path but a skeleton for a skinned model without clips", async () => {
    const { overlays } = await shown("rest_pose.glb");
    expect(overlays.objects.map((o) => o.name)).toEqual(["ground-grid", "skeleton"]);
  });

  it("puts the marker under the hips as they move", async () => {
    const { gltf, motion, overlays } = await shown("stroll.glb");
    const marker = overlays.objects.find((o) => o instanceof GroundMarker)!;
    poseAt(motion!, 5);
    marker.updateMatrixWorld(true);
    const pelvis = new Vector3().setFromMatrixPosition(gltf.scene.getObjectByName("pelvis")!.matrixWorld);
    expect(marker.position.x).toBeCloseTo(pelvis.x, 6);
    expect(marker.position.z).toBeCloseTo(pelvis.z, 6);
    expect(marker.position.y).toBeCloseTo(overlays.groundY, 2);
  });
});

describe("replaceOverlays", () => {
  it("takes the old ones out and puts the new ones in", async () => {
    const holder = new Object3D();
    const first = (await shown("stroll.glb")).overlays.objects;
    replaceOverlays(holder, first);
    expect(holder.children).toEqual(first);
    const next = (await shown("static.glb")).overlays.objects;
    replaceOverlays(holder, next);
    expect(holder.children).toEqual(next);
    expect(first.every((o) => o.parent === null)).toBe(true);
  });
});
