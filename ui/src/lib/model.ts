import { AnimationMixer } from "three";
import type { AnimationClip, BufferGeometry, Group, Material, Mesh, Object3D, Scene, Texture } from "three";

/**
 * Puts a freshly parsed model root into the scene in place of the previous
 * one. A model root is the only plain group among the scene's direct
 * children; lights and the grid are not groups. Returns the playback mixer
 * with every clip running, or undefined for a model without clips.
 */
export function replaceModel(scene: Scene, root: Object3D, clips: readonly AnimationClip[]): AnimationMixer | undefined {
  for (const old of scene.children.filter((c) => (c as Group).isGroup === true)) {
    scene.remove(old);
    disposeModel(old);
  }
  scene.add(root);
  if (clips.length === 0) return undefined;
  const mixer = new AnimationMixer(root);
  for (const clip of clips) mixer.clipAction(clip).play();
  return mixer;
}

/** Frees the GPU buffers of a model that has left the scene. */
function disposeModel(root: Object3D): void {
  root.traverse((obj) => {
    const mesh = obj as Mesh;
    if (!mesh.isMesh) return;
    (mesh.geometry as BufferGeometry).dispose();
    const materials: Material[] = Array.isArray(mesh.material) ? mesh.material : [mesh.material];
    for (const material of materials) {
      for (const value of Object.values(material)) {
        if ((value as Texture | null)?.isTexture) (value as Texture).dispose();
      }
      material.dispose();
    }
  });
}

/** A command's error string as it is; a parser error as "<name>: <message>". */
export function loadErrorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return `${err.name}: ${err.message}`;
  return String(err);
}
