import { AnimationClip, Bone, Group, Scene, VectorKeyframeTrack } from "three";
import { describe, expect, it } from "vitest";
import { gridPlacement, pathOnGround, rootJointIndex, sampleJointPath, type GridPlacement, type Joint } from "./groundPath";
import { poseAt, replaceModel } from "./model";

const joints = (...list: [string, number][]): Joint[] => list.map(([name, parent]) => ({ name, parent }));

describe("rootJointIndex", () => {
  it.each<[string, Joint[], number]>([
    ["SMPL's pelvis", joints(["pelvis", -1], ["left_hip", 0], ["right_hip", 0]), 0],
    ["the pelvis under an added root", joints(["root", -1], ["Pelvis", 0], ["L_Hip", 1]), 1],
    ["SMPL's FBX names", joints(["m_avg_root", -1], ["m_avg_Pelvis", 0]), 1],
    ["a Mixamo-style rig's hips", joints(["mixamorig:Hips", -1], ["mixamorig:LeftUpLeg", 0]), 0],
    ["not a hip joint", joints(["left_hip", 1], ["base", -1]), 1],
    ["the first joint without a parent when none is named so", joints(["a", 1], ["b", -1], ["c", -1]), 1],
    ["none for no joints", [], -1],
  ])("picks %s", (_, list, index) => {
    expect(rootJointIndex(list)).toBe(index);
  });
});

describe("pathOnGround", () => {
  it.each<[string, number[], number[]]>([
    ["lays each place on the ground", [0, 0.9, 0, 1, 0.95, 0, 1, 0.9, 1], [0, -0.1, 0, 1, -0.1, 0, 1, -0.1, 1]],
    ["drops places nearer than the gap to the one kept before", [0, 1, 0, 0.005, 1, 0, 0.02, 1, 0, 0.025, 1, 0.001, 1, 1, 0], [0, -0.1, 0, 0.02, -0.1, 0, 1, -0.1, 0]],
    ["keeps the last place, in place of a kept one too near it", [0, 1, 0, 1, 1, 0, 1.005, 1, 0], [0, -0.1, 0, 1.005, -0.1, 0]],
    ["leaves one point for a body standing still", [0, 1, 0, 0.001, 1, 0, 0, 1, 0.001], [0, -0.1, 0.001]],
    ["is empty without places", [], []],
  ])("%s", (_, places, expected) => {
    const path = pathOnGround(places, -0.1, 0.01);
    expect(path).toHaveLength(expected.length);
    path.forEach((v, i) => expect(v).toBeCloseTo(expected[i], 9));
  });
});

describe("gridPlacement", () => {
  it.each<[string, { minX: number; maxX: number; minZ: number; maxZ: number }, GridPlacement]>([
    ["8 m around a body in place", { minX: -0.3, maxX: 0.3, minZ: -0.2, maxZ: 0.2 }, { x: 0, z: 0, size: 8, divisions: 16 }],
    ["centred on the half-metre lattice", { minX: 0.9, maxX: 1.7, minZ: -3.1, maxZ: -2.4 }, { x: 1.5, z: -2.5, size: 8, divisions: 16 }],
    ["2 m beyond a long walk's reach", { minX: -0.3, maxX: 0.3, minZ: -0.5, maxZ: 6.6 }, { x: 0, z: 3, size: 12, divisions: 24 }],
  ])("%s", (_, span, expected) => {
    expect(gridPlacement(span)).toEqual(expected);
  });
});

describe("sampleJointPath", () => {
  // The hips walk 3 m forward in z over 1 s at 4 frames a second, under a root shifted by 1 in x.
  function walker() {
    const root = new Group();
    root.position.x = 1;
    const hips = new Bone();
    hips.name = "hips";
    root.add(hips);
    const clip = new AnimationClip("walk", 1, [new VectorKeyframeTrack("hips.position", [0, 1], [0, 0.9, 0, 0, 0.9, 3])]);
    const motion = replaceModel(new Scene(), root, [clip])!;
    return { hips, motion };
  }

  it("reads the joint's places in the world at every frame, the last one included", () => {
    const { hips, motion } = walker();
    const places = sampleJointPath(hips, (t) => poseAt(motion, t), { duration: 1, fps: 4, lastFrame: 4 });
    expect([...places].map((v) => +v.toFixed(6))).toEqual([1, 0.9, 0, 1, 0.9, 0.75, 1, 0.9, 1.5, 1, 0.9, 2.25, 1, 0.9, 3]);
  });

  it("reads evenly spaced frames of a long clip, first and last among them", () => {
    const { hips, motion } = walker();
    const seen: number[] = [];
    const places = sampleJointPath(hips, (t) => {
      seen.push(t);
      poseAt(motion, t);
    }, { duration: 1, fps: 1200, lastFrame: 1200 });
    expect(places).toHaveLength(600 * 3);
    expect(seen[0]).toBe(0);
    expect(seen.at(-1)).toBe(1);
    expect(places[places.length - 1]).toBeCloseTo(3, 6);
  });
});
