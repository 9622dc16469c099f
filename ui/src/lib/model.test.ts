import {
  AmbientLight,
  AnimationClip,
  BoxGeometry,
  DirectionalLight,
  GridHelper,
  Group,
  Mesh,
  MeshBasicMaterial,
  NumberKeyframeTrack,
  Scene,
} from "three";
import { describe, expect, it } from "vitest";
import { loadErrorText, motionTiming, poseAt, replaceModel } from "./model";

function sceneWithModel() {
  const scene = new Scene();
  const fixtures = [new AmbientLight(), new DirectionalLight(), new GridHelper(8, 24)];
  scene.add(...fixtures);
  const previous = new Group();
  previous.add(new Mesh(new BoxGeometry(), new MeshBasicMaterial()));
  scene.add(previous);
  return { scene, fixtures, previous };
}

const spin = (name: string) => new AnimationClip(name, 1, [new NumberKeyframeTrack(".rotation[y]", [0, 1], [0, 1])]);

describe("replaceModel", () => {
  it("swaps the model root and keeps lights and grid", () => {
    const { scene, fixtures, previous } = sceneWithModel();
    const next = new Group();
    replaceModel(scene, next, []);
    expect(scene.children).toEqual([...fixtures, next]);
    expect(previous.parent).toBeNull();
  });

  it("plays every clip at once, posed at the start, or has no motion without clips", () => {
    const { scene } = sceneWithModel();
    const clips = [spin("a"), spin("b")];
    const root = new Group();
    root.rotation.y = 5;
    const motion = replaceModel(scene, root, clips)!;
    expect(motion.mixer.getRoot()).toBe(root);
    expect(motion.clips).toBe(clips);
    for (const clip of clips) expect(motion.mixer.existingAction(clip)!.isRunning()).toBe(true);
    expect(root.rotation.y).toBe(0);
    expect(replaceModel(scene, new Group(), [])).toBeUndefined();
  });
});

describe("poseAt", () => {
  // The pivot turns from 0 to 1 over 1 s; the arm is moved by a clip of 2 s.
  function twoClips() {
    const root = new Group();
    const arm = new Group();
    arm.name = "arm";
    root.add(arm);
    const clips = [
      spin("turn"),
      new AnimationClip("raise", 2, [new NumberKeyframeTrack("arm.position[y]", [0, 2], [0, 4])]),
    ];
    return { root, arm, motion: replaceModel(new Scene(), root, clips)! };
  }

  it.each<[string, number[], number, number]>([
    ["at an instant", [0.25], 0.25, 0.5],
    ["back to an earlier instant", [0.75, 0.5], 0.5, 1],
    ["at the end of a clip, not round to its start", [1], 1, 2],
    ["a shorter clip held at its end", [1.5], 1, 3],
    ["at the start again", [1.5, 0], 0, 0],
    ["nowhere before the start", [-1], 0, 0],
  ])("poses the body %s", (_, times, turn, raise) => {
    const { root, arm, motion } = twoClips();
    for (const t of times) poseAt(motion, t);
    expect(root.rotation.y).toBeCloseTo(turn, 9);
    expect(arm.position.y).toBeCloseTo(raise, 9);
    expect(motion.time).toBe(times.at(-1));
  });
});

describe("motionTiming", () => {
  const keys = (count: number, fps: number) => Array.from({ length: count }, (_, k) => k / fps);
  const clip = (name: string, times: number[]) =>
    new AnimationClip(name, -1, [new NumberKeyframeTrack(".rotation[y]", times, times.map(() => 0))]);

  it.each<[string, AnimationClip[], { duration: number; fps: number; lastFrame: number }]>([
    ["one clip at 24 fps", [clip("walk", keys(49, 24))], { duration: 2, fps: 24, lastFrame: 48 }],
    ["as long as the longest of two", [clip("short", keys(31, 30)), clip("long", keys(61, 30))], { duration: 2, fps: 30, lastFrame: 60 }],
    ["no clips: no motion", [], { duration: 0, fps: 30, lastFrame: 0 }],
  ])("%s", (_, clips, timing) => {
    const t = motionTiming(clips);
    expect(t.fps).toBe(timing.fps);
    expect(t.lastFrame).toBe(timing.lastFrame);
    expect(t.duration).toBeCloseTo(timing.duration, 9);
  });
});

describe("loadErrorText", () => {
  it.each<[unknown, string]>([
    ["path is outside the Movelta data dir", "path is outside the Movelta data dir"],
    [new SyntaxError("Unexpected token"), "SyntaxError: Unexpected token"],
    [new Error("THREE.GLTFLoader: Unsupported asset."), "Error: THREE.GLTFLoader: Unsupported asset."],
  ])("shows %s as %s", (err, text) => {
    expect(loadErrorText(err)).toBe(text);
  });
});
