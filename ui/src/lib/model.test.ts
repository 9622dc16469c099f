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
import { loadErrorText, replaceModel } from "./model";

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

  it("plays every clip at once, or has no mixer without clips", () => {
    const { scene } = sceneWithModel();
    const clips = [spin("a"), spin("b")];
    const root = new Group();
    const mixer = replaceModel(scene, root, clips)!;
    expect(mixer.getRoot()).toBe(root);
    for (const clip of clips) expect(mixer.existingAction(clip)!.isRunning()).toBe(true);
    mixer.update(0.25);
    expect(root.rotation.y).toBeCloseTo(0.25);
    expect(replaceModel(scene, new Group(), [])).toBeUndefined();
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
