import {
  AnimationClip,
  Bone,
  BoxGeometry,
  BufferGeometry,
  Float32BufferAttribute,
  Group,
  Mesh,
  MeshBasicMaterial,
  NumberKeyframeTrack,
  Skeleton,
  SkinnedMesh,
  Uint16BufferAttribute,
  VectorKeyframeTrack,
} from "three";
import { describe, expect, it } from "vitest";
import { modelBounds } from "./bounds";

type V = [number, number, number];

/**
 * A 27-vertex skinned mesh under a root moved by +1 in x. Only vertices 0,
 * 13 and 26 are sampled: vertex 13 rides on the "tip" bone, vertex 5 lies
 * far away to show that the others are skipped, and a plain box far away
 * shows that unskinned meshes do not count. A morph target pushes vertex 26
 * back by 1 in z.
 */
function skinnedModel(): Group {
  const positions = new Float32Array(27 * 3);
  const place = (i: number, [x, y, z]: V) => positions.set([x, y, z], i * 3);
  place(5, [100, 100, 100]);
  place(13, [0, 1, 0]);
  place(26, [0, 0, -0.5]);
  const morph = new Float32Array(27 * 3);
  morph[26 * 3 + 2] = -1;

  const skinIndex = new Uint16Array(27 * 4);
  const skinWeight = new Float32Array(27 * 4);
  for (let i = 0; i < 27; i++) {
    skinIndex[i * 4] = i === 13 ? 1 : 0;
    skinWeight[i * 4] = 1;
  }

  const geometry = new BufferGeometry();
  geometry.setAttribute("position", new Float32BufferAttribute(positions, 3));
  geometry.setAttribute("skinIndex", new Uint16BufferAttribute(skinIndex, 4));
  geometry.setAttribute("skinWeight", new Float32BufferAttribute(skinWeight, 4));
  geometry.morphAttributes.position = [new Float32BufferAttribute(morph, 3)];
  geometry.morphTargetsRelative = true;

  const base = new Bone();
  base.name = "base";
  const tip = new Bone();
  tip.name = "tip";
  base.add(tip);

  const mesh = new SkinnedMesh(geometry, new MeshBasicMaterial());
  mesh.add(base);
  mesh.bind(new Skeleton([base, tip]));
  mesh.morphTargetInfluences![0] = 1;

  const far = new Mesh(new BoxGeometry(), new MeshBasicMaterial());
  far.position.set(50, 50, 50);

  const root = new Group();
  root.position.set(1, 0, 0);
  root.add(mesh, far);
  return root;
}

// The tip rises by 2 and comes back over 2 s; a short clip listed first
// shows that sampling spans the longest clip.
const clips = [
  new AnimationClip("short", 0.5, [new NumberKeyframeTrack("base.scale[x]", [0, 0.5], [1, 1])]),
  new AnimationClip("rise", 2, [new VectorKeyframeTrack("tip.position", [0, 1, 2], [0, 0, 0, 0, 2, 0, 0, 0, 0])]),
];

function staticModel(): Group {
  const small = new Mesh(new BoxGeometry(1, 1, 1), new MeshBasicMaterial());
  small.position.set(0, 0.5, 0);
  const large = new Mesh(new BoxGeometry(1, 1, 1), new MeshBasicMaterial());
  large.position.set(3, 0.5, 0);
  large.scale.setScalar(2);
  const root = new Group();
  root.add(small, large);
  return root;
}

describe("modelBounds", () => {
  it.each<[string, () => Group, AnimationClip[], V, V]>([
    ["a skinned model over its clips", skinnedModel, clips, [1, 0, -1.5], [1, 3, 0]],
    ["a skinned model without clips (rest pose)", skinnedModel, [], [1, 0, -1.5], [1, 1, 0]],
    ["a static model, from its boxes", staticModel, [], [-0.5, -0.5, -1], [4, 1.5, 1]],
    ["a static model with clips, still from its boxes", staticModel, clips, [-0.5, -0.5, -1], [4, 1.5, 1]],
  ])("measures %s", (_, build, clipList, min, max) => {
    const bounds = modelBounds(build(), clipList);
    expect(bounds.min.toArray().map((x) => +x.toFixed(6))).toEqual(min);
    expect(bounds.max.toArray().map((x) => +x.toFixed(6))).toEqual(max);
  });

  it("measures a skinned model without clips in the pose it is in", () => {
    const root = skinnedModel();
    root.getObjectByName("tip")!.position.y = 0.5;
    expect(modelBounds(root, []).max.y).toBeCloseTo(1.5);
  });

  it("leaves the model in the last sampled pose", () => {
    const root = skinnedModel();
    const moving = [new AnimationClip("up", 2, [new VectorKeyframeTrack("tip.position", [0, 2], [0, 0, 0, 0, 4, 0])])];
    modelBounds(root, moving);
    // The last sample is at the clip's full length, which a repeating clip
    // reaches as its start again; the sample before it is at 23/24.
    expect(root.getObjectByName("tip")!.position.y).toBeCloseTo(0);
    const bounds = modelBounds(root, moving);
    expect(bounds.max.y).toBeCloseTo(1 + (4 * 23) / 24);
  });
});
