import { AnimationMixer, Box3, Vector3 } from "three";
import type { AnimationClip, Object3D, SkinnedMesh } from "three";

const POSE_SAMPLES = 25;
const VERTEX_STRIDE = 13;

/**
 * World-space bounds of a loaded model. Skinned meshes are measured in the
 * poses their clips reach (25 evenly spaced times over the longest clip,
 * every 13th vertex), so a walk or a raised arm stays in view; without
 * clips, in the pose they are in. A model without skinned meshes uses its
 * static bounding boxes. The model is left
 * in the last sampled pose.
 */
export function modelBounds(root: Object3D, clips: readonly AnimationClip[]): Box3 {
  const skinned: SkinnedMesh[] = [];
  root.traverse((obj) => {
    if ((obj as SkinnedMesh).isSkinnedMesh) skinned.push(obj as SkinnedMesh);
  });

  const bounds = new Box3();
  if (skinned.length === 0) {
    updateWorldMatrices(root);
    return bounds.setFromObject(root);
  }

  let sampler: AnimationMixer | null = null;
  let longest = 0;
  if (clips.length > 0) {
    sampler = new AnimationMixer(root);
    for (const clip of clips) {
      sampler.clipAction(clip).play();
      longest = Math.max(longest, clip.duration);
    }
  }

  // Without clips, the one pose it is in.
  const poses = sampler === null ? 1 : POSE_SAMPLES;
  const vertex = new Vector3();
  for (let k = 0; k < poses; k++) {
    sampler?.setTime((k / (POSE_SAMPLES - 1)) * longest);
    updateWorldMatrices(root);
    for (const mesh of skinned) {
      const count = mesh.geometry.getAttribute("position").count;
      for (let i = 0; i < count; i += VERTEX_STRIDE) {
        mesh.getVertexPosition(i, vertex).applyMatrix4(mesh.matrixWorld);
        bounds.expandByPoint(vertex);
      }
    }
  }
  return bounds;
}

// updateMatrixWorld (not updateWorldMatrix) is the path on which a skinned
// mesh also refreshes its inverse bind matrix, as it does before rendering.
function updateWorldMatrices(root: Object3D): void {
  root.updateWorldMatrix(true, false);
  root.updateMatrixWorld(true);
}
